#pragma once

namespace VantorelleController {

// The whole run of the controller: arguments, checks, logging set-up, the audio files, then
// the dry run, the host list, one command or interactive mode. True when it succeeded.
// Prints on standard output and reads numbers and keys from standard input.
[[nodiscard]] bool _main(int argc, char** argv);

// The program: standard error goes to "/dev/null" for the run; when log lines are printed,
// 3 seconds are left for the printer before the end. Returns the exit status: 0 when the run
// succeeded, -1 (255) when it failed.
int runController(int argc, char** argv);

} // namespace VantorelleController
