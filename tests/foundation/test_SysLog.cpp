/*
 * Tests the syslog logger end to end. Lines built with `level << text` become SysLogOut records
 * whose priority is the facility times eight plus the level. They are sent as UDP datagrams to a
 * Listener on the IPv6 loopback and can also be printed by a SysLogSendStdC thread to a stream.
 * The SysLogTest fixture clears the process-wide sender, printer and threshold around each test;
 * start() then installs a sender to the listener, and startPrinter() can only follow it. Each
 * datagram is checked for its priority, a local-time header rebuilt for every second the call
 * could span, and the message. The SysLogSendStdCTest cases drive the printer alone: header
 * stripping, cutting on character boundaries, and a full queue.
 */
#include "foundation/SysLog.h"

#include "foundation/Socket.h"
#include "foundation/SysLogSorvani.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace SL = NUVEL::SysLog;
using NUVEL::Buffer;
using NUVEL::BufferCS_const;
using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using SL::SysLogOut;
using SL::SysLogSendStdC;
using SORVANI::SysLogSorvani;

// Offset of the message inside SysLogOut::text; the tests build fills of `start - HEADER`
// characters so that a new line's length equals start.
constexpr unsigned HEADER = SysLogOut::HEADER_SIZE;
constexpr unsigned LAST = SysLogOut::TEXT_SIZE - 1; // index of the text's final zero at most
// Long enough that a datagram which should arrive does, short enough that a missing one fails the
// test instead of hanging it.
const Clock RECEIVE_BOUND = Clock::fromMilli(5000);

// A five-character priority plus the 26-character header, 31 characters before the message, the
// same split the printer must strip.
const char* const SAMPLE_HEADER = "<134>Mar 05 09:07:02 localhost ";

// Every byte of the address but the last keeps its default, and the last byte is set to 1, giving
// [::1] with the given port.
IPAddress loopback(uint16_t port) {
    IPAddress a;
    a.addr[15] = 1;
    a.set_port(port);
    return a;
}

// A UDP socket on [::1] with a system-chosen port that collects log datagrams.
class Listener {
public:
    bool open() {
        IPAddress local = loopback(0);
        // Port 0 in local asks the system for a free port, so parallel test runs do not collide;
        // the chosen port is read back from local below.
        if (!socket_.open(Socket::UDPV6ONLY) || !socket_.bindV6(local, 1)) {
            return false;
        }
        // Set before any receive; 4096 leaves room above the longest line the logger builds, so a
        // cut line arrives whole.
        socket_.receiveSize = 4096;
        port_ = local.get_port();
        return true;
    }
    uint16_t port() const { return port_; }

    // The next datagram; empty when none arrives within a generous bound.
    std::string receive(IPAddress* from = nullptr) {
        // Returning "" on timeout or on a failed receive makes callers fail on size or content
        // checks rather than block.
        if (socket_.wait(RECEIVE_BOUND) != Socket::WaitReady) {
            return "";
        }
        Buffer got;
        IPAddress source;
        if (!socket_.receiveFromV6(got, source)) {
            return "";
        }
        if (from != nullptr) {
            *from = source;
        }
        // Built from the iterator range, so zero bytes inside a datagram are kept, as
        // AppendedPartsTravelInTheDatagram needs.
        return std::string(got.begin(), got.end());
    }
    // Loopback delivery completes inside sendto, so a datagram already sent is queued here.
    bool idle() { return socket_.wait(Clock(0)) == Socket::WaitTimeout; }

private:
    Socket socket_;
    uint16_t port_ = 0;
};

// Whole seconds of the system clock. Not std::time: it may read a coarser clock that lags the
// system clock by a tick at a second boundary.
std::time_t wallClock() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// "Mmm DD hh:mm:ss localhost " for t in local time, made independently of the logger.
std::string headerAt(std::time_t t) {
    // strftime writes 26 characters here, for example "Mar 05 09:07:02 localhost ", which
    // expectLine compares against.
    const std::tm local = *std::localtime(&t);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof(buf), "%b %d %H:%M:%S localhost ", &local);
    return std::string(buf, n);
}

