#pragma once

// Runs the real programs as child processes: with their output collected through a pipe,
// or on a pseudo-terminal that the test drives like a user. A child can be started inside a
// named network namespace. Children are stopped by their own process id.

#include <string>
#include <sys/types.h>
#include <vector>

namespace testhelpers {

// Path of the built controller and host programs.
std::string controllerProgram();
std::string hostProgram();

struct ProgramResult {
    int status = -1; // exit status 0-255; -1 when killed by a signal or stopped at the time limit
    std::string out; // standard output
};

// Runs `program` with `args`, `input` on standard input (then its end), in the namespace
// `netns` when not empty; stopped after `limitMs`. Standard error goes to `errorFile` when
// given.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", const std::string& netns = "",
                         int limitMs = 30000, const std::string& errorFile = "");

// A program on a pseudo-terminal: standard input, output and error are the terminal's
// slave side, set to pass bytes unchanged and without echo.
class PtyProgram {
public:
    PtyProgram() = default;
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& netns = "");
    // Types the bytes on the terminal.
    void type(const std::string& bytes);
    // Reads output until `text` appears after `from` (default: anywhere), up to `ms`.
    bool waitFor(const std::string& text, int ms = 10000, size_t from = 0);
    const std::string& output() const { return out_; }
    // Waits for the end of the program; its exit status, or -1 after `ms` (then it is killed).
    int finish(int ms = 15000);

private:
    void pump(int ms);

    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
};

// A started background program (the host), stopped with SIGTERM then SIGKILL.
class Background {
public:
    Background() = default;
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts with standard output into a file; in `netns` when not empty.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::string& netns, const std::string& outputFile);
    void stop();
    bool running();

private:
    pid_t pid_ = -1;
};

} // namespace testhelpers
