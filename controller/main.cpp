/*
 * Hands the arguments to runController and exits with its result.
 */
#include "controller/ControllerApp.h"

int main(int argc, char** argv) {
    return VantorelleController::runController(argc, argv);
}
