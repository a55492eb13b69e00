#pragma once

#include "foundation/SysLog.h"

#include <string>
#include <vector>

// Collects the log lines produced while it lives: the threshold goes to 7 and a sender without
// a socket, whose print function keeps each line's message, becomes current. Both are restored
// by the destructor. One at a time, on the test's thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages (the text behind the syslog header), oldest first.
    const std::vector<std::string>& messages() const { return messages_; }
    // True when some message equals `text`.
    bool has(const std::string& text) const;
    // The messages joined with " | ", for failure output.
    std::string dump() const;

private:
    static void print(const char* line);

    NUVEL::SysLog::SysLogSendC sender_{NUVEL::SysLog::FACILITY_LOCAL0};
    void* previous_;
    int previousLevel_;
    std::vector<std::string> messages_;
};