// Checks one datagram: priority, a header of a time between `before` and `after`, message.
void expectLine(const std::string& got, const std::string& priority, std::time_t before,
                std::time_t after, const std::string& message) {
    // Asserting first keeps the substr calls below within the string, for example when receive
    // returned "" on timeout.
    ASSERT_GE(got.size(), priority.size() + 26) << got;
    EXPECT_EQ(got.substr(0, priority.size()), priority);
    const std::string header = got.substr(priority.size(), 26);
    bool timeMatches = false;
    // The logger stamps its header somewhere between the two wallClock reads; with before 100 and
    // after 101 either second's header is accepted, covering a second boundary crossed during the
    // call.
    for (std::time_t t = before; t <= after; ++t) {
        timeMatches = timeMatches || header == headerAt(t);
    }
    EXPECT_TRUE(timeMatches) << "header \"" << header << "\" expected \"" << headerAt(before)
                             << "\"";
    EXPECT_EQ(got.substr(priority.size() + 26), message);
}

void logLine(SL::SysLogLevel level, const char* text) {
    // The node is destroyed when the function returns, and that is when a line that passed the
    // threshold leaves, so each call sends at most one datagram.
    SL::SysLogNode node = level << text;
}

// Blocks until the printer has printed everything queued. Polls with sleeps: the printing
// thread runs at the idle class and must get the processor.
void drain(const SysLogSendStdC& printer) {
    // empty() is polled rather than waited on, so a printer that never empties would hang the
    // test.
    while (!printer.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The logging globals belong to the process; every test starts and ends without a sender,
// without a printer and with the threshold at -1.
class SysLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        ASSERT_TRUE(listener_.open());
    }
    void TearDown() override { reset(); }

    static void reset() {
        // finalize clears the sender first, and only then is the printer destroyed; a threshold of
        // -1 lets no level from 0 to 7 make a line.
        SL::finalize();
        SL::SysLogSendStd.reset();
        SysLogSorvani::sorvani_log = -1;
    }

    // Sender with facility 16 to the listener, threshold 7.
    void start() {
        // The sender alone leaves the threshold at -1 from reset, so changeLevel is needed before
        // any line is sent.
        ASSERT_TRUE(SysLogSorvani::initialize(SL::FACILITY_LOCAL0, listener_.port(), false));
        ASSERT_TRUE(SysLogSorvani::changeLevel(SL::LEVEL_DEBUG, listener_.port()));
    }

    // A printer on printed_ as the current print function.
    void startPrinter() {
        SL::SysLogSendStd = std::make_unique<SysLogSendStdC>(printed_);
        ASSERT_TRUE(SL::SysLogSendStd->start());
        // Only valid after start(), which creates SyslogSend; from here each sent line is also
        // queued to the printer.
        SL::SyslogSend->print = &SysLogSendStdC::send;
    }

    std::string printedAfterStop() {
        // Draining before stop leaves nothing queued when the printing thread ends, so printed_
        // holds every printed line.
        drain(*SL::SysLogSendStd);
        SL::SysLogSendStd->stop();
        return printed_.str();
    }

    std::ostringstream printed_; // outlives the printer, which TearDown destroys
    Listener listener_;
};

TEST_F(SysLogTest, DatagramCarriesPriorityLocalTimeHeaderAndText) {
    start();
    // Each expected priority is facility times eight plus level: LOCAL0 (16) with INFO (6) gives
    // 134, LOCAL7 (23) with DEBUG (7) gives 191, facility 12 with WARNING (4) gives 100, the
    // smallest three-digit value.
    struct Case {
        const char* name;
        SL::SysLogFacility facility;
        SL::SysLogLevel level;
        const char* priority;
    } cases[] = {
        {"local0 informational", SL::FACILITY_LOCAL0, SL::LEVEL_INFO, "<134>"},
        {"local7 debug", SL::FACILITY_LOCAL7, SL::LEVEL_DEBUG, "<191>"},
        {"local0 error", SL::FACILITY_LOCAL0, SL::LEVEL_ERROR, "<131>"},
        {"lowest with three digits", SL::SysLogFacility(12), SL::LEVEL_WARNING, "<100>"},
        {"highest with two digits", SL::SysLogFacility(12), SL::LEVEL_ERROR, "<99>"},
        {"two digits", SL::FACILITY_USER, SL::LEVEL_CRITICAL, "<10>"},
        {"two digits, lowest", SL::FACILITY_USER, SL::LEVEL_ALERT, "<9>"},
        {"one digit", SL::FACILITY_KERNEL, SL::LEVEL_DEBUG, "<7>"},
        {"zero", SL::FACILITY_KERNEL, SL::LEVEL_EMERGENCY, "<0>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SL::setFacility(c.facility);
        const std::time_t before = wallClock();
        logLine(c.level, "hello world");
        const std::time_t after = wallClock();
        IPAddress from;
        const std::string got = listener_.receive(&from);
        expectLine(got, c.priority, before, after, "hello world");
        // The sender uses its own socket: the source is on loopback with a real port that is not
        // the listener's.
        EXPECT_TRUE(from.is_loopback());
        EXPECT_NE(from.get_port(), 0);
        EXPECT_NE(from.get_port(), listener_.port());
    }
}

TEST_F(SysLogTest, ThresholdDecidesWhichLevelsMakeALine) {
    // Without a sender lines are made but go nowhere.
    for (int threshold = -1; threshold <= 7; ++threshold) {
        SysLogSorvani::sorvani_log = threshold;
        for (int level = 0; level <= 7; ++level) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + " level " +
                         std::to_string(level));
            const SL::SysLogNode node = static_cast<SL::SysLogLevel>(level) << "x";
            // A line is made exactly when level <= threshold; at threshold -1 none of the 72
            // combinations makes one, at 7 every level does.
            EXPECT_EQ(static_cast<bool>(node), level <= threshold);
            EXPECT_EQ(node.owns(), level <= threshold);
        }
    }
}

