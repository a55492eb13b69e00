#pragma once

namespace NUVEL {

// The process's standard streams as a console program sees them: single keys from standard
// input and the question whether standard output is a terminal. Main thread only.
namespace Console {

// One key from standard input, read through the C stream (so a character put back with
// putBackKey, and what line reads left buffered, come first). For the one read, a terminal
// has canonical input and echo switched off; the settings are restored before it returns.
// With `wait` false the descriptor is non-blocking for the read and its flags are restored.
// The character (0-255), or -1 when no key is waiting or the input is at its end.
int readKey(bool wait);
// Puts the character back in front of standard input; the next read returns it.
void putBackKey(int key);
// True when standard output is a terminal.
bool outputIsTerminal();

} // namespace Console

// Sends the process's standard error (the descriptor, so C and C++ streams alike) to
// "/dev/null" while it lives, and restores the previous standard error when destroyed.
// When "/dev/null" cannot be opened, standard error stays as it was.
class StdErrToNull {
public:
    StdErrToNull();
    ~StdErrToNull();
    StdErrToNull(const StdErrToNull&) = delete;
    StdErrToNull& operator=(const StdErrToNull&) = delete;

    bool active() const { return saved_ != -1; }

private:
    int saved_ = -1; // duplicate of the previous standard error
};

} // namespace NUVEL
