#pragma once

// Keeps the protocol library's log lines in memory while it lives: a log sender without a
// socket (nothing leaves the process) whose print function stores every finished line. Create
// it before starting the threads whose lines are wanted and destroy it after joining them:
// the threshold it sets is read without a lock.

#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"

#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

class StreamLog {
public:
    explicit StreamLog(int level = NUVEL::SysLog::LEVEL_DEBUG) {
        static NUVEL::SysLog::SysLogSendC sender(NUVEL::SysLog::FACILITY_LOCAL0);
        sender.print = &StreamLog::print;
        previous_ = NUVEL::SysLog::getOwn();
        NUVEL::SysLog::reinitialize(&sender);
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        SORVANI::SysLogSorvani::sorvani_log = level;
    }
    ~StreamLog() {
        SORVANI::SysLogSorvani::sorvani_log = -1;
        NUVEL::SysLog::reinitialize(previous_);
    }
    StreamLog(const StreamLog&) = delete;
    StreamLog& operator=(const StreamLog&) = delete;

    // The message parts (text after the header) of the lines so far, in order.
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            const size_t at = line.find(" localhost ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 11));
        }
        return out;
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
    bool has(const std::string& message) const {
        for (const std::string& m : messages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

private:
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

    void* previous_ = nullptr;
};

} // namespace streamtest
