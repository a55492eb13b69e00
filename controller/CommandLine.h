#pragma once

#include "foundation/IPAddress.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace VantorelleController {

// The word after "--command".
enum class Command {
    NONE,
    LIST,
    UPLOAD,
    TARGET,
    CONNECT,
    SEEK,
    SEEKTAG,
    TAG,
    QUIT,
    STATUS,
    TIME,
};

// What the command line asks for; every field starts as "not given".
struct RunOptions {
    bool commandMode = false;
    bool verbose = false;
    bool dryRun = false;
    Command command = Command::NONE;
    NUVEL::IPAddress host;   // first address argument in command mode
    NUVEL::IPAddress target; // second address argument, command connect only
    int64_t tagIndex = -2;   // seektag: -2 not given, -1 the quit mark, else a track number
    int64_t seekValue = 0;   // seek: 0 not given
    std::filesystem::path path;
    bool loop = false; // upload: end with the loop tag
};

// How the command line ended.
enum class ParseResult {
    RUN,  // options filled and checked: go on with the run
    HELP, // the usage or the version was printed: end the run successfully
    FAIL, // an unknown option or a failed check was printed: end the run with failure
};

// True when any address byte or the port is not zero.
bool isGiven(const NUVEL::IPAddress& a);

// Reads arguments 1 to argc - 1 in order into `options`, then checks them. Every message (the
// unknown option with its byte dump, the check failures, the usage, the version) goes to
// `out`.
[[nodiscard]] ParseResult parseCommandLine(int argc, const char* const* argv, RunOptions& options,
                                           std::ostream& out);

// The usage text printed for "--help" and "-h".
void printUsage(std::ostream& out);

} // namespace VantorelleController
