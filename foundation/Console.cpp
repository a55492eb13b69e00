#include "foundation/Console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace NUVEL {

namespace {

// Standard input switched to single keys without echo while it lives. Restores the saved
// settings on every way out, so a failed read never leaves the terminal without echo.
class KeyMode {
public:
    explicit KeyMode(bool wait) {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            terminal_ = true;
            termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        if (!wait) {
            flags_ = ::fcntl(STDIN_FILENO, F_GETFL);
            if (flags_ != -1) {
                ::fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK);
            }
        }
    }
    ~KeyMode() {
        if (flags_ != -1) {
            ::fcntl(STDIN_FILENO, F_SETFL, flags_);
        }
        if (terminal_) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

private:
    termios saved_{};
    bool terminal_ = false;
    int flags_ = -1;
};

} // namespace

namespace Console {

int readKey(bool wait) {
    const KeyMode mode(wait);
    const int c = std::getchar();
    if (c == EOF) {
        // No key (EAGAIN) and end of input both leave the stream's flags set; clear them so
        // that the next read asks the descriptor again instead of failing at once.
        std::clearerr(stdin);
        return -1;
    }
    return c;
}

void putBackKey(int key) {
    if (key >= 0) {
        std::ungetc(key, stdin);
    }
}

bool outputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

} // namespace Console

StdErrToNull::StdErrToNull() {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null == -1) {
        return;
    }
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ != -1 && ::dup2(null, STDERR_FILENO) == -1) {
        ::close(saved_);
        saved_ = -1;
    }
    ::close(null);
}

StdErrToNull::~StdErrToNull() {
    if (saved_ == -1) {
        return;
    }
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

} // namespace NUVEL
