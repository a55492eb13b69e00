#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Log lines in the BSD syslog form (RFC 3164), sent as one UDP datagram each to a log port on
// ::1 and optionally printed on standard output by a low-priority thread. Set up (initialize,
// OpenPort, finalize, reinitialize) by the main thread while no other thread logs.
namespace NUVEL::SysLog {

// Syslog severities; the system logs at 3 to 7.
enum SysLogLevel : int {
    LEVEL_EMERGENCY = 0,
    LEVEL_ALERT = 1,
    LEVEL_CRITICAL = 2,
    LEVEL_ERROR = 3,
    LEVEL_WARNING = 4,
    LEVEL_NOTICE = 5,
    LEVEL_INFO = 6,
    LEVEL_DEBUG = 7
};

// Syslog facility codes (the priority of a line is facility * 8 + level); both programs use
// local0.
enum SysLogFacility : int {
    FACILITY_KERNEL = 0,
    FACILITY_USER = 1,
    FACILITY_LOCAL0 = 16,
    FACILITY_LOCAL1 = 17,
    FACILITY_LOCAL2 = 18,
    FACILITY_LOCAL3 = 19,
    FACILITY_LOCAL4 = 20,
    FACILITY_LOCAL5 = 21,
    FACILITY_LOCAL6 = 22,
    FACILITY_LOCAL7 = 23
};

using PrintFunction = void (*)(const char* line);

// The sender of log lines: a UDPV6ONLY socket bound to ::1 with a system-chosen port.
class SysLogSendC : public Socket {
public:
    explicit SysLogSendC(SysLogFacility f) : facility(f) {}

    SysLogFacility facility;       // put into every line's priority
    PrintFunction print = nullptr; // gets every finished line as well, from its "<"
    IPAddress destination;         // ::1 with the log port, interface 0
};

// The standard-output printer: loggers queue message parts (headers stripped), the printing
// thread `print_th` prints them at the idle scheduling class. Any thread may queue.
class SysLogSendStdC {
public:
    static constexpr unsigned SLOT_COUNT = 120;
    static constexpr unsigned SLOT_SIZE = 1500;

    // Prints on `out` (standard output in the programs); `out` must outlive the printer.
    explicit SysLogSendStdC(std::ostream& out);
    SysLogSendStdC();
    ~SysLogSendStdC();
    SysLogSendStdC(const SysLogSendStdC&) = delete;
    SysLogSendStdC& operator=(const SysLogSendStdC&) = delete;

    // The print function of the senders: queues the line on the global printer, if any.
    static void send(const char* line);

    // Starts the printing thread; false when it could not be started.
    [[nodiscard]] bool start();
    // Asks the thread to end, wakes and joins it; lines still queued are not printed.
    // Safe to call twice.
    void stop();
    // At the end of a program: lets the thread print what is queued (waiting at most about
    // one second), then stops it.
    void finish();
    // Queues the message part of `line`; an empty one is skipped. On a full queue it waits at
    // most about 9 ms, then drops the line with "timeout debug out".
    void queue(const char* line);
    // True when every queued line has been printed.
    bool empty() const;
    // While the returned lock is held, the printing thread prints nothing (as when standard
    // output stalls); the queue fills up behind it. Release it before stop().
    [[nodiscard]] std::unique_lock<std::mutex> pausePrinting();

    std::thread print_th;

private:
    void run();
    bool full() const;
    void writeLine(const char* text);

    std::ostream& out_;
    std::mutex outMutex_;   // one writer at a time on out_
    std::mutex printMutex_; // held by the printing thread around each print
    std::atomic<bool> stop_{false};
    std::unique_ptr<char[]> slots_;       // SLOT_COUNT texts of SLOT_SIZE bytes, zero-terminated
    std::atomic<uint64_t> writeIndex_{0}; // next slot to fill
    std::atomic<uint64_t> readIndex_{SLOT_COUNT - 1}; // last slot printed
    std::mutex mutex_; // serialises the loggers and carries the waiting
    std::condition_variable cv_;
};

// One line under construction. Created after the level check; destroying it finishes the line:
// the priority and the local time go into the header, the line is sent to the current
// sender's destination and handed to its print function (nothing without a current sender).
class SysLogOut {
public:
    static constexpr unsigned TEXT_SIZE = 2048;
    static constexpr unsigned HEADER_SIZE = 31; // "<000>MMM DD hh mm ss localhost "

