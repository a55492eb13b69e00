#pragma once

namespace VantorelleTarget {

// Runs the target program with its command line until _stop() or a failure. Returns the
// process exit status: 0 after --help or _stop(), 1 on a failure, 2 for bad options.
int runTarget(int argc, char** argv);

// Clears the run flag (the main loop ends within one wait); its previous value.
// Async-signal-safe: SIGTERM and SIGINT call it.
bool _stop();

} // namespace VantorelleTarget
