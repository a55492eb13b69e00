#include "foundation/SysLog.h"

#include "foundation/SysLogSorvani.h"
#include "foundation/ThreadPriority.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <system_error>
#include <utility>

namespace NUVEL::SysLog {

SysLogSendC* SyslogSend = nullptr;
std::unique_ptr<SysLogSendStdC> SysLogSendStd;

namespace {

// Priority placeholder, month, day, hh mm ss, host name; finished when the line is sent.
constexpr char HEADER_TEMPLATE[] = "<000>MMM DD hh mm ss localhost ";
static_assert(sizeof(HEADER_TEMPLATE) - 1 == SysLogOut::HEADER_SIZE);

// Header after the priority's ">": "Mmm DD hh:mm:ss localhost ".
constexpr unsigned HEADER_AFTER_PRIORITY = 26;

constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr unsigned WAIT_ATTEMPTS = 10; // the tenth attempt on a full queue drops the line

void putTwoDigits(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text after the header of a line that starts at its "<"; a line without a syslog header
// is all message.
const char* messagePart(const char* line) {
    if (line[0] != '<') {
        return line;
    }
    for (unsigned k = 2; k <= 4; ++k) {
        if (line[k - 1] == '\0') {
            return line;
        }
        if (line[k] == '>') {
            const size_t header = k + 1 + HEADER_AFTER_PRIORITY;
            return line + strnlen(line, header);
        }
    }
    return line;
}

// Bytes of `message` that go into a slot: all of it when it fits with its zero, else cut
// before the first UTF-8 sequence that would not fit whole, so no printed character is split.
size_t slotLength(const char* message) {
    const size_t limit = SysLogSendStdC::SLOT_SIZE - 1;
    const size_t n = strnlen(message, SysLogSendStdC::SLOT_SIZE);
    if (n <= limit) {
        return n;
    }
    size_t cut = limit;
    for (unsigned k = 0; k < 3 && cut > 0 && isUtf8Continuation(message[cut]); ++k) {
        --cut;
    }
    // Not UTF-8 after all (more than three continuation bytes): cut at the byte limit.
    return isUtf8Continuation(message[cut]) ? limit : cut;
}

} // namespace

// ---- SysLogSendStdC ----

SysLogSendStdC::SysLogSendStdC(std::ostream& out)
    : out_(out), slots_(new char[SLOT_COUNT * SLOT_SIZE]()) {}

SysLogSendStdC::SysLogSendStdC() : SysLogSendStdC(std::cout) {}

SysLogSendStdC::~SysLogSendStdC() {
    stop();
}

void SysLogSendStdC::send(const char* line) {
    if (SysLogSendStd) {
        SysLogSendStd->queue(line);
    }
}

bool SysLogSendStdC::start() {
    if (print_th.joinable()) {
        return true;
    }
    stop_ = false;
    try {
        print_th = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SysLogSendStdC::stop() {
    {
        // Taking the mutex orders the flag before a wait of the printing thread begins.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (print_th.joinable()) {
        print_th.join();
    }
}

void SysLogSendStdC::finish() {
    for (int i = 0; i < 100 && !empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
}

bool SysLogSendStdC::empty() const {
    return (readIndex_.load() + 1) % SLOT_COUNT == writeIndex_.load();
}

bool SysLogSendStdC::full() const {
    return writeIndex_.load() == readIndex_.load();
}

std::unique_lock<std::mutex> SysLogSendStdC::pausePrinting() {
    return std::unique_lock<std::mutex>(printMutex_);
}

void SysLogSendStdC::writeLine(const char* text) {
    std::lock_guard<std::mutex> lock(outMutex_);
    out_ << text << '\n';
    out_.flush();
}

void SysLogSendStdC::queue(const char* line) {
    const char* message = messagePart(line);
    if (*message == '\0') {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (unsigned attempt = 1; full(); ++attempt) {
        lock.unlock();
        if (attempt == WAIT_ATTEMPTS || stop_) {
            writeLine("timeout debug out");
            return;
        }
        cv_.notify_all();
        if (attempt == 1) {
            writeLine("wait debug out");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lock.lock();
    }
    const uint64_t w = writeIndex_.load();
    char* slot = slots_.get() + w * SLOT_SIZE;
    // A message part longer than a slot keeps its first 1499 bytes, less a split character.
    const size_t n = slotLength(message);
    std::memcpy(slot, message, n);
    slot[n] = '\0';
    writeIndex_ = (w + 1) % SLOT_COUNT;
    lock.unlock();
    cv_.notify_all();
}

void SysLogSendStdC::run() {
    // The normal class: the real-time streaming threads always come first, and a printer in
    // the idle class would starve whenever any other process is busy, so that every logger,
    // the streaming threads among them, waits up to 9 ms for a slot. A refusal leaves the
    // class as is.
    static_cast<void>(
        ThreadPriority::setPriority(ThreadPriority::getSelfThreadID(), ThreadPriority::NORMAL));
    while (!stop_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_ && empty()) {
                cv_.wait_for(lock, std::chrono::milliseconds(100),
                             [this] { return stop_ || !empty(); });
            }
        }
        if (stop_) {
            break;
        }
        const uint64_t next = (readIndex_.load() + 1) % SLOT_COUNT;
        {
            std::lock_guard<std::mutex> printing(printMutex_);
            writeLine(slots_.get() + next * SLOT_SIZE);
        }
        // Only now may loggers reuse the slot.
        readIndex_ = next;
    }
}

// ---- SysLogOut ----

SysLogOut::SysLogOut(SysLogLevel level, const char* first)
    : priority(static_cast<uint8_t>(getFacility() * 8 + level)), length(HEADER_SIZE) {
    std::memcpy(text, HEADER_TEMPLATE, sizeof(HEADER_TEMPLATE));
    // The first text is cut at the end of the 2048-byte text like every "%" append, so the
    // message part holds at most 2016 characters.
    format("%s", first != nullptr ? first : "");
}

SysLogOut::~SysLogOut() {
    SysLogSendC* sender = SyslogSend;
    if (sender == nullptr) {
        return;
    }
    // Priority right-aligned before the ">" at text[4]; the line starts at its "<".
    const unsigned p = priority;
    unsigned start = 0;
    if (p >= 100) {
        text[1] = static_cast<char>('0' + p / 100);
        putTwoDigits(text + 2, static_cast<int>(p % 100));
    } else if (p >= 10) {
        start = 1;
        text[1] = '<';
        putTwoDigits(text + 2, static_cast<int>(p));
    } else {
        start = 2;
        text[2] = '<';
        text[3] = static_cast<char>('0' + p);
    }

    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::memcpy(text + 5, MONTHS[(local.tm_mon % 12 + 12) % 12], 3);
    putTwoDigits(text + 9, local.tm_mday);
    putTwoDigits(text + 12, local.tm_hour);
    text[14] = ':';
    putTwoDigits(text + 15, local.tm_min);
    text[17] = ':';
    putTwoDigits(text + 18, local.tm_sec);

    const char* line = text + start;
    if (sender->is_open()) {
        // Send errors are ignored: a lost log line must not disturb the caller.
        static_cast<void>(sender->sendToV6(
            BufferCS_const(reinterpret_cast<const uint8_t*>(line), length - start), false));
    }
    if (sender->print != nullptr) {
        sender->print(line);
    }
}

SysLogOut& SysLogOut::format(const char* fmt, ...) {
    const size_t room = TEXT_SIZE - length; // at least 1: length never passes 2047
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text + length, room, fmt, args);
    va_end(args);
    if (n > 0) {
        length += std::min<uint64_t>(static_cast<uint64_t>(n), room - 1);
    }
    text[length] = '\0';
    return *this;
}

SysLogOut& SysLogOut::append(const char* bytes, uint64_t size) {
    // length + size + 1 <= 2047, written so that no sum can wrap.
    if (length >= TEXT_SIZE - 1 || size > TEXT_SIZE - 2 - length) {
        return *this;
    }
    if (size > 0) {
        std::memcpy(text + length, bytes, size);
    }
    length += size;
    text[length] = '\0';
    return *this;
}

SysLogOut& SysLogOut::putSInt32(int v) {
    return format("%d", v);
}

SysLogOut& SysLogOut::putUInt32(unsigned v) {
    return format("%u", v);
}

SysLogOut& SysLogOut::putSInt64(long v) {
    return format("%lld", static_cast<long long>(v));
}

SysLogOut& SysLogOut::putUInt64(unsigned long v) {
    return format("%llu", static_cast<unsigned long long>(v));
}

SysLogOut& SysLogOut::putFloat(float v) {
    return format("%lf", static_cast<double>(v));
}

SysLogOut& SysLogOut::putDouble(double v) {
    return format("%lf", v);
}

SysLogOut& SysLogOut::putStr(const char* s) {
    return format("%s", s != nullptr ? s : "");
}

SysLogOut& SysLogOut::putString(const std::string& s) {
    return append(s.data(), s.size());
}

SysLogOut& SysLogOut::putBuffer(BufferCS_const b) {
    return append(reinterpret_cast<const char*>(b.data), b.size);
}

SysLogOut& SysLogOut::putIPaddress(const IPAddress& a) {
    std::string s;
    a.get_full_str(s);
    return append(s.data(), s.size());
}

SysLogOut& SysLogOut::putClock(Clock c) {
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llX", static_cast<unsigned long long>(c.get()));
    return append(digits, 16);
}

// ---- SysLogNode ----

SysLogNode::~SysLogNode() {
    if (own_) {
        delete out_;
    }
}

SysLogNode::SysLogNode(SysLogNode&& other) noexcept
    : out_(std::exchange(other.out_, nullptr)), own_(std::exchange(other.own_, false)) {}

SysLogNode& SysLogNode::operator=(SysLogNode&& other) noexcept {
    if (this != &other) {
        if (own_) {
            delete out_;
        }
        out_ = std::exchange(other.out_, nullptr);
        own_ = std::exchange(other.own_, false);
    }
    return *this;
}

SysLogNode operator<<(SysLogLevel level, const char* text) {
    if (static_cast<int>(level) > SORVANI::SysLogSorvani::sorvani_log) {
        return SysLogNode();
    }
    return SysLogNode(new SysLogOut(level, text), true);
}

// ---- the current sender ----

bool initialize(SysLogFacility facility, bool toStdout, unsigned short port) {
    // The previous sender is left alone: a module it was handed to may still use it.
    SyslogSend = new SysLogSendC(facility);
    if (toStdout) {
        if (SysLogSendStd) {
            SysLogSendStd->stop();
        }
        SysLogSendStd = std::make_unique<SysLogSendStdC>();
        // Without a running thread a full queue would cost every line 9 ms: print nothing.
        if (SysLogSendStd->start()) {
            SyslogSend->print = &SysLogSendStdC::send;
        }
    }
    return OpenPort(port);
}

bool OpenPort(unsigned short port) {
    SysLogSendC* sender = SyslogSend;
    if (sender == nullptr) {
        return false;
    }
    if (sender->is_open()) {
        return true;
    }
    IPAddress local;
    local.addr[15] = 1;
    if (!sender->open(Socket::UDPV6ONLY) || !sender->bindV6(local, 1000) ||
        !sender->setBlocking(false)) {
        sender->close();
        return false;
    }
    sender->destination = IPAddress();
    sender->destination.addr[15] = 1;
    sender->destination.set_port(port);
    sender->setToV6(sender->destination);
    return true;
}

SysLogFacility getFacility() {
    return SyslogSend != nullptr ? SyslogSend->facility : SysLogFacility(0);
}

void setFacility(SysLogFacility facility) {
    if (SyslogSend != nullptr) {
        SyslogSend->facility = facility;
    }
}

void* getOwn() {
    return SyslogSend;
}

void reinitialize(void* own) {
    SyslogSend = static_cast<SysLogSendC*>(own);
}

PrintFunction getStdErr() {
    return SyslogSend != nullptr ? SyslogSend->print : nullptr;
}

void finalize() {
    SysLogSendC* sender = std::exchange(SyslogSend, nullptr);
    if (sender != nullptr) {
        sender->close();
        delete sender;
    }
}

} // namespace NUVEL::SysLog
