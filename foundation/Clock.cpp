#include "foundation/Clock.h"

#include <time.h>

namespace NUVEL {

Clock& Clock::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    clock =
        static_cast<uint64_t>(ts.tv_sec) * SECOND + static_cast<uint64_t>(ts.tv_nsec) * NANOSECOND;
    if (clock == 0) {
        clock = 1;
    }
    return *this;
}

} // namespace NUVEL
