/*
 * Starts the remote by handing the command line to runRemote.
 */
#include "remote/RemoteApp.h"

int main(int argc, char** argv) {
    return VantorelleRemote::runRemote(argc, argv);
}
