#pragma once

namespace VantorelleHost {

// Runs the host program with its command line: start-up, then the main loop until _stop()
// or a failure. Returns the process exit status: 0 after _stop(), 255 on a failure.
int runHost(int argc, char** argv);

// Clears the run flag (the main loop ends within one wait) and returns its previous value.
// Async-signal-safe: SIGTERM and SIGINT call it.
bool _stop();

} // namespace VantorelleHost
