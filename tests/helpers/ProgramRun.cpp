/*
 * Starts the program binaries as child processes for tests, optionally inside a named network
 * namespace. ChildSt prepares everything before the fork. The child then calls execChild, which
 * ties its life to the test process, enters the namespace and runs the program. runProgram writes
 * stdin once, collects stdout until end-of-file or the deadline, and reaps the child. PtyProgram
 * drives a program through a pseudo-terminal with type, waitFor and finish, while Background
 * leaves a program running with its output in a file until stop. In every case a child that
 * outlives its limit is killed with SIGKILL and waited for, so none is left unreaped.
 */
#include "helpers/ProgramRun.h"

#include "helpers/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace testhelpers {

namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, built before the fork: the child of a process with threads
// allocates nothing.
struct ChildSt {
    // Taken in the parent before the fork, so that the child can tell the test has already ended.
    pid_t parent = ::getpid();
    std::string program;
    std::string nsPath; // empty: stay in the current namespace
    std::vector<std::string> args;
    std::vector<char*> argv;

    ChildSt(const std::string& p, const std::vector<std::string>& a, const std::string& netns)
        : program(p), nsPath(netns.empty() ? "" : "/run/netns/" + netns), args(a) {
        // The pointers refer to this object's own strings, so the object is used in place after
        // construction and never copied.
        argv.push_back(program.data());
        for (std::string& s : args) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
    }
};

// In the child: enters the namespace and runs the program; never returns.
[[noreturn]] void execChild(const ChildSt& c) {
    dieWithParent(c.parent);
    if (!c.nsPath.empty()) {
        const int fd = ::open(c.nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        // A namespace that cannot be entered gives exit code 127, the same as a failed exec.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ::_exit(127);
        }
    }
    ::execv(c.program.c_str(), c.argv.data());
    ::_exit(127);
}

int exitStatus(int status) {
    // Death by a signal gives -1, the same value as a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the child up to the deadline; kills it after that.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return exitStatus(status);
        }
        // A negative result, such as a child that was already reaped, ends the wait.
        if (r < 0) {
            return -1;
        }
        // After SIGKILL the blocking wait collects the child, so no zombie remains.
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::string controllerProgram() {
    return std::string(VANTORELLE_BINARY_DIR) + "/controller/VantorelleController";
}

std::string hostProgram() {
    return std::string(VANTORELLE_BINARY_DIR) + "/host/VantorelleHost";
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::string& netns, int limitMs,
                         const std::string& errorFile) {
    ProgramResult result;
    int in[2];
    int out[2];
    // The pipes are close-on-exec, so only the ends that dup2 places on 0 and 1 survive into the
    // program.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    // Without a usable error file, the child keeps the test's stderr.
    const int err = errorFile.empty()
                        ? -1
                        : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const ChildSt child(program, args, netns);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
        }
        execChild(child);
    }
    // The parent closes its copies of the child's ends, so the output pipe reaches end-of-file
    // once the child exits.
    if (err >= 0) {
        ::close(err);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    // The input is small: it fits the pipe, so writing it first cannot block.
    if (!input.empty()) {
        static_cast<void>(::write(in[1], input.data(), input.size()));
    }
    ::close(in[1]);
    // Closing the write end above gives the child end-of-file on stdin.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // A time-out (0) or an error (-1) from poll ends collection; a hang-up wakes poll, and the
        // read that follows returns 0.
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            break;
        }
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // The same deadline applies, so a child still running after the reading has used up the time
    // is killed at once.
    result.status = reap(pid, deadline);
    return result;
}

PtyProgram::~PtyProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

bool PtyProgram::start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& netns) {
    // With cfmakeraw, echo and output processing stay off, so "\n" is not turned into "\r\n". VEOF
    // 4 is Ctrl-D, and ICRNL turns a typed CR into NL.
    termios t{};
    ::cfmakeraw(&t);
    // Canonical input as a user's terminal has it, but without echo and with bytes going out
    // unchanged, so the output can be compared exactly.
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, &t, nullptr) != 0) {
        return false;
    }
    const ChildSt child(program, args, netns);
    pid_ = ::fork();
    // With a new session and the pty as its controlling terminal, a typed Ctrl-C (ISIG) reaches
    // the child.
    if (pid_ == 0) {
        ::close(master_);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        // When the slave already is 0, 1 or 2, closing it would close one of the new standard
        // streams.
        if (slave > STDERR_FILENO) {
            ::close(slave);
        }
        execChild(child);
    }
    ::close(slave);
    return pid_ > 0;
}

void PtyProgram::type(const std::string& bytes) {
    static_cast<void>(::write(master_, bytes.data(), bytes.size()));
}

// Each call reads at most once, up to 4096 bytes.
void PtyProgram::pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return;
    }
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
        out_.append(buf, static_cast<size_t>(n));
    }
}

// `from` skips output the test has already matched; the search starts again from there on every
// pass.
bool PtyProgram::waitFor(const std::string& text, int ms, size_t from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out_.find(text, from) == std::string::npos) {
        if (Clock::now() > deadline) {
            return false;
        }
        pump(20);
    }
    return true;
}

int PtyProgram::finish(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (pid_ > 0) {
        // Reading while waiting keeps a child from blocking on a full terminal buffer; after it
        // exits, one last read collects its remaining output.
        pump(10);
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            pump(0);
            return exitStatus(status);
        }
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
    }
    // Reached when no child is running, either never started or already finished.
    return -1;
}

Background::~Background() {
    stop();
}

bool Background::start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& netns, const std::string& outputFile) {
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    const ChildSt child(program, args, netns);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, STDOUT_FILENO);
        // Stdin is /dev/null and stderr stays the test's own.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        execChild(child);
    }
    ::close(out);
    return pid_ > 0;
}

bool Background::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // A child that has ended is reaped here, so a later stop does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// SIGTERM comes first, giving the program up to five seconds to exit.
void Background::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    reap(pid_, Clock::now() + std::chrono::seconds(5)); // kills it when SIGTERM was not enough
    pid_ = -1;
}

} // namespace testhelpers