TEST_F(SysLogTest, FilteredLinesAreNotSent) {
    ASSERT_TRUE(SysLogSorvani::initialize(SL::FACILITY_LOCAL0, listener_.port(), false));
    {
        // initialize does not set a threshold, so it is still -1 from reset and even an error line
        // is not made.
        const SL::SysLogNode node = SL::LEVEL_ERROR << "before any level";
        EXPECT_FALSE(node);
        EXPECT_EQ(node.get(), nullptr);
    }
    ASSERT_TRUE(SysLogSorvani::changeLevel(SL::LEVEL_INFO, listener_.port()));
    // DEBUG (7) is above the INFO (6) threshold, so only the next line is sent; idle() below
    // confirms no second datagram.
    logLine(SL::LEVEL_DEBUG, "debug dropped");
    const std::time_t before = wallClock();
    logLine(SL::LEVEL_INFO, "informational kept");
    const std::time_t after = wallClock();
    expectLine(listener_.receive(), "<134>", before, after, "informational kept");
    EXPECT_TRUE(listener_.idle());
}

TEST_F(SysLogTest, PutFormsAppendTheirText) {
    IPAddress address = loopback(19640);
    std::string addressText;
    address.get_full_str(addressText);
    // The 0x7f byte shows putBuffer copies raw bytes; the expected literal is split after "\x7f"
    // because a hex escape would otherwise swallow the following 'c'.
    const uint8_t bytes[] = {'a', 'b', 0x7f, 'c'};
    struct Case {
        const char* name;
        std::function<void(SysLogOut&)> put;
        std::string appended;
    } cases[] = {
        {"signed 32", [](SysLogOut& l) { l.putSInt32(-42); }, "-42"},
        {"signed 32 minimum", [](SysLogOut& l) { l.putSInt32(INT_MIN); }, "-2147483648"},
        {"unsigned 32 maximum", [](SysLogOut& l) { l.putUInt32(UINT_MAX); }, "4294967295"},
        {"signed 64 minimum", [](SysLogOut& l) { l.putSInt64(LONG_MIN); }, "-9223372036854775808"},
        {"unsigned 64 maximum", [](SysLogOut& l) { l.putUInt64(ULONG_MAX); },
         "18446744073709551615"},
        {"float six decimals", [](SysLogOut& l) { l.putFloat(1.5f); }, "1.500000"},
        {"double six decimals", [](SysLogOut& l) { l.putDouble(-0.125); }, "-0.125000"},
        {"double rounds", [](SysLogOut& l) { l.putDouble(2.0 / 3.0); }, "0.666667"},
        {"text", [](SysLogOut& l) { l.putStr("abc %d"); }, "abc %d"},
        {"string", [](SysLogOut& l) { l.putString("x y z"); }, "x y z"},
        {"empty string", [](SysLogOut& l) { l.putString(""); }, ""},
        {"buffer", [&](SysLogOut& l) { l.putBuffer(BufferCS_const(bytes, 4)); },
         "ab\x7f"
         "c"},
        {"address", [&](SysLogOut& l) { l.putIPaddress(address); }, addressText},
        {"clock one", [](SysLogOut& l) { l.putClock(Clock(1)); }, "0000000000000001"},
        {"clock upper-case hex", [](SysLogOut& l) { l.putClock(Clock(0xABCDEF0123456789ULL)); },
         "ABCDEF0123456789"},
        {"chained", [](SysLogOut& l) { l.putStr("n=").putUInt32(7).putStr(" t=").putClock(16); },
         "n=7 t=0000000000000010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysLogOut line(SL::LEVEL_INFO, "m ");
        c.put(line);
        // The length counts the header too: "m " adds 2 and each case adds its own text, so "-42"
        // gives HEADER + 5.
        EXPECT_EQ(std::string(line.text + HEADER), "m " + c.appended);
        EXPECT_EQ(line.length, HEADER + 2 + c.appended.size());
    }
}

TEST_F(SysLogTest, WholeAppendsAreSkippedWhenTheyWouldPass2047) {
    IPAddress address = loopback(65535);
    address.ifn = 12;
    std::string addressText;
    address.get_full_str(addressText);
    const std::string bytes = "0123456789";
    struct Case {
        const char* name;
        std::function<void(SysLogOut&)> put;
        std::string appended;
    } cases[] = {
        {"string", [](SysLogOut& l) { l.putString("xyz"); }, "xyz"},
        {"buffer", [&](SysLogOut& l) { l.putBuffer(BufferCS_const(bytes)); }, bytes},
        {"address", [&](SysLogOut& l) { l.putIPaddress(address); }, addressText},
        {"clock", [](SysLogOut& l) { l.putClock(Clock(1)); }, "0000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Appended exactly while length + size + 1 <= 2047.
        const size_t fits = LAST - 1 - c.appended.size();
        // The three starts are the last length that fits, one past it, and a full text, covering
        // both sides of the bound and the full line.
        for (size_t start : {fits, fits + 1, size_t{LAST}}) {
            SCOPED_TRACE("length " + std::to_string(start));
            const std::string fill(start - HEADER, 'f');
            SysLogOut line(SL::LEVEL_INFO, fill.c_str());
            ASSERT_EQ(line.length, start);
            c.put(line);
            const bool appended = start == fits;
            EXPECT_EQ(line.length, appended ? start + c.appended.size() : start);
            EXPECT_EQ(std::string(line.text + HEADER), fill + (appended ? c.appended : ""));
        }
    }
}

TEST_F(SysLogTest, PercentAppendsAreCutAtTheEndOfTheText) {
    struct Case {
        const char* name;
        size_t start;
        std::function<void(SysLogOut&)> put;
        std::string appended;
    } cases[] = {
        {"text cut", LAST - 3, [](SysLogOut& l) { l.putStr("abcdef"); }, "abc"},
        {"text fits exactly", LAST - 6, [](SysLogOut& l) { l.putStr("abcdef"); }, "abcdef"},
        {"signed 64 cut", LAST - 7, [](SysLogOut& l) { l.putSInt64(-123456789); }, "-123456"},
        {"unsigned 64 cut", LAST - 2, [](SysLogOut& l) { l.putUInt64(987654321); }, "98"},
        {"signed 32 keeps the sign", LAST - 1, [](SysLogOut& l) { l.putSInt32(-5); }, "-"},
        {"unsigned 32 on a full text", LAST, [](SysLogOut& l) { l.putUInt32(17); }, ""},
        {"double cut", LAST - 5, [](SysLogOut& l) { l.putDouble(1.5); }, "1.500"},
        {"float cut", LAST - 1, [](SysLogOut& l) { l.putFloat(3.0f); }, "3"},
    };
    // Unlike the whole appends, these write as much as fits and stop; for start LAST - 3, "abcdef"
    // leaves "abc" and the final zero at LAST.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fill(c.start - HEADER, 'f');
        SysLogOut line(SL::LEVEL_INFO, fill.c_str());
        c.put(line);
        // Every case fills the text, so the length is LAST and the byte at LAST stays the
        // terminating zero.
        EXPECT_EQ(line.length, LAST);
        EXPECT_EQ(line.text[LAST], '\0');
        EXPECT_EQ(std::string(line.text + HEADER), fill + c.appended);
    }
}

TEST_F(SysLogTest, FirstTextLongerThanTheLineIsCut) {
    const std::string longText(3000, 'b');
    SysLogOut line(SL::LEVEL_INFO, longText.c_str());
    EXPECT_EQ(line.length, LAST);
    // The constructor copies only the LAST - HEADER characters that fit, and the later puts then
    // add nothing because the text is full.
    EXPECT_EQ(std::string(line.text + HEADER), std::string(LAST - HEADER, 'b'));
    line.putStr("more");
    line.putClock(Clock(1));
    EXPECT_EQ(line.length, LAST);
    EXPECT_EQ(line.text[LAST], '\0');
}

TEST_F(SysLogTest, LongLineTravelsCutFromItsPriority) {
    start();
    const std::string longText(3000, 'b');
    struct Case {
        const char* name;
        SL::SysLogFacility facility;
        SL::SysLogLevel level;
        const char* priority;
    } cases[] = {
        {"three digits", SL::FACILITY_LOCAL0, SL::LEVEL_INFO, "<134>"},
        {"one digit", SL::FACILITY_KERNEL, SL::LEVEL_ERROR, "<3>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SL::setFacility(c.facility);
        const std::time_t before = wallClock();
        logLine(c.level, longText.c_str());
        const std::time_t after = wallClock();
        // The message keeps LAST - HEADER characters whether the priority has three digits or one
        // (KERNEL with ERROR is 0 * 8 + 3), so the priority's width does not eat into it.
        expectLine(listener_.receive(), c.priority, before, after, std::string(LAST - HEADER, 'b'));
    }
}

TEST_F(SysLogTest, AppendedPartsTravelInTheDatagram) {
    start();
    // The zero byte checks that the datagram carries the line's length rather than stopping at the
    // first zero.
    const uint8_t withZero[] = {'p', 0, 'q'};
    const std::time_t before = wallClock();
    {
        SL::SysLogNode node = SL::LEVEL_NOTICE << "connect ";
        ASSERT_TRUE(node);
        node->putIPaddress(loopback(19642)).putStr(" count ").putSInt32(3).putStr(" ");
        node->putBuffer(BufferCS_const(withZero, 3));
    }
    const std::time_t after = wallClock();
    std::string addressText;
    loopback(19642).get_full_str(addressText);
    // NOTICE (5) under LOCAL0 gives <133>; the three-argument string keeps the embedded zero that
    // a plain literal would end on.
    expectLine(listener_.receive(), "<133>", before, after,
               "connect " + addressText + " count 3 " + std::string("p\0q", 3));
}

TEST_F(SysLogTest, NodeSendsItsLineOnceWhenMoved) {
    start();
    {
        SL::SysLogNode first = SL::LEVEL_INFO << "moved";
        SL::SysLogNode second(std::move(first));
        // After the move the first node no longer owns the line, so only third sends "moved" when
        // the block ends.
        EXPECT_FALSE(first);
        EXPECT_FALSE(first.owns());
        SL::SysLogNode third;
        third = std::move(second);
        EXPECT_TRUE(third);
        EXPECT_TRUE(third.owns());
    }
    {
        // A node that does not own its line leaves it to its owner.
        SysLogOut line(SL::LEVEL_INFO, "borrowed");
        // Passing false makes the node a borrower; the datagram ending in "borrowed" below, with
        // the queue idle afterwards, shows the line is sent once.
        SL::SysLogNode borrowing(&line, false);
        EXPECT_EQ(borrowing.get(), &line);
    }
    const std::string moved = listener_.receive();
    EXPECT_EQ(moved.substr(moved.size() - 5), "moved");
    const std::string borrowed = listener_.receive();
    EXPECT_EQ(borrowed.substr(borrowed.size() - 8), "borrowed");
    EXPECT_TRUE(listener_.idle());
}

TEST_F(SysLogTest, OpenPortKeepsAnOpenSocketAndItsPort) {
    // With no sender there is no socket to open, so OpenPort fails.
    EXPECT_FALSE(SL::OpenPort(listener_.port()));
    EXPECT_FALSE(SysLogSorvani::changeLevel(SL::LEVEL_INFO, listener_.port()));
    // changeLevel returns false without a sender but still stores the threshold.
    EXPECT_EQ(SysLogSorvani::sorvani_log, SL::LEVEL_INFO);

    ASSERT_TRUE(SysLogSorvani::initialize(SL::FACILITY_LOCAL0, listener_.port(), false));
    ASSERT_TRUE(SL::SyslogSend->is_open());
    EXPECT_EQ(SL::SyslogSend->destination, loopback(listener_.port()));
    Listener other;
    ASSERT_TRUE(other.open());
    // OpenPort succeeds on an open socket but keeps its destination: the next line reaches
    // listener_ and other stays idle.
    EXPECT_TRUE(SL::OpenPort(other.port()));
    EXPECT_TRUE(SysLogSorvani::changeLevel(SL::LEVEL_INFO, other.port()));
    logLine(SL::LEVEL_INFO, "still here");
    const std::string got = listener_.receive();
    EXPECT_EQ(got.substr(got.size() - 10), "still here");
    EXPECT_TRUE(other.idle());
}

TEST_F(SysLogTest, FacilityFollowsTheCurrentSender) {
    // Without a sender the facility reads as 0 and setFacility has nothing to store it in.
    EXPECT_EQ(SL::getFacility(), 0);
    SL::setFacility(SL::FACILITY_LOCAL3); // no sender: nothing to change
    EXPECT_EQ(SL::getFacility(), 0);
    start();
    EXPECT_EQ(SL::getFacility(), SL::FACILITY_LOCAL0);
    SL::setFacility(SL::FACILITY_LOCAL3);
    EXPECT_EQ(SL::getFacility(), SL::FACILITY_LOCAL3);
    SysLogOut line(SL::LEVEL_WARNING, "");
    // LOCAL3 is 19, and a WARNING (4) line built after setFacility carries 19 * 8 + 4 = 156.
    EXPECT_EQ(line.priority, 19 * 8 + 4);
    SL::finalize();
    EXPECT_EQ(SL::getFacility(), 0);
}

TEST_F(SysLogTest, SenderCanBeHandedOverAndReplaced) {
    start();
    // getOwn hands out the current sender as an opaque pointer, which equals SyslogSend.
    void* own = SL::getOwn();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own, SL::SyslogSend);

    // Without a current sender nothing is sent and nothing is printed.
    SL::reinitialize(nullptr);
    // reinitialize(nullptr) detaches the sender: no facility, no print function, and "lost" goes
    // nowhere, so the next datagram is "back".
    EXPECT_EQ(SL::getFacility(), 0);
    EXPECT_EQ(SL::getStdErr(), nullptr);
    logLine(SL::LEVEL_INFO, "lost");
    SL::reinitialize(own);
    logLine(SL::LEVEL_INFO, "back");
    std::string got = listener_.receive();
    EXPECT_EQ(got.substr(got.size() - 4), "back");

    // A new sender replaces the current one; the old one is not freed (taken over here).
    Listener other;
    ASSERT_TRUE(other.open());
    const bool opened = SysLogSorvani::initialize(SL::FACILITY_LOCAL1, other.port(), false);
    // initialize does not free the replaced sender, so it is owned here, before the ASSERT below
    // can return and leak it.
    std::unique_ptr<SL::SysLogSendC> old(static_cast<SL::SysLogSendC*>(own));
    ASSERT_TRUE(opened);
    EXPECT_NE(SL::getOwn(), own);
    EXPECT_TRUE(old->is_open());
    logLine(SL::LEVEL_INFO, "new port");
    got = other.receive();
    // LOCAL1 (17) with INFO gives 17 * 8 + 6 = 142, so the new facility is in effect.
    EXPECT_EQ(got.substr(0, 5), "<142>");
    EXPECT_EQ(got.substr(got.size() - 8), "new port");
    EXPECT_TRUE(listener_.idle());

    SL::finalize();
    // A second finalize on no sender is harmless and leaves SyslogSend null, so "after finalize"
    // is not sent.
    SL::finalize();
    EXPECT_EQ(SL::SyslogSend, nullptr);
    logLine(SL::LEVEL_INFO, "after finalize");
    EXPECT_TRUE(other.idle());
}

TEST_F(SysLogTest, PrintFunctionIsThePrinterOnlyWithStandardOutput) {
    EXPECT_EQ(SL::getStdErr(), nullptr);
    // The second argument chooses standard output; without it no printer is created and no print
    // function is set.
    ASSERT_TRUE(SL::initialize(SL::FACILITY_LOCAL0, false, listener_.port()));
    EXPECT_EQ(SL::getStdErr(), nullptr);
    EXPECT_FALSE(SL::SysLogSendStd);
    SL::finalize();

    ASSERT_TRUE(SL::initialize(SL::FACILITY_LOCAL0, true, listener_.port()));
    EXPECT_EQ(SL::getStdErr(), &SysLogSendStdC::send);
    const SysLogSendStdC* firstPrinter = SL::SysLogSendStd.get();
    ASSERT_NE(firstPrinter, nullptr);
    // A started printer has a running print_th that can be joined.
    EXPECT_TRUE(SL::SysLogSendStd->print_th.joinable());
    SL::finalize();
    EXPECT_EQ(SL::getStdErr(), nullptr);

    ASSERT_TRUE(SL::initialize(SL::FACILITY_LOCAL0, true, listener_.port()));
    // Each initialize with printing builds a new printer object with a fresh thread.
    EXPECT_NE(SL::SysLogSendStd.get(), firstPrinter);
    EXPECT_TRUE(SL::SysLogSendStd->print_th.joinable());
}

TEST_F(SysLogTest, EmptyMessageIsSentButNotPrinted) {
    start();
    startPrinter();
    const std::time_t before = wallClock();
    logLine(SL::LEVEL_INFO, "");
    logLine(SL::LEVEL_INFO, "shown");
    const std::time_t after = wallClock();
    expectLine(listener_.receive(), "<134>", before, after, "");
    expectLine(listener_.receive(), "<134>", before, after, "shown");
    // The empty message still travels as a datagram, but the printer skips it, so only "shown" is
    // printed.
    EXPECT_EQ(printedAfterStop(), "shown\n");
}

TEST_F(SysLogTest, LinesFromManyThreadsAllArrive) {
    start();
    startPrinter();
    constexpr int THREADS = 4;
    // 4 threads of 25 lines make 100 lines, within the printer's queue, so none is dropped.
    constexpr int LINES = 25; // all of them fit the printer's queue
    std::vector<std::thread> loggers;
    for (int t = 0; t < THREADS; ++t) {
        loggers.emplace_back([t] {
            for (int k = 0; k < LINES; ++k) {
                SL::SysLogNode node = SL::LEVEL_INFO << "thread ";
                node->putSInt32(t).putStr(" line ").putSInt32(k);
            }
        });
    }
    for (std::thread& th : loggers) {
        th.join();
    }
    std::vector<std::string> expected;
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < LINES; ++k) {
            expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(k));
        }
    }
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> sent;
    for (size_t n = 0; n < expected.size(); ++n) {
        const std::string got = listener_.receive();
        ASSERT_GT(got.size(), size_t{31});
        // 31 skips the five-character <134> and the 26-character header; the threads interleave
        // freely, so both lists are sorted before comparing.
        sent.push_back(got.substr(31));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, expected);

    std::istringstream lines(printedAfterStop());
    std::vector<std::string> printed;
    for (std::string l; std::getline(lines, l);) {
        printed.push_back(l);
    }
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, expected);
}

