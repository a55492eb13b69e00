#pragma once

#include <string>

namespace VantorelleRemote {

// The readers say why they refuse a file only in their error log lines. While a RefusalLog
// lives on a thread, the error lines that thread logs are kept in it as well, so the scan can
// store the reader's own words beside the refused file. install() hooks the current log
// sender once, after the logging set-up and before other threads log.
class RefusalLog {
public:
    RefusalLog();
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // The error lines so far (their messages, without the syslog header), joined by "; ".
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    static void install();

private:
    static void print(const char* line);

    std::string text_;
    RefusalLog* previous_;
};

} // namespace VantorelleRemote
