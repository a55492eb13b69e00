/*
 * Redirects log output into a list while a LogCapture lives. The constructor saves the current
 * sender and level, installs a sender whose static print callback appends to the object held in a
 * file-scope pointer, and the destructor clears that pointer before restoring both.
 */
#include "controller/helpers/LogCapture.h"

#include "foundation/SysLogSorvani.h"

#include <algorithm>

namespace {

// The one capture print writes to; a second LogCapture would take it over, and the first one's
// destructor would then clear it.
LogCapture* active = nullptr;

} // namespace

LogCapture::LogCapture()
    : previous_(NUVEL::SysLog::getOwn()), previousLevel_(SORVANI::SysLogSorvani::sorvani_log) {
    sender_.print = &LogCapture::print;
    NUVEL::SysLog::reinitialize(&sender_);
    SORVANI::SysLogSorvani::sorvani_log = NUVEL::SysLog::LEVEL_DEBUG;
    active = this;
}

LogCapture::~LogCapture() {
    active = nullptr;
    SORVANI::SysLogSorvani::sorvani_log = previousLevel_;
    NUVEL::SysLog::reinitialize(previous_);
}

void LogCapture::print(const char* line) {
    if (active == nullptr) {
        return;
    }
    // "<pri>MMM DD hh:mm:ss localhost message"
    const std::string text(line);
    const std::string host = " localhost ";
    // The syslog prefix is cut at " localhost ", so "<pri>... localhost Socket Error" is kept as
    // "Socket Error"; a line without it is kept whole.
    const size_t at = text.find(host);
    active->messages_.push_back(at == std::string::npos ? text : text.substr(at + host.size()));
}

bool LogCapture::has(const std::string& text) const {
    return std::find(messages_.begin(), messages_.end(), text) != messages_.end();
}

std::string LogCapture::dump() const {
    std::string all;
    for (const std::string& m : messages_) {
        all += (all.empty() ? "" : " | ") + m;
    }
    return all;
}
