/*
 * Captures a thread's error-level syslog lines into its innermost live RefusalLog, while still
 * passing every line to the printer that was installed before. Each constructor pushes onto a
 * per-thread stack linked through previous_ and each destructor pops it, so logs must end on their
 * own thread in reverse order of creation.
 */
#include "remote/RefusalLog.h"

#include "foundation/SysLog.h"

#include <cstdlib>
#include <cstring>

namespace VantorelleRemote {

namespace {

// One per thread, so lines logged by other threads never land in this thread's log.
thread_local RefusalLog* current = nullptr;
// Shared by all threads and set only by install().
NUVEL::SysLog::PrintFunction chained = nullptr;

} // namespace

RefusalLog::RefusalLog() : previous_(current) {
    current = this;
}

RefusalLog::~RefusalLog() {
    current = previous_;
}

void RefusalLog::install() {
    NUVEL::SysLog::SysLogSendC* sender = NUVEL::SysLog::SyslogSend;
    // A second install() returns here, so print() never chains to itself and recurses.
    if (sender == nullptr || sender->print == &RefusalLog::print) {
        return;
    }
    chained = sender->print;
    sender->print = &RefusalLog::print;
}

void RefusalLog::print(const char* line) {
    if (chained != nullptr) {
        chained(line);
    }
    RefusalLog* log = current;
    if (log == nullptr || line[0] != '<') {
        return;
    }
    // "<PRI>" then a 15-character time stamp and the host name: the message follows the
    // second space after the time.
    const int priority = std::atoi(line + 1);
    // The low three bits are the severity: "<131>" gives 131 % 8 = 3.
    if (priority % 8 > NUVEL::SysLog::LEVEL_ERROR) {
        return;
    }
    const char* message = std::strchr(line, '>');
    if (message == nullptr) {
        return;
    }
    message += 1 + 16; // "MMM DD hh mm ss "
    const char* space = std::strchr(message, ' ');
    message = space != nullptr ? space + 1 : message;
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    // Appending stops once the text exceeds 1000 characters, though the line that crosses it is
    // kept whole.
    if (text.empty() || log->text_.size() > 1000) {
        return;
    }
    log->text_ += (log->text_.empty() ? "" : "; ") + text;
}

} // namespace VantorelleRemote
