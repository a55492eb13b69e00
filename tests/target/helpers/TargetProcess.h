#pragma once

// The real VantorelleTarget as a child process inside a network namespace, its standard
// output and error captured in a file; started and stopped by its own PID. Tests run as root.

#include "helpers/ChildProcess.h"
#include "helpers/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace targettest {

// Generous: two busy cores.
constexpr int LONG_WAIT_MS = 30000;

inline std::string targetBinary() {
    return std::string(VANTORELLE_BINARY_DIR) + "/target/VantorelleTarget";
}

// The key=value fields of a summary line ("stream N: key=value ...").
inline std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        const size_t eq = token.find('=');
        if (eq != std::string::npos) {
            out[token.substr(0, eq)] = token.substr(eq + 1);
        }
    }
    return out;
}

class TargetProcess {
public:
    ~TargetProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::remove(outPath_.c_str());
    }

    // Starts the program with `args` inside `ns` (nullptr: this namespace), with `env`
    // entries ("NAME=value") added to its environment and `prefix` (an absolute path first)
    // running before it.
    bool start(const testhelpers::NetNamespace* ns, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {},
               const std::vector<std::string>& prefix = {}) {
        outPath_ = ::testing::TempDir() + "vt-target-out-" + std::to_string(counter()++);
        std::vector<std::string> all = prefix;
        all.push_back(targetBinary());
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            envp.push_back(*e);
        }
        for (std::string& e : envCopy) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string nsPath = ns != nullptr ? "/run/netns/" + ns->name() : "";
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            testhelpers::dieWithParent(parent);
            if (!nsPath.empty()) {
                const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
                    ::_exit(126);
                }
            }
            const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        pid_ = pid;
        return true;
    }

    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // The exit status once the program ended by itself within ms; -1 while it runs.
    int waitExit(int ms = LONG_WAIT_MS) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (running()) {
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    int stop(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
        return waitExit();
    }

    pid_t pid() const { return pid_; }

    std::string output() const {
        std::ifstream in(outPath_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The first output line that starts with `prefix`, waiting up to ms; "" on time-out or
    // when the program ended without it.
    std::string waitLine(const std::string& prefix, int ms = LONG_WAIT_MS) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const bool ended = !running();
            std::istringstream in(output());
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind(prefix, 0) == 0 && in.good()) {
                    return line; // complete: a newline followed it
                }
            }
            if (std::chrono::steady_clock::now() > until || ended) {
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::string outPath_;
};

} // namespace targettest
