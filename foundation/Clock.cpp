#include "foundation/Clock.h"

#include <time.h>

#include <cerrno>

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

void Clock::sleep(Clock duration) {
    if (duration.get() == 0) {
        return;
    }
    timespec left{};
    left.tv_sec = static_cast<time_t>(duration.get() / SECOND);
    left.tv_nsec = static_cast<long>((duration.get() % SECOND) / NANOSECOND);
    // nanosleep writes the unslept rest into its second argument when a signal cuts it short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace NUVEL
