#include "controller/ControllerApp.h"

namespace VantorelleController {

int runController(int /*argc*/, char** /*argv*/) {
    return 0;
}

} // namespace VantorelleController
