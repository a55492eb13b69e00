#pragma once

// Keeps the log lines produced while it lives in memory: a log sender without a socket
// (nothing leaves the process) whose print function stores every finished line becomes
// current, and the threshold is raised. Both are restored by the destructor. Create it before
// starting the threads whose lines are wanted and destroy it after joining them: the threshold
// is read by them without a lock. One at a time.

#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

class LogCapture {
public:
    explicit LogCapture(int level = NUVEL::SysLog::LEVEL_DEBUG)
        : previous_(NUVEL::SysLog::getOwn()), previousLevel_(SORVANI::SysLogSorvani::sorvani_log) {
        static NUVEL::SysLog::SysLogSendC sender(NUVEL::SysLog::FACILITY_LOCAL0);
        sender.print = &LogCapture::print;
        NUVEL::SysLog::reinitialize(&sender);
        clear();
        SORVANI::SysLogSorvani::sorvani_log = level;
    }
    ~LogCapture() {
        SORVANI::SysLogSorvani::sorvani_log = previousLevel_;
        NUVEL::SysLog::reinitialize(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

    // The message parts (the text behind the syslog header) of the lines so far, in order.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            out.push_back(messageOf(line));
        }
        return out;
    }
    // True when a message equals `text` (contains it, when not exact).
    bool has(const std::string& text, bool exact = true) const {
        const std::vector<std::string> all = messages();
        return std::any_of(all.begin(), all.end(), [&](const std::string& m) {
            return exact ? m == text : m.find(text) != std::string::npos;
        });
    }
    // has(text), waiting up to `ms` milliseconds for a line that another thread logs.
    bool waitFor(const std::string& text, int ms = 5000) const {
        for (int waited = 0; !has(text); ++waited) {
            if (waited >= ms) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Number of messages equal to `text`.
    size_t count(const std::string& text) const {
        const std::vector<std::string> all = messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }
    // Messages that start with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& m : messages()) {
            if (m.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The messages joined with " | ", for failure output.
    std::string dump() const {
        std::string all;
        for (const std::string& m : messages()) {
            all += (all.empty() ? "" : " | ") + m;
        }
        return all;
    }

private:
    // A line starts at its "<": "<PRI>MMM DD hh:mm:ss localhost message".
    static std::string messageOf(const std::string& line) {
        const size_t at = line.find(" localhost ");
        return at == std::string::npos ? line : line.substr(at + 11);
    }
    static void print(const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

    void* previous_;
    int previousLevel_;
};

} // namespace testhelpers