TEST(SysLogSendStdCTest, PrintsMessagePartsWithoutTheirHeaders) {
    struct Case {
        const char* name;
        const char* line;
        const char* printed; // nullptr: not queued
    } cases[] = {
        {"three-digit priority", "<134>Mar 05 09:07:02 localhost hello", "hello"},
        {"two-digit priority", "<10>Dec 31 23:59:59 localhost two", "two"},
        {"one-digit priority", "<3>Jan 01 00:00:00 localhost one", "one"},
        {"spaces kept", "<134>Mar 05 09:07:02 localhost  a b ", " a b "},
        {"empty message", "<134>Mar 05 09:07:02 localhost ", nullptr},
        {"empty one-digit message", "<3>Mar 05 09:07:02 localhost ", nullptr},
        {"cut header", "<134>Mar 05 09:0", nullptr},
        {"empty line", "", nullptr},
        {"no header", "plain text", "plain text"},
    };
    std::ostringstream out;
    SysLogSendStdC printer(out);
    ASSERT_TRUE(printer.start());
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines with an empty message, a cut header or no text are refused at once, so empty() is
        // true right after queue; text with no header is printed unchanged.
        printer.queue(c.line);
        if (c.printed == nullptr) {
            EXPECT_TRUE(printer.empty());
        } else {
            expected += std::string(c.printed) + "\n";
        }
        // Draining after each line keeps the printed order equal to the order of the cases.
        drain(printer);
    }
    printer.stop();
    // A second stop on a stopped printer is harmless.
    printer.stop();
    EXPECT_EQ(out.str(), expected);
}