    // priority = current facility * 8 + level; the header template, then `text` (cut at the
    // end of the text like the "%" appends).
    SysLogOut(SysLogLevel level, const char* text);
    ~SysLogOut();
    SysLogOut(const SysLogOut&) = delete;
    SysLogOut& operator=(const SysLogOut&) = delete;

    // "%" appends: written with snprintf into the rest of the text, so cut at its end.
    SysLogOut& putSInt32(int v);
    SysLogOut& putUInt32(unsigned v);
    SysLogOut& putSInt64(long v);
    SysLogOut& putUInt64(unsigned long v);
    SysLogOut& putFloat(float v);   // six decimals
    SysLogOut& putDouble(double v); // six decimals
    SysLogOut& putStr(const char* s);
    // Whole appends: only when length + size + 1 <= 2047, otherwise nothing is appended.
    SysLogOut& putString(const std::string& s);
    SysLogOut& putBuffer(BufferCS_const b);
    SysLogOut& putIPaddress(const IPAddress& a); // its get_full_str form
    SysLogOut& putClock(Clock c);                // 16 upper-case hexadecimal digits

    uint8_t priority;
    char text[TEXT_SIZE]; // header and message, zero-terminated
    uint64_t length;      // characters in text (the next one goes to text[length])

private:
    SysLogOut& append(const char* bytes, uint64_t size);
    SysLogOut& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// What operator<< returns: a line (or none when it was filtered out) and whether the node owns
// it. An owned line is finished, sent and freed when the node is destroyed. Move-only.
class SysLogNode {
public:
    SysLogNode() = default;
    SysLogNode(SysLogOut* line, bool own) : out_(line), own_(own) {}
    ~SysLogNode();
    SysLogNode(SysLogNode&& other) noexcept;
    SysLogNode& operator=(SysLogNode&& other) noexcept;
    SysLogNode(const SysLogNode&) = delete;
    SysLogNode& operator=(const SysLogNode&) = delete;

    explicit operator bool() const { return out_ != nullptr; }
    SysLogOut* get() const { return out_; }
    SysLogOut* operator->() const { return out_; }
    bool owns() const { return own_; }

private:
    SysLogOut* out_ = nullptr;
    bool own_ = false;
};

// None when level > SORVANI::SysLogSorvani::sorvani_log (nothing allocated), else a new line
// of that level starting with `text`.
SysLogNode operator<<(SysLogLevel level, const char* text);

extern SysLogSendC* SyslogSend;                       // the current sender, or none
extern std::unique_ptr<SysLogSendStdC> SysLogSendStd; // the standard-output printer

// Makes a new sender with `facility` current (a previous one is not freed: another module may
// hold it). With toStdout a new printer replaces the old one, which is stopped first, and
// becomes the print function. Then OpenPort(port); its result.
[[nodiscard]] bool initialize(SysLogFacility facility, bool toStdout, unsigned short port);
// False without a current sender; true at once when its socket is open (port unchanged);
// else opens, binds to ::1 port 0 and sends to [::1]:port. False (no socket) on a failure.
[[nodiscard]] bool OpenPort(unsigned short port);
SysLogFacility getFacility(); // 0 without a current sender
void setFacility(SysLogFacility facility);
void* getOwn();               // the current sender, to hand to another module
void reinitialize(void* own); // makes a handed-over sender (or none) current
PrintFunction getStdErr();    // the current print function, none without a sender
void finalize();              // closes and frees the current sender

} // namespace NUVEL::SysLog
