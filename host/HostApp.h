#pragma once

namespace VantorelleHost {

// Runs the host program with its command line; returns the process exit status.
int runHost(int argc, char** argv);

} // namespace VantorelleHost
