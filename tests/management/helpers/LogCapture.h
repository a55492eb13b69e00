#pragma once

// Captures the log lines of the management library in memory: a sender without a socket
// (nothing leaves the process) whose print function keeps every finished line.

#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testhelpers {

class LogCapture {
public:
    // Makes the capturing sender current and lets every level through; clears earlier lines.
    LogCapture() {
        static NUVEL::SysLog::SysLogSendC sender(NUVEL::SysLog::FACILITY_LOCAL0);
        sender.print = &LogCapture::print;
        NUVEL::SysLog::reinitialize(&sender);
        SORVANI::SysLogSorvani::sorvani_log = NUVEL::SysLog::LEVEL_DEBUG;
        clear();
    }
    ~LogCapture() { SORVANI::SysLogSorvani::sorvani_log = -1; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

    // True when a captured line's message part ends with `text` (whole message when exact).
    bool has(const std::string& text, bool exact = true) const {
        std::lock_guard<std::mutex> lock(mutex());
        return std::any_of(lines().begin(), lines().end(), [&](const std::string& line) {
            const std::string message = messageOf(line);
            return exact ? message == text : message.find(text) != std::string::npos;
        });
    }

    // Number of lines whose message part equals `text`.
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        return static_cast<size_t>(
            std::count_if(lines().begin(), lines().end(),
                          [&](const std::string& line) { return messageOf(line) == text; }));
    }

    // The message parts of all captured lines, in order.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            out.push_back(messageOf(line));
        }
        return out;
    }

private:
    // A line starts at its "<" and has a header of "<PRI>MMM DD hh:mm:ss localhost ".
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
};

} // namespace testhelpers
