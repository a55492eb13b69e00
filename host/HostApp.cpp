#include "host/HostApp.h"

namespace VantorelleHost {

int runHost(int /*argc*/, char** /*argv*/) {
    return 0;
}

} // namespace VantorelleHost
