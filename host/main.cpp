/*
 * Hands the command line to runHost and exits with its result.
 */
#include "host/HostApp.h"

int main(int argc, char** argv) {
    return VantorelleHost::runHost(argc, argv);
}