TEST(SysLogSendStdCTest, FinishPrintsWhatIsQueuedThenStops) {
    std::ostringstream out;
    SysLogSendStdC printer(out);
    ASSERT_TRUE(printer.start());
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        const std::string text = "line " + std::to_string(i);
        printer.queue(("<134>Mar 05 09:07:02 localhost " + text).c_str());
        expected += text + "\n";
    }
    // finish prints all 50 queued lines in order and joins the thread, so print_th is no longer
    // joinable.
    printer.finish();
    EXPECT_FALSE(printer.print_th.joinable());
    EXPECT_EQ(out.str(), expected);
}

TEST(SysLogSendStdCTest, LongMessagesAreCutToTheSlotWithoutSplittingCharacters) {
    const std::string x1498(1498, 'x');
    struct Case {
        const char* name;
        std::string message;
        std::string printed;
    } cases[] = {
        {"fits with its zero", std::string(1499, 'x'), std::string(1499, 'x')},
        {"one byte too long", std::string(1500, 'x'), std::string(1499, 'x')},
        {"far too long", std::string(2016, 'x'), std::string(1499, 'x')},
        {"two-byte character split", x1498 + "\xC3\xA9", x1498},
        {"two-byte character whole", std::string(1497, 'x') + "\xC3\xA9z",
         std::string(1497, 'x') + "\xC3\xA9"},
        {"three-byte character split", std::string(1497, 'x') + "\xE2\x82\xAC",
         std::string(1497, 'x')},
        {"four-byte character split", std::string(1496, 'x') + "\xF0\x9F\x98\x80",
         std::string(1496, 'x')},
        {"not UTF-8", std::string(1495, 'x') + std::string(5, '\x80'),
         std::string(1495, 'x') + std::string(4, '\x80')},
    };
    std::ostringstream out;
    SysLogSendStdC printer(out);
    ASSERT_TRUE(printer.start());
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The printed part is cut to 1499 bytes and then back to the start of any UTF-8 character
        // the cut would split: 1498 'x' plus the two-byte é is 1500 bytes, so é is dropped whole;
        // bytes that are not UTF-8 are cut at 1499.
        printer.queue((SAMPLE_HEADER + c.message).c_str());
        expected += c.printed + "\n";
    }
    drain(printer);
    printer.stop();
    EXPECT_EQ(out.str(), expected);
}

