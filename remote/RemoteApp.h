#pragma once

namespace VantorelleRemote {

// Runs the remote with its command line until _stop() or a failure. Returns the process exit
// status: 0 after --help, --version or _stop(); 1 when it cannot start; 2 for bad options.
int runRemote(int argc, char** argv);

// Clears the run flag (the program ends within 100 ms); its previous value.
// Async-signal-safe: SIGTERM and SIGINT call it.
bool _stop();

} // namespace VantorelleRemote
