/*
 * Hands the command line to runTarget and returns its exit code.
 */
#include "target/TargetApp.h"

int main(int argc, char** argv) {
    return VantorelleTarget::runTarget(argc, argv);
}
