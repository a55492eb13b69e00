#pragma once

// The real VantorelleHost as a child process inside a network namespace of its own, with its
// log datagrams ([::1]:19640 in that namespace) and its standard output captured, and
// controllers that talk to it over TCP. Tests run as root.

#include "control/Frame.h"
#include "control/FrameSplitter.h"
#include "control/ReceiveMessageFrames.h"
#include "control/SnedMessage.h"
#include "format/FormatConfigure.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/TCPV6Client.h"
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
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hosttest {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Generous: the host's main thread runs at the idle scheduling class on two busy cores.
constexpr int LONG_WAIT_MS = 20000;

inline std::string hostBinary() {
    return std::string(VANTORELLE_BINARY_DIR) + "/host/VantorelleHost";
}

// A file under /tmp removed on destruction.
class TempFile {
public:
    explicit TempFile(const std::string& content, const std::string& tag = "setting") {
        char name[] = "/tmp/vt-host-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            ::close(fd);
        }
        std::ofstream(path_, std::ios::binary) << content;
        static_cast<void>(tag);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Collects the host's log datagrams on [::1]:19640 of its namespace on a thread of its own.
class LogListener {
public:
    ~LogListener() { stop(); }

    bool open(const testhelpers::NetNamespace& ns) {
        bool ok = false;
        ns.run([&] {
            NUVEL::IPAddress local;
            local.addr[15] = 1;
            local.set_port(19640);
            socket_.receiveSize = 4096;
            ok = socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(local, 0);
        });
        if (ok) {
            thread_ = std::thread([this] { run(); });
        }
        return ok;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& text, bool exact = true) const {
        for (const std::string& m : messages()) {
            if (exact ? m == text : m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& m : messages()) {
            n += m == text ? 1 : 0;
        }
        return n;
    }
    // Waits until a message equals (or, not exact, contains) text.
    bool waitFor(const std::string& text, int ms = LONG_WAIT_MS, bool exact = true) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!has(text, exact)) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Messages that start with prefix.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& m : messages()) {
            if (m.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::string dump() const {
        std::string all;
        for (const std::string& m : messages()) {
            all += m + "\n";
        }
        return all;
    }

private:
    void run() {
        NUVEL::Buffer datagram;
        while (!stop_) {
            if (socket_.wait(NUVEL::Clock::fromMilli(20)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            if (!socket_.receive(datagram) || datagram.empty()) {
                continue;
            }
            const std::string line(datagram.begin(), datagram.end());
            const size_t at = line.find(" localhost ");
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(at == std::string::npos ? line : line.substr(at + 11));
        }
    }

    NUVEL::Socket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The host program (or another program given by path), started in a namespace and stopped
// by its own PID.
class HostProcess {
public:
    HostProcess() = default;
    explicit HostProcess(std::string binary) : binary_(std::move(binary)) {}
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::remove(outPath_.c_str());
    }

    // argv[1..] = args; `prefix` runs before the binary (for example setpriv). Standard output
    // and error go to a file.
    bool start(const testhelpers::NetNamespace& ns, const std::vector<std::string>& args,
               const std::vector<std::string>& prefix = {}) {
        outPath_ = ::testing::TempDir() + "vt-host-out-" + std::to_string(counter()++);
        std::vector<std::string> all = prefix;
        all.push_back(binary_);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string nsPath = "/run/netns/" + ns.name();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            testhelpers::dieWithParent(parent);
            const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
            const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        return true;
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Waits for the process to end by itself; its exit status, or -1 when it still runs.
    int waitExit(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (running()) {
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    // Sends the signal and waits for the exit status (128 + signal when killed by it).
    int stop(int signal = SIGTERM, int ms = LONG_WAIT_MS) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
        return waitExit(ms);
    }
    // What the program printed on standard output and error.
    std::string output() const {
        std::ifstream in(outPath_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    std::string binary_ = hostBinary();
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outPath_;
};

// One controller connection to the host's control port, as a TCPV6Client.
class Controller {
public:
    // Connects from inside the namespace to [::1]:port; with `receiveQueue`, the kernel keeps
    // no more than about that many received bytes for it (a controller slow to read).
    bool connect(const testhelpers::NetNamespace& ns, uint16_t port, int receiveQueue = 0) {
        bool ok = false;
        ns.run([&] {
            NUVEL::IPAddress host;
            host.addr[15] = 1;
            host.set_port(port);
            socket_.receiveSize = 65536;
            ok = socket_.open(NUVEL::Socket::TCPV46) &&
                 (receiveQueue == 0 || socket_.setReceiveQueue(receiveQueue)) &&
                 socket_.connectV6(host);
        });
        return ok;
    }
    void close() { socket_.close(); }

    bool sendRaw(NUVEL::BufferCS_const bytes) { return socket_.send(bytes); }
    bool sendLines(const Lines& lines) {
        VantorelleControll::SnedMessageFrames f;
        for (const auto& [name, value] : lines) {
            f.addHeader(name, value);
        }
        return socket_.send(f);
    }
    bool sendLine(const std::string& name, const std::string& value) {
        return sendLines({{name, value}});
    }
    static VantorelleControll::SnedMessageData dataFrame(SORVANI::FormatConfigure format,
                                                         const std::vector<uint8_t>& audio) {
        VantorelleControll::SnedMessageData f;
        f.addFormat(format);
        f.addData(NUVEL::BufferCS_const(audio.data(), audio.size()));
        f.setType(VantorelleControll::FRAME_DATA);
        return f;
    }
    static VantorelleControll::SnedMessageData tagFrame(const std::string& text) {
        VantorelleControll::SnedMessageData f;
        f.addString(text);
        f.setType(VantorelleControll::FRAME_TAG);
        return f;
    }
    bool sendData(SORVANI::FormatConfigure format, const std::vector<uint8_t>& audio) {
        return socket_.send(dataFrame(format, audio));
    }
    bool sendTag(const std::string& text) { return socket_.send(tagFrame(text)); }

    // The next whole frame from the host within ms; false on time-out or a closed connection.
    bool nextFrame(std::vector<uint8_t>& frame, int ms = LONG_WAIT_MS) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            NUVEL::BufferCS_const view;
            if (splitter_.next(view)) {
                frame.assign(view.data, view.data + view.size);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed_) {
                return false;
            }
            if (socket_.wait(NUVEL::Clock::fromMilli(static_cast<uint64_t>(left.count()))) !=
                NUVEL::Socket::WaitReady) {
                return false;
            }
            NUVEL::Buffer bytes;
            if (!socket_.receive(bytes)) {
                closed_ = true;
                return false;
            }
            splitter_.append(bytes);
        }
    }
    // The next line of the host's header frames within ms.
    bool nextLine(std::pair<std::string, std::string>& line, int ms = LONG_WAIT_MS) {
        while (lines_.empty()) {
            std::vector<uint8_t> frame;
            if (!nextFrame(frame, ms)) {
                return false;
            }
            const VantorelleControll::ReceiveMessageFrames parsed(
                NUVEL::BufferCS_const(frame.data(), frame.size()));
            lines_.insert(lines_.end(), parsed.begin(), parsed.end());
        }
        line = lines_.front();
        lines_.pop_front();
        seen_.push_back(line);
        return true;
    }
    // Reads lines until one named `name` arrives; its value, or "<none>" on time-out.
    std::string waitFor(const std::string& name, int ms = LONG_WAIT_MS) {
        std::pair<std::string, std::string> line;
        while (nextLine(line, ms)) {
            if (line.first == name) {
                return line.second;
            }
        }
        return "<none>";
    }
    // Reads lines until name=value arrives; false on time-out.
    bool waitForLine(const std::string& name, const std::string& value, int ms = LONG_WAIT_MS) {
        std::pair<std::string, std::string> line;
        while (nextLine(line, ms)) {
            if (line.first == name && line.second == value) {
                return true;
            }
        }
        return false;
    }
    // Asks for the reports ("Request" = "Status") and reads up to the state line; the state.
    std::string registerForReports() {
        return sendLine("Request", "Status") ? waitFor("Status") : "<none>";
    }
    // Lines that arrive within ms (nothing more is expected).
    Lines drain(int ms) {
        Lines out;
        std::pair<std::string, std::string> line;
        while (nextLine(line, ms)) {
            out.push_back(line);
        }
        return out;
    }
    // True when the host closed the connection within ms.
    bool waitClosed(int ms = LONG_WAIT_MS) {
        std::vector<uint8_t> frame;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed_ && std::chrono::steady_clock::now() < until) {
            static_cast<void>(nextFrame(frame, 100));
        }
        return closed_;
    }
    // Every line read so far, for failure output.
    std::string seen() const {
        std::string all;
        for (const auto& [n, v] : seen_) {
            all += n + "=" + v + "\n";
        }
        return all;
    }

private:
    NUVEL::TCPV6Client socket_;
    VantorelleControll::FrameSplitter splitter_;
    std::deque<std::pair<std::string, std::string>> lines_;
    Lines seen_;
    bool closed_ = false;
};

// A namespace with the host running in it, logging to the listener, with one controller
// helper to reach it. `settings` is the file's text, with Debug=debug in front unless
// `debug` is false.
class HostRig {
public:
    explicit HostRig(const std::string& settings = "", const std::string& tag = "host",
                     bool debug = true)
        : ns(tag), file((debug ? "Debug=debug\n" : "") + settings) {}
    ~HostRig() {
        if (host.running()) {
            const int status = host.stop();
            EXPECT_EQ(status, 0) << log.dump() << host.output();
        }
        log.stop();
    }

    // Starts the host with these arguments (`prefix` runs before it), without waiting.
    bool launch(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        return ns.ok() && log.open(ns) && host.start(ns, args, prefix);
    }
    // Starts the host on the settings file and waits until its main loop runs (the recorder
    // registered).
    bool start() {
        if (!launch({file.path()})) {
            return false;
        }
        if (!log.waitFor("Regist Port : 1 : 19644 Vedivur")) {
            ADD_FAILURE() << "host not ready\n" << log.dump() << host.output();
            return false;
        }
        port = boundPort();
        return port != 0;
    }
    // The control port from the "Bind : " line; 0 before it.
    uint16_t boundPort() const {
        uint16_t p = 0;
        for (const std::string& m : log.starting("Bind : ")) {
            p = static_cast<uint16_t>(std::stoul(m.substr(7)));
        }
        return p;
    }
    bool connect(Controller& c, int receiveQueue = 0) { return c.connect(ns, port, receiveQueue); }
    // The host's resident memory in kB (VmRSS); 0 when unknown.
    long residentKb() const {
        std::ifstream in("/proc/" + std::to_string(host.pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return 0;
    }

    testhelpers::NetNamespace ns;
    TempFile file;
    LogListener log;
    HostProcess host;
    uint16_t port = 0;
};

// 2-channel 16-bit PCM at 44.1 kHz: 176,400 bytes per second.
constexpr SORVANI::FormatID PCM_44K_16 = 0x02 | 0x200 | (1ULL << 33) | (1ULL << 35);

// Bytes from 0x10 to 0x5F: never a mute byte, so data stands out from silence.
inline std::vector<uint8_t> audioBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(0x10 + (x >> 24) % 0x50);
    }
    return v;
}

} // namespace hosttest