// The printing thread has printed the first line and stalls on the second: 119 more lines fill
// the queue, the 121st line is dropped after the waits.
TEST(SysLogSendStdCTest, DropsThe121stLineWhilePrintingStalls) {
    std::ostringstream out;
    SysLogSendStdC printer(out);
    ASSERT_TRUE(printer.start());
    const auto line = [](int n) { return SAMPLE_HEADER + ("line " + std::to_string(n)); };

    printer.queue(line(1).c_str());
    drain(printer);
    std::string expected = "line 1\nwait debug out\ntimeout debug out\n";
    {
        std::unique_lock<std::mutex> stalled = printer.pausePrinting();
        for (int n = 2; n <= 121; ++n) {
            printer.queue(line(n).c_str());
        }
        EXPECT_FALSE(printer.empty());
    }
    for (int n = 2; n <= 120; ++n) {
        expected += "line " + std::to_string(n) + "\n";
    }
    drain(printer);
    printer.stop();
    EXPECT_EQ(out.str(), expected);
}

TEST(SysLogSendStdCTest, FullQueueOfAStoppedPrinterDropsAtOnce) {
    std::ostringstream out;
    // With no printing thread nothing leaves the queue, so the first 119 lines fill it silently.
    SysLogSendStdC printer(out); // never started: nothing is printed
    for (int n = 1; n <= 119; ++n) {
        printer.queue((SAMPLE_HEADER + std::to_string(n)).c_str());
    }
    EXPECT_EQ(out.str(), "");
    // On a full queue the 120th line first waits, then times out, leaving both markers.
    printer.queue((SAMPLE_HEADER + std::string("waits")).c_str());
    EXPECT_EQ(out.str(), "wait debug out\ntimeout debug out\n");
    printer.stop();
    printer.queue((SAMPLE_HEADER + std::string("stopping")).c_str());
    // After stop a line on the full queue is dropped without waiting, writing only the timeout
    // marker.
    EXPECT_EQ(out.str(), "wait debug out\ntimeout debug out\ntimeout debug out\n");
}

} // namespace
