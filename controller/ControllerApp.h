#pragma once

namespace VantorelleController {

// Runs the controller program with its command line; returns the process exit status.
int runController(int argc, char** argv);

} // namespace VantorelleController
