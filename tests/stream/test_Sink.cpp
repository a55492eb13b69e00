// The receiver's set-up and control loop, against a scripted sender and a fake responder.

#include "stream/Sink.h"

#include "foundation/CRC16.h"
#include "management/PacketLayout.h"
#include "helpers/LogCapture.h"
#include "stream/helpers/SinkRig.h"

#include "helpers/ExpectAnswer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sinktest;
using SORVANI::FormatConfigure;
using SORVANI::FormatPreConfigure;
using SORVANI::Sink;

using testhelpers::expectAnswer;
using testhelpers::Options;

// Holds a UDP port without SO_REUSEADDR (which every socket of the system sets, and which
// lets two of them share a port), so that binding it fails.
class Squatter {
public:
    // Opens an IPv6 datagram socket and binds it to the given port on the zeroed, unspecified
    // address. ok_ is true only when both steps succeed; if socket returns -1, the && skips bind,
    // so a failed descriptor is never used.
    explicit Squatter(uint16_t port) : fd_(::socket(AF_INET6, SOCK_DGRAM, 0)) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Closes only a descriptor that was actually obtained. The port therefore stays held for the
    // whole enclosing block and is freed when the Squatter leaves scope.
    ~Squatter() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }

private:
    // Set in the initializer list before ok_, and -1 when socket failed; the destructor checks for
    // that value.
    int fd_;
    bool ok_ = false;
};

// Copies the received payload into a vector so that EXPECT_EQ can compare it whole against an
// expected byte list; a payload of size zero gives an empty vector.
std::vector<uint8_t> payloadOf(const Receive& rx) {
    return std::vector<uint8_t>(rx.get_data(), rx.get_data() + rx.size_data());
}

// With synchro on, the sink appends three units after the caller's own. Two user units plus three
// gives five, and the added units sit at indexes 2, 3 and 4. With synchro off, only the two user
// units remain, and a sink that was never opened reports status 0, connection state 0 and rate
// code 0xFFFF.
TEST(SinkTest, SettingGainsTheSynchronisationUnits) {
    NUVEL::Socket::Waiter w;
    Sink::Setting s = defaultSetting();
    s.units.resize(2);
    s.synchro = true;
    TestSink with(s, w);
    const auto& units = with.getSetting().units;
    // ASSERT rather than EXPECT, so that a short vector stops the test before the loop indexes
    // units[2 + i].
    ASSERT_EQ(units.size(), 5u);
    struct Case {
        const char* name;
        int16_t type;
        uint16_t minimum, maximum, defaultValue;
    } cases[] = {{"SynchroTotal", 1, 2, 16, 2},
                 {"SynchroSelf", 7, 1, 0xFFFE, 1},
                 {"SynchroName", 4, 0, 0, 0}};
    // Case i is checked against unit 2 + i, the position just after the two user units.
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units[2 + i].name, c.name);
        EXPECT_EQ(units[2 + i].type, c.type);
        EXPECT_EQ(units[2 + i].minimum, c.minimum);
        EXPECT_EQ(units[2 + i].maximum, c.maximum);
        EXPECT_EQ(units[2 + i].defaultValue, c.defaultValue);
    }
    // The same Setting and Waiter are reused with only synchro flipped, so any difference in the
    // unit count comes from that flag alone.
    s.synchro = false;
    TestSink without(s, w);
    EXPECT_EQ(without.getSetting().units.size(), 2u);
    EXPECT_EQ(without.getStatus(), 0);
    EXPECT_EQ(without.getConnectionState(), 0);
    EXPECT_EQ(without.getRateCode(), 0xFFFF);
}

// With both ports left at 0, open picks 19644 for control and 19645 for stream, writes them back
// into the rig, and starts running. It sends a registration right away rather than after the first
// interval.
TEST(SinkTest, OpenTakesTheInstancePortsAndRegistersAtOnce) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        EXPECT_EQ(r.controlPort, 19644);
        EXPECT_EQ(r.streamPort, 19645);
        EXPECT_EQ(r.sink.getControlPort(), 19644);
        EXPECT_EQ(r.sink.getStreamPort(), 19645);
        EXPECT_TRUE(r.sink.isRunning());
        EXPECT_TRUE(log.has("Sorvani Sink Library ReleaseNo : 143"));

        Receive reg;
        IPAddress from;
        // from receives the sender's address, so the test can check which of the sink's sockets
        // sent the registration.
        ASSERT_TRUE(r.responder.await(SORVANI::PORT_REGIST, reg, &from));
        EXPECT_EQ(from.get_port(), 19644) << "sent from the control socket";
        // Checks the message id, status 0 and the four options {1, 0, 0, 1} of the first
        // registration.
        expectAnswer(reg, SORVANI::PORT_REGIST, 0, {1, 0, 0, 1});
        EXPECT_EQ(payloadText(reg), "Vedivur");
        // The next registration waits for its three seconds.
        EXPECT_TRUE(r.responder.drain(Clock::fromMilli(1000)).empty());
        // The second registration is then expected within await's own wait, after the one-second
        // silence.
        ASSERT_TRUE(r.responder.await(SORVANI::PORT_REGIST, reg));
    });
}

// Each block owns its own sink and sockets, so every port is released before the next block runs.
TEST(SinkTest, PortChoicesAndFailures) {
    inNamespace([] {
        testhelpers::LogCapture log;
        {
            SCOPED_TRACE("explicit ports");
            Rig r;
            // Nonzero ports given before open are used as they stand and read back unchanged.
            r.controlPort = 30000;
            r.streamPort = 30001;
            ASSERT_TRUE(r.open());
            EXPECT_EQ(r.controlPort, 30000);
            EXPECT_EQ(r.streamPort, 30001);
        }
        {
            SCOPED_TRACE("taken stream port falls back to a system port");
            // With 19645 held, open still succeeds: control keeps 19644, and stream gets a
            // different, nonzero port that open writes back into s.
            Squatter squatter(19645);
            ASSERT_TRUE(squatter.ok());
            NUVEL::Socket::Waiter w;
            TestSink sink(defaultSetting(), w);
            unsigned short c = 0, s = 0;
            ASSERT_TRUE(sink.open(c, s));
            EXPECT_EQ(c, 19644);
            EXPECT_NE(s, 19645);
            EXPECT_NE(s, 0);
            // close is called twice: the second call must leave the sink closed without harm, and
            // isRunning then reports false.
            sink.close();
            sink.close();
            EXPECT_FALSE(sink.isRunning());
        }
        {
            // A taken control port makes open fail. The Waiter is left empty, so nothing stays
            // registered with it. The same sink can then open on a free port, which shows the
            // failed attempt released everything it had taken.
            SCOPED_TRACE("taken control port fails, and everything is released");
            Squatter squatter(19644);
            ASSERT_TRUE(squatter.ok());
            NUVEL::Socket::Waiter w;
            TestSink sink(defaultSetting(), w);
            unsigned short c = 0, s = 0;
            // Cleared so that the bind error checked below can only come from this open.
            log.clear();
            EXPECT_FALSE(sink.open(c, s));
            EXPECT_TRUE(log.has("UDP control bind error:", false));
            EXPECT_FALSE(sink.isRunning());
            EXPECT_TRUE(w.empty());
            // open takes its ports by reference: 0 asks for the default and a nonzero value is
            // used as given, so 30010 avoids the squatted 19644.
            unsigned short free = 30010;
            EXPECT_TRUE(sink.open(free, s)) << "opens again on a free port";
        }
    });
}

// A second open on a running sink is refused. errDisconnect then makes the host's control-loop
// pass fail and stops the sink. After stop and close, the same sink can open and run again.
TEST(SinkTest, ErrDisconnectStopsTheReceiver) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        unsigned short c = 0, s = 0;
        EXPECT_FALSE(r.sink.open(c, s)) << "opened already";
        r.sink.errDisconnect();
        // waitFailure waits until the host records a control-loop pass that returned false, which
        // is how errDisconnect shows up here.
        ASSERT_TRUE(r.host.waitFailure());
        EXPECT_FALSE(r.sink.isRunning());
        EXPECT_TRUE(log.has("errDisconnect"));
        r.host.stop();
        r.sink.close();
        EXPECT_TRUE(log.has("Sink close"));
        // c and s still hold the ports written back by r.open(), so the reopen asks for the same
        // ports that were just released.
        EXPECT_TRUE(r.sink.open(c, s)) << "opens again after close";
        EXPECT_TRUE(r.sink.isRunning());
    });
}

// The low byte of phase turns phase reporting on and the high byte sets the starting inversion.
// For example, 0x0001 opens with 0x180 and becomes 0x100 after setPhaseInvert(true), while 0x0101
// opens with 0x100 and goes back to 0x180 after setPhaseInvert(false). When the low byte is zero
// the word stays 0 whatever the high byte or the invert call.
TEST(SinkTest, StatusWordFollowsThePhaseSetting) {
    struct Case {
        const char* name;
        uint16_t phase;
        bool invert;
        uint16_t opened, afterInvert;
    } cases[] = {
        {"phase not reported", 0x0000, true, 0x000, 0x000},
        {"reported, normal", 0x0001, true, 0x180, 0x100},
        {"reported, inverted", 0x0101, false, 0x100, 0x180},
        {"only the high byte", 0x0100, false, 0x000, 0x000},
    };
    // Each case builds its own Waiter and sink, so no inversion state carries over from one case
    // to the next.
    inNamespace([&cases] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            NUVEL::Socket::Waiter w;
            Sink::Setting s = defaultSetting();
            s.phase = c.phase;
            TestSink sink(s, w);
            unsigned short cp = 0, sp = 0;
            ASSERT_TRUE(sink.open(cp, sp));
            EXPECT_EQ(sink.getStatus(), c.opened);
            sink.setPhaseInvert(c.invert);
            EXPECT_EQ(sink.getStatus(), c.afterInvert);
        }
    });
}

// Each negotiation request gets its matching answer. Only the latency answer carries the status
// word (0x180 from phase 0x0001) together with bit 0; the others answer with plain 1. A request id
// the sink does not handle, and BREAK_REQ when no bar is set, are echoed back under their own id
// with status 0 and zero options.
TEST(SinkTest, AnswersTheNegotiationRequests) {
    inNamespace([] {
        Sink::Setting s = defaultSetting();
        s.mtu = 1400;
        s.cycleBytes = 0x1234;
        s.synchroName = "group";
        s.synchroNode = 0x0005ABCD;
        s.synchroTotal = 3;
        s.phase = 0x0001;
        Rig r(s);
        r.sink.supported = PCM_44K_32 | PCM_48K_16;
        ASSERT_TRUE(r.open());
        // 0x180 is the status word that phase 0x0001 gives after open, as the previous test shows.
        const uint16_t word = 0x180;

        struct Case {
            const char* name;
            uint16_t request, answer;
            Options asked;
            std::vector<uint8_t> payload;
            uint16_t status;
            Options expected;
            std::string answerText;
        } cases[] = {
            {"latency",
             SORVANI::LATENCY_REQ,
             SORVANI::LATENCY_ANS,
             {7, 8, 9, 0},
             {},
             word | 1,
             {1000, 200, 5000, 0},
             ""},
            {"data size limits",
             SORVANI::DATASIZE_REQ,
             SORVANI::DATASIZE_ANS,
             {0, 0, 0, 0},
             {},
             1,
             {1400, 0x1234, 0, 0},
             ""},
            {"data size pattern",
             SORVANI::DATASIZE_REQ,
             SORVANI::DATASIZE_ANS,
             {0, 0, 0, 0},
             {0x7A, 0x7B, 0x7C},
             1,
             {1400, 0x1234, 3, 0x0171},
             ""},
            {"profile parameters",
             SORVANI::PARAMETER_REQ,
             SORVANI::PARAMETER_ANS,
             {0, 0, 0, 0},
             {},
             1,
             {333, 1000, 44, 0},
             ""},
            {"group",
             SORVANI::SYNCHRONODE_REQ,
             SORVANI::SYNCHRONODE_ANS,
             {0, 0, 0, 0},
             {},
             1,
             {3, 0xABCD, 3, 5},
             "group"},
            {"unassigned request echoed", 0x0044, 0x0044, {1, 2, 3, 4}, {}, 0, {0, 0, 0, 0}, ""},
            {"break without a bar echoed",
             SORVANI::BREAK_REQ,
             SORVANI::BREAK_REQ,
             {0, 0, 0, 0},
             {},
             0,
             {0, 0, 0, 0},
             ""},
        };
        // Each case sends its id, the four asked options and its payload, then checks the answer's
        // id, status, options and text.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The options come from the table; for latency they are 7, 8 and 9, which the sink
            // hands on to the subclass.
            SendBuffer req(static_cast<SORVANI::MessageID>(c.request), st(0), c.asked.o0,
                           c.asked.o1, c.asked.o2, c.asked.o3);
            // Resizing to zero for the cases without a payload keeps the request free of stray
            // data bytes.
            ASSERT_TRUE(req.resize(static_cast<uint16_t>(c.payload.size())));
            std::copy(c.payload.begin(), c.payload.end(), req.get_data());
            Receive rx;
            ASSERT_TRUE(r.ask(req, c.answer, rx));
            expectAnswer(rx, c.answer, c.status, c.expected);
            EXPECT_EQ(payloadText(rx), c.answerText);
        }
        // The latency request's options 0, 1 and 2 (7, 8 and 9) reach the subclass as seenC, seenB
        // and seenA, in that order.
        EXPECT_EQ(r.sink.seenC.load(), 7);
        EXPECT_EQ(r.sink.seenB.load(), 8);
        EXPECT_EQ(r.sink.seenA.load(), 9);

        // Asked with MASK_PCM, the sink answers with status word | 1, and its option equals the
        // subclass's supported set, PCM_44K_32 | PCM_48K_16.
        Send format(SORVANI::FORMAT_REQ, st(0), uint64_t{SORVANI::MASK_PCM});
        Receive rx;
        ASSERT_TRUE(r.ask(format, SORVANI::FORMAT_ANS, rx));
        EXPECT_EQ(rx.getStatus(), word | 1);
        EXPECT_EQ(rx.getOption(), PCM_44K_32 | PCM_48K_16);

        // An answer sent to the receiver is not echoed back.
        Send stray(SORVANI::FORMAT_ANS, st(1));
        ASSERT_TRUE(r.sender.send(stray, r.control));
        Send latency(SORVANI::LATENCY_REQ, st(0));
        ASSERT_TRUE(r.sender.send(latency, r.control));
        // next returns the first datagram to arrive. Since that is the latency answer, nothing was
        // sent back for the stray FORMAT_ANS, and with no failure counted, the stray did not end a
        // control-loop pass either.
        ASSERT_TRUE(r.sender.next(rx));
        EXPECT_EQ(rx.getMessage(), SORVANI::LATENCY_ANS);
        EXPECT_EQ(r.host.failures(), 0);
    });
}

// When the subclass refuses the format check, the control-loop pass fails and logs "canFormat
// error", and the sender gets nothing back.
TEST(SinkTest, RefusedFormatQueryIsNotAnswered) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        r.sink.checkOk = false;
        ASSERT_TRUE(r.open());
        Send format(SORVANI::FORMAT_REQ, st(0), uint64_t{0});
        ASSERT_TRUE(r.sender.send(format, r.control));
        ASSERT_TRUE(r.host.waitFailure());
        EXPECT_TRUE(log.has("canFormat error"));
        // The next answer the sender gets is the one to its next request.
        Send latency(SORVANI::LATENCY_REQ, st(0));
        Receive rx;
        ASSERT_TRUE(r.sender.send(latency, r.control));
        ASSERT_TRUE(r.sender.next(rx));
        EXPECT_EQ(rx.getMessage(), SORVANI::LATENCY_ANS);
    });
}

// Covers CONNECTPRE_REQ answers, the rule that identical announcements reach the subclass only
// once, who may set the sender name, refusal while connected, and a subclass that fails to
// prepare.
TEST(SinkTest, ConnectPrepareAndSenderName) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        // Read after open, so it already holds whatever phase bits the default setting gives.
        const uint16_t word = r.sink.getStatus();
        const FormatPreConfigure asked(FormatConfigure{PCM_44K_32}, 40);

        struct Case {
            const char* name;
            int adjustLatency;
            uint16_t status;
            uint64_t option;
        } cases[] = {
            {"prepared as asked", -1, static_cast<uint16_t>(word | 1), asked.id},
            {"adjusted by the subclass", 99, word,
             FormatPreConfigure(FormatConfigure{PCM_44K_32}, 99).id},
        };
        // Each round uses a new latency (41, then 42), so the sink cannot treat the request as one
        // it has already seen.
        uint64_t other = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // -1 leaves the request unchanged; any other value makes the subclass switch the
            // latency. The answer then drops bit 0 and carries the adjusted format.
            r.sink.prepareLatency = c.adjustLatency;
            // A different latency each round, so that the subclass is asked again.
            FormatPreConfigure p = asked;
            p.setLatency(static_cast<unsigned short>(40 + other++));
            // The expected option is the request's own id when nothing is adjusted, or else the
            // same format carrying latency 99.
            const uint64_t expected =
                c.adjustLatency < 0 ? p.id : FormatPreConfigure(FormatConfigure{PCM_44K_32}, 99).id;
            Send pre(SORVANI::CONNECTPRE_REQ, st(0), p.id);
            Receive rx;
            ASSERT_TRUE(r.ask(pre, SORVANI::CONNECTPRE_ANS, rx));
            EXPECT_EQ(rx.getStatus(), c.status);
            EXPECT_EQ(rx.getOption(), expected);
            // lastPrepared always holds the id that was asked for, adjusted or not.
            EXPECT_EQ(r.sink.lastPrepared.load(), p.id);
        }
        r.sink.prepareLatency = -1;

        // The same announcement again is not handed to the subclass a second time.
        const int prepares = r.sink.prepares;
        {
            FormatPreConfigure p = asked;
            p.setLatency(42);
            Send first(SORVANI::CONNECTPRE_REQ, st(0), p.id);
            Receive rx;
            ASSERT_TRUE(r.ask(first, SORVANI::CONNECTPRE_ANS, rx));
            Send again(SORVANI::CONNECTPRE_REQ, st(0), p.id);
            ASSERT_TRUE(r.ask(again, SORVANI::CONNECTPRE_ANS, rx));
            EXPECT_EQ(rx.getStatus(), word | 1);
            // Two identical announcements raise the subclass's prepare count by exactly one.
            EXPECT_EQ(r.sink.prepares, prepares + 1);
        }

        // The name is taken only from the sender that prepared the connection.
        Peer stranger;
        ASSERT_TRUE(stranger.open());
        SendBuffer named(SORVANI::CONNECTNAME_SET, st(1), uint64_t{0x53});
        ASSERT_TRUE(named.set_str("intruder"));
        Receive rx;
        // The stranger sends from a different socket and did not prepare, so the name is refused:
        // the answer is the bare status word without bit 0.
        ASSERT_TRUE(r.ask(named, SORVANI::CONNECTNAME_ANS, rx, &stranger));
        EXPECT_EQ(rx.getStatus(), word);
        SendBuffer mine(SORVANI::CONNECTNAME_SET, st(1), uint64_t{0x53});
        ASSERT_TRUE(mine.set_str("Host A"));
        ASSERT_TRUE(r.ask(mine, SORVANI::CONNECTNAME_ANS, rx));
        EXPECT_EQ(rx.getStatus(), word | 1);
        // After the preparing sender's name was accepted, connecting sets bits 0 and 1, and the
        // name it sent is the one the subclass receives.
        ASSERT_TRUE(r.connectOnly(r.sender, PCM_44K_32, rx));
        EXPECT_EQ(rx.getStatus() & 3, 3);
        EXPECT_EQ(r.sink.lastName(), "Host A");

        // Busy while connected.
        Send busy(SORVANI::CONNECTPRE_REQ, st(0), asked.id);
        // While a sender is connected, even a fresh announcement from another peer is answered
        // with bit 0 clear.
        ASSERT_TRUE(r.ask(busy, SORVANI::CONNECTPRE_ANS, rx, &stranger));
        EXPECT_EQ(rx.getStatus() & 1, 0);

        // A subclass that cannot prepare leaves the request unanswered.
        Send gone(SORVANI::DSICONNECT_REQ, st(0));
        // DSICONNECT_REQ goes to the stream port. waitIdle then waits until the disconnect has
        // settled before the subclass is switched to failing.
        ASSERT_TRUE(r.sender.send(gone, r.stream));
        ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
        ASSERT_TRUE(r.sink.waitIdle());
        r.sink.prepareOk = false;
        FormatPreConfigure p = asked;
        // Latency 77 has not been announced before, so the failing subclass is really asked
        // instead of the request being treated as a repeat.
        p.setLatency(77);
        Send failing(SORVANI::CONNECTPRE_REQ, st(0), p.id);
        ASSERT_TRUE(r.sender.send(failing, r.control));
        ASSERT_TRUE(r.host.waitFailure());
        EXPECT_TRUE(log.has("setPrepareFormat1 error"));
    });
}

// The regular connect answers option 1 = 0. Both compact forms answer with the compact port in
// option 1, and every form answers with the stream port in option 0. msStatus -1 selects
// CONNECT_REQ, and 0 and 2 select the two compact forms.
TEST(SinkTest, ConnectAcceptsAndAnswersWithItsPorts) {
    struct Case {
        const char* name;
        int msStatus;
    } cases[] = {{"regular", -1}, {"compact, trailing form", 0}, {"compact, leading form", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&c] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            Receive reg;
            // The first registration is taken off the responder's queue here, so the loop at the
            // end only looks at later ones.
            ASSERT_TRUE(r.responder.await(SORVANI::PORT_REGIST, reg));
            Receive rx;
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, c.msStatus, "Host A"));
            EXPECT_EQ(rx.getStatus(), 0x03);
            EXPECT_EQ(rx.getOption0(), r.streamPort);
            if (c.msStatus < 0) {
                EXPECT_EQ(rx.getOption1(), 0);
            } else {
                EXPECT_NE(rx.getOption1(), 0);
                EXPECT_EQ(rx.getOption1(), r.sink.getCompactPort());
            }
            EXPECT_EQ(rx.getOption2(), 0);
            EXPECT_EQ(rx.getOption3(), 0);
            // Connection state 2 and bit 1 (value 2) of the status word both mark a connected
            // sender.
            EXPECT_EQ(r.sink.getConnectionState(), 2);
            EXPECT_EQ(r.sink.getStatus() & 2, 2);
            EXPECT_EQ(r.sink.getWireFormat().id, PCM_44K_32);
            EXPECT_EQ(r.sink.lastChanged.load(), PCM_44K_32);
            EXPECT_EQ(r.sink.lastName(), "Host A");
            EXPECT_TRUE(log.has("do connect"));
            // "Connect" follows the answer; the next exchange comes after it.
            Send latency(SORVANI::LATENCY_REQ, st(0));
            // The latency round trip gives the sink its next turn, after which the "Connect" log
            // line is expected.
            ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));
            EXPECT_TRUE(log.has("Connect"));
            // A connection registers again at once, now with bit 1.
            bool connected = false;
            // Keeps reading registrations until one has bit 1 of its status set; if await fails,
            // the loop ends with connected still false.
            while (!connected && r.responder.await(SORVANI::PORT_REGIST, reg)) {
                connected = (reg.getStatus() & 2) != 0;
            }
            EXPECT_TRUE(connected);
        });
    }
}

// Each refusal still gets an answer, with bits 0 and 1 clear. It logs its own reason, leaves the
// connection state at 0, never reaches the subclass's connect, and does not count as a
// control-loop failure.
TEST(SinkTest, ConnectRefusals) {
    struct Case {
        const char* name;
        // Runs on the fresh sink after open and before the connect, to set which of the subclass's
        // answers fails.
        std::function<void(TestSink&)> arrange;
        uint64_t format;
        const char* logLine;
    } cases[] = {
        {"invalid format", [](TestSink&) {},
         SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::DSD_LSB, "format invalid connect"},
        {"format not offered", [](TestSink& s) { s.checkOk = false; }, PCM_44K_32,
         "format noconfirm connect 1"},
        {"format outside the offered set", [](TestSink& s) { s.supported = PCM_48K_16; },
         PCM_44K_32, "format noconfirm connect 2"},
        {"output switched to another format", [](TestSink& s) { s.changeTo = PCM_48K_16; },
         PCM_44K_32, "format noconfirm connect 3"},
        // Preparations are shared by the whole process: a format no other case uses.
        {"preparation adjusted", [](TestSink& s) { s.prepareLatency = 5; },
         SORVANI::CHANNEL_1 | SORVANI::PCM_24 | SORVANI::RATE_48000 | SORVANI::MULTI_2,
         "format noconfirm connect 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c is captured by reference; the table outlives every call of inNamespace in this loop.
        inNamespace([&c] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            // Announced and connected without CONNECTPRE_REQ, so preparation comes in too.
            c.arrange(r.sink);
            Receive rx;
            // connectOnly is given the format from the table; the log line it should produce names
            // the step that refused it.
            ASSERT_TRUE(r.connectOnly(r.sender, c.format, rx));
            EXPECT_EQ(rx.getStatus() & 1, 0);
            EXPECT_EQ(rx.getStatus() & 2, 0);
            EXPECT_TRUE(log.has(c.logLine)) << c.logLine;
            EXPECT_EQ(r.sink.getConnectionState(), 0);
            EXPECT_EQ(r.sink.connects.load(), 0);
            EXPECT_EQ(r.host.failures(), 0);
        });
    }
}

// Unlike the refusals, these failures send no CONNECT answer at all and end the control-loop pass
// with false. connects counts subclass connect calls, so only the refusing subclass is reached,
// once.
TEST(SinkTest, ConnectFailuresLeaveTheSenderUnanswered) {
    struct Case {
        const char* name;
        std::function<void(TestSink&)> arrange;
        const char* logLine;
        int connects;
        // Each case uses its own multiplier, so no case finds a preparation already made by
        // another one.
        SORVANI::FormatID format; // preparations are shared by the process: one format each
    } cases[] = {
        {"output cannot switch", [](TestSink& s) { s.changeOk = false; }, "setFormat error", 0,
         SORVANI::CHANNEL_2 | SORVANI::PCM_24 | SORVANI::RATE_44100 | SORVANI::MULTI_2},
        {"subclass refuses the sender", [](TestSink& s) { s.connectOk = false; }, "er1 coneSct", 1,
         SORVANI::CHANNEL_2 | SORVANI::PCM_24 | SORVANI::RATE_44100 | SORVANI::MULTI_4},
        {"preparation fails", [](TestSink& s) { s.prepareOk = false; }, "setPrepareFormat2 error",
         0, SORVANI::CHANNEL_2 | SORVANI::PCM_24 | SORVANI::RATE_44100 | SORVANI::MULTI_8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&c] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            c.arrange(r.sink);
            // Sent without a prior CONNECTPRE_REQ, so the connect itself has to prepare the
            // format.
            Send connect(SORVANI::CONNECT_REQ, st(0), c.format);
            ASSERT_TRUE(r.sender.send(connect, r.control));
            ASSERT_TRUE(r.host.waitFailure());
            EXPECT_TRUE(log.has(c.logLine)) << c.logLine;
            EXPECT_EQ(r.sink.connects.load(), c.connects);
            EXPECT_EQ(r.sink.getStatus() & 2, 0);
            // No connect answer: the next answer is the one to the next request.
            Send latency(SORVANI::LATENCY_REQ, st(0));
            Receive rx;
            ASSERT_TRUE(r.sender.send(latency, r.control));
            ASSERT_TRUE(r.sender.next(rx));
            EXPECT_EQ(rx.getMessage(), SORVANI::LATENCY_ANS);
        });
    }
}

// A peer that did not prepare the connection is refused. Once the preparing sender has connected,
// both CONNECT_REQ and MSCONNECT_REQ from another peer are refused, with bit 1 set to show that
// someone is connected. The subclass's connect is reached only once.
TEST(SinkTest, SecondSenderIsRefusedWhileOneIsConnected) {
    inNamespace([] {
        Rig r;
        ASSERT_TRUE(r.open());
        Peer second;
        ASSERT_TRUE(second.open());
        Receive rx;

        // A sender other than the one that prepared the connection is refused.
        Send pre(SORVANI::CONNECTPRE_REQ, st(0),
                 FormatPreConfigure(FormatConfigure{PCM_44K_32}, 20).id);
        ASSERT_TRUE(r.ask(pre, SORVANI::CONNECTPRE_ANS, rx));
        ASSERT_TRUE(r.connectOnly(second, PCM_44K_32, rx));
        // Bits 0 and 1 are both clear: the second peer is neither accepted nor told of any
        // connection.
        EXPECT_EQ(rx.getStatus() & 3, 0);

        ASSERT_TRUE(r.connectOnly(r.sender, PCM_44K_32, rx));
        EXPECT_EQ(rx.getStatus() & 3, 3);
        // ms = -1 sends CONNECT_REQ and 0 sends the compact MSCONNECT_REQ, the same selector
        // connect uses above.
        for (int ms : {-1, 0}) {
            SCOPED_TRACE(ms < 0 ? "CONNECT_REQ" : "MSCONNECT_REQ");
            ASSERT_TRUE(r.connectOnly(second, PCM_44K_32, rx, ms));
            EXPECT_EQ(rx.getStatus() & 1, 0) << "refused";
            EXPECT_EQ(rx.getStatus() & 2, 2) << "the status word says a sender is connected";
        }
        EXPECT_EQ(r.sink.connects.load(), 1);
        EXPECT_EQ(r.sink.getConnectionState(), 2);
    });
}

// stop(30, true) ends the stream, answers the sender with DSICONNECT_ANS and bars its address. The
// responder gets NOP_NOTIFY with options {1, 0, 30, 1} and a 24-byte payload: the sender's 16
// address bytes followed by 8 zeros. The bar holds until BREAK_REQ.
TEST(SinkTest, StopBarsTheSenderUntilBreak) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
        // One packet is streamed and waited for, so that stop finds a stream that is really
        // running.
        ASSERT_TRUE(r.sendPacket(r.sender, 0, {1, 2, 3, 4}));
        ASSERT_TRUE(r.sink.waitPackets(1));

        // stop runs on the host's control loop through onLoop; the 30 reappears as option 2 of the
        // notice.
        r.host.onLoop([&r] { r.sink.stop(30, true); });
        EXPECT_FALSE(r.sink.isStreaming());
        EXPECT_EQ(r.sink.disconnects.load(), 1);
        ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
        EXPECT_TRUE(log.has("DisConnect Pre local"));
        EXPECT_TRUE(log.has("DisConnect Request local"));
        ASSERT_TRUE(r.responder.await(SORVANI::NOP_NOTIFY, rx));
        // The status is compared with the notice's own status, so only the id and the options are
        // checked.
        expectAnswer(rx, SORVANI::NOP_NOTIFY, rx.getStatus(), {1, 0, 30, 1});
        ASSERT_EQ(rx.size_data(), 24);
        // The expected payload is the sender's 16-byte address padded with zeros to 24 bytes.
        EXPECT_EQ(payloadOf(rx), [&] {
            std::vector<uint8_t> v(r.sender.local().addr, r.sender.local().addr + 16);
            v.resize(24, 0);
            return v;
        }());

        // Every request of the barred sender is echoed with status 0.
        const SORVANI::MessageID requests[] = {SORVANI::FORMAT_REQ, SORVANI::LATENCY_REQ,
                                               SORVANI::CONNECTPRE_REQ, SORVANI::CONNECT_REQ,
                                               SORVANI::DATASIZE_REQ};
        // A barred sender's request comes back under its own id with status 0, whatever its kind.
        for (SORVANI::MessageID id : requests) {
            SCOPED_TRACE(id);
            Send req(id, st(0), PCM_44K_32);
            ASSERT_TRUE(r.ask(req, id, rx));
            EXPECT_EQ(rx.getStatus(), 0);
        }
        // The bar is kept per address, whatever the port.
        Peer samePlace;
        ASSERT_TRUE(samePlace.open());
        Send latency(SORVANI::LATENCY_REQ, st(0));
        ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_REQ, rx, &samePlace));

        // BREAK_REQ lifts the bar and answers with the current status word plus bit 0. After that,
        // latency is answered normally and the sender can connect again.
        Send lift(SORVANI::BREAK_REQ, st(0));
        ASSERT_TRUE(r.ask(lift, SORVANI::BREAK_ANS, rx));
        EXPECT_EQ(rx.getStatus(), r.sink.getStatus() | 1);
        EXPECT_TRUE(log.has("Nop BREAK Sink"));
        ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
        EXPECT_EQ(rx.getStatus() & 3, 3) << "connects again after the bar was lifted";
    });
}

// nop(who, 1, false) bars the sender for one second. After 1100 ms the entry has expired, so the
// next request is answered normally and "Nop remove si " is logged. nop with true then clears
// every bar at once and notifies the responder with an empty payload and option 3 = 1.
TEST(SinkTest, BarExpiresAndClears) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        const IPAddress who = r.sender.local();
        r.host.onLoop([&] { r.sink.nop(who, 1, false); });
        EXPECT_TRUE(log.has("Nop SI add:", false));
        Send latency(SORVANI::LATENCY_REQ, st(0));
        Receive rx;
        // While barred, the latency request is echoed under LATENCY_REQ with status 0.
        ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_REQ, rx));
        EXPECT_EQ(rx.getStatus(), 0);
        // After its second, the entry goes with "Nop remove si ".
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));
        EXPECT_TRUE(log.has("Nop remove si ", false));

        r.host.onLoop([&] { r.sink.nop(who, 30, false); });
        // With the flag true, the whole list is cleared; the empty address and zero seconds passed
        // here are what the test gives for that call.
        r.host.onLoop([&] { r.sink.nop(IPAddress(), 0, true); });
        EXPECT_TRUE(log.has("Nop SI clear:"));
        ASSERT_TRUE(r.responder.await(SORVANI::NOP_NOTIFY, rx));
        EXPECT_EQ(rx.size_data(), 0);
        EXPECT_EQ(rx.getOption3(), 1);
        ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));
    });
}

// Five user units plus the three synchro units give eight. Each one can be described, read, set or
// reset to its default, or have its text asked for. The end of a batch (unit 0) goes to the
// subclass's finale, and a finale that asks for a restart ends the control-loop pass with false.
TEST(SinkTest, SettingsExchange) {
    inNamespace([] {
        Sink::Setting s = defaultSetting();
        s.synchro = true;
        s.synchroName = "old";
        s.synchroTotal = 4;
        s.synchroNode = 0x00030000;
        Sink::Setting::_Config::_Unit number;
        number.type = 1;
        number.name = "Gain";
        number.minimum = 0;
        number.maximum = 12;
        number.defaultValue = 6;
        Sink::Setting::_Config::_Unit toggle;
        toggle.type = 3;
        toggle.name = "Mute";
        toggle.defaultValue = 0;
        Sink::Setting::_Config::_Unit text;
        text.type = 4;
        text.name = "Label";
        text.defaultText = "Room";
        Sink::Setting::_Config::_Unit choice;
        choice.type = 5;
        choice.name = "Filter";
        choice.defaultValue = 1;
        choice.choices = {"sharp", "slow", "none"};
        Sink::Setting::_Config::_Unit fixed;
        fixed.type = 6;
        fixed.name = "Output";
        fixed.choices = {"line"};
        s.units = {number, toggle, text, choice, fixed};
        Rig r(s);
        ASSERT_TRUE(r.open());
        Receive rx;

        // Option 0 = 0 asks for the count: eight units, with option 1 (9) echoed back.
        Send count(SORVANI::SINKSETTING_REQ, st(0), 0, 9, 0, 0);
        ASSERT_TRUE(r.ask(count, SORVANI::SINKSETTING_ANS, rx));
        expectAnswer(rx, SORVANI::SINKSETTING_ANS, 1, {8, 9, 0, 0});

        struct Describe {
            uint16_t n;
            uint16_t status;
            Options o;
            const char* name;
        } describe[] = {
            {1, 1, {1, 1, 0, 12}, "Gain"},
            {2, 1, {2, 3, 0, 1}, "Mute"},
            {3, 1, {3, 4, 0, 0}, "Label"},
            {4, 1, {4, 5, 0, 2}, "Filter"},
            {5, 1, {5, 6, 0, 0}, "Output"},
            {6, 1, {6, 1, 2, 16}, "SynchroTotal"},
            {7, 1, {7, 7, 1, 0xFFFE}, "SynchroSelf"},
            {8, 1, {8, 4, 0, 0}, "SynchroName"},
            {9, 0, {9, 5, 0, 0}, ""},
        };
        // Each unit is described as {n, type, minimum, maximum} with its name as text, for example
        // Filter {4, 5, 0, 2}, where 2 is the last of its three choice indexes. Unit 9 lies beyond
        // the eight, so it gets status 0 and echoes the asked 5.
        for (const Describe& d : describe) {
            SCOPED_TRACE(d.n);
            Send req(SORVANI::SINKSETTING_REQ, st(0), d.n, 5, 0, 0);
            ASSERT_TRUE(r.ask(req, SORVANI::SINKSETTING_ANS, rx));
            expectAnswer(rx, SORVANI::SINKSETTING_ANS, d.status, d.o);
            EXPECT_EQ(payloadText(rx), d.name);
        }

        struct Set {
            const char* name;
            uint16_t n, op, value;
            std::string text;
            uint16_t status;
            uint16_t current;
            uint16_t defaultValue;
            std::string answerText;
            std::string call; // the subclass's last ConfigSet call, "" for none
        } sets[] = {
            {"read a number", 1, 0, 0, "", 1, 6, 6, "", ""},
            {"set a number", 1, 1, 9, "", 1, 9, 6, "", "set 0  9"},
            {"number back to default", 1, 2, 0, "", 1, 6, 6, "", "set 0  6 reset"},
            {"switch on", 2, 1, 1, "", 1, 1, 0, "disable", "set 1 enable 1"},
            {"switch text", 2, 3, 0, "", 1, 0, 0, "disable", ""},
            {"set a text", 3, 1, 0, "Hall", 1, 0, 0, "Hall", "set 2 Hall 0"},
            {"text back to default", 3, 2, 0, "", 1, 0, 0, "Room", "set 2 Room 0 reset"},
            {"pick a choice", 4, 1, 2, "", 1, 2, 1, "none", "set 3 none 2"},
            {"choice out of range", 4, 1, 7, "", 1, 1, 1, "unknown", "set 3 unknown 7"},
            {"choice text", 4, 3, 0, "", 1, 0, 0, "sharp", ""},
            {"choice text out of range", 4, 3, 5, "", 1, 0, 0, "unknown", ""},
            {"read-only choice", 5, 1, 0, "", 0, 0, 0, "line", ""},
            {"group total", 6, 1, 5, "", 1, 5, 2, "", ""},
            {"group total back to default", 6, 2, 0, "", 1, 2, 2, "", ""},
            {"own position", 7, 1, 9, "", 1, 9, 1, "", ""},
            {"group name", 8, 1, 0, "Studio", 1, 0, 0, "Studio", ""},
            {"beyond the units", 9, 1, 0, "", 0, 0, 0, "", ""},
        };
        // op 0 reads, 1 sets, 2 resets to the default, and 3 asks for the text of a value. The
        // subclass is called with the 0-based index, the text and the value, and " reset" is added
        // for op 2. For example, setting unit 1 to 9 gives "set 0  9", with two spaces because the
        // text is empty.
        for (const Set& c : sets) {
            SCOPED_TRACE(c.name);
            SendBuffer req(SORVANI::SINKSETTING_SET, st(0), c.n, c.op, c.value, 0);
            ASSERT_TRUE(req.set_str(c.text));
            // Only the calls added during this exchange are searched, so a step that calls nothing
            // leaves lastSet empty.
            const size_t callsBefore = r.sink.configCalls().size();
            ASSERT_TRUE(r.ask(req, SORVANI::SINKSETTING_SETANS, rx));
            EXPECT_EQ(rx.getStatus(), c.status);
            EXPECT_EQ(rx.getOption0(), c.n);
            // Options 1 and 3 (current value and default) are checked only for the eight units and
            // only when op is not 3; text queries and unit 9 are checked on status and text alone.
            if (c.n <= 8 && c.op != 3) {
                EXPECT_EQ(rx.getOption1(), c.current);
                EXPECT_EQ(rx.getOption3(), c.defaultValue);
            }
            EXPECT_EQ(payloadText(rx), c.answerText);
            std::string lastSet;
            const std::vector<std::string> calls = r.sink.configCalls();
            for (size_t i = callsBefore; i < calls.size(); ++i) {
                // rfind with position 0 matches only at the start, so this keeps calls that begin
                // with "set" and skips finale calls.
                if (calls[i].rfind("set", 0) == 0) {
                    lastSet = calls[i];
                }
            }
            EXPECT_EQ(lastSet, c.call);
        }

        // The group answers follow the edited units; the name's check value is its CRC.
        Send node(SORVANI::SYNCHRONODE_REQ, st(0));
        ASSERT_TRUE(r.ask(node, SORVANI::SYNCHRONODE_ANS, rx));
        NUVEL::CRC16 crc;
        crc.update(NUVEL::BufferCS_const(std::string("Studio")));
        // The answer reflects the edits above: the total back at its default of 2, the own
        // position set to 9, and the name "Studio", whose CRC is the check value.
        expectAnswer(rx, SORVANI::SYNCHRONODE_ANS, 1, {3, crc.get(), 2, 9});
        EXPECT_EQ(payloadText(rx), "Studio");

        // The end of a batch goes to the subclass; a restart makes the control loop say so.
        struct Finale {
            const char* name;
            uint16_t op;
            bool ok, restart;
            uint16_t status;
            const char* call;
        } finales[] = {{"apply", 1, true, false, 1, "finale apply"},
                       {"cancel, refused", 2, false, false, 0, "finale cancel"},
                       {"apply with restart", 1, true, true, 1, "finale apply"}};
        // Unit 0 with op 1 or 2 ends the batch. finaleOk decides the status, and finaleRestart
        // makes the control loop's pass return false.
        for (const Finale& f : finales) {
            SCOPED_TRACE(f.name);
            r.sink.finaleOk = f.ok;
            r.sink.finaleRestart = f.restart;
            Send end(SORVANI::SINKSETTING_SET, st(0), 0, f.op, 0, 0);
            ASSERT_TRUE(r.ask(end, SORVANI::SINKSETTING_SETANS, rx));
            EXPECT_EQ(rx.getStatus(), f.status);
            EXPECT_EQ(r.sink.configCalls().back(), f.call);
        }
        // Only the restarting finale fails a pass, so exactly one failure is counted over the
        // whole test.
        EXPECT_TRUE(r.host.waitFailure()) << "a restart ends the control loop's pass with false";
        EXPECT_EQ(r.host.failures(), 1);
    });
}

// Option 0 picks the icon (1-based). Option 1 = 0 asks for the size {index, width, height, kind};
// otherwise options 1 and 2 are the 1-based column and row and option 3 is the pixel count, with 0
// meaning the rest of the row. Pixels are row-major, and in each pixel case the answer's option 3
// is one more than the pixels sent, e.g. 48 gives 49 and 44 gives 45.
TEST(SinkTest, IconQuery) {
    inNamespace([] {
        Sink::Setting s = defaultSetting();
        SORVANI::Icon wide; // 48 x 2, 4-byte pixels
        wide.width = 48;
        // Byte b of pixel i is i*4+b, so the whole picture is one counting byte sequence, and a
        // first byte shows where the returned data starts.
        for (int i = 0; i < 96; ++i) {
            SORVANI::Icon::Pixel p;
            for (int b = 0; b < 4; ++b) {
                p.bytes[b] = static_cast<uint8_t>(i * 4 + b);
            }
            wide.pixels.push_back(p);
        }
        SORVANI::Icon bytes; // 1200 x 1, one byte per pixel
        bytes.width = 1200;
        bytes.bytePixels = true;
        for (int i = 0; i < 1200; ++i) {
            SORVANI::Icon::Pixel p;
            p.bytes[3] = static_cast<uint8_t>(i);
            bytes.pixels.push_back(p);
        }
        // Five pixels cannot fill whole rows of width 2, which makes this icon unusable.
        SORVANI::Icon broken; // 5 pixels, width 2
        broken.width = 2;
        broken.pixels.resize(5);
        s.icons = {wide, bytes, broken, SORVANI::Icon{}};
        Rig r(s);
        ASSERT_TRUE(r.open());

        struct Case {
            const char* name;
            Options asked;
            uint16_t status;
            Options expected;
            size_t payloadBytes;
            int firstByte;
        } cases[] = {
            {"size query", {1, 0, 0, 0}, 1, {1, 48, 2, 1}, 0, -1},
            {"byte icon size", {2, 0, 0, 0}, 1, {2, 1200, 1, 2}, 0, -1},
            {"size query with a mode", {1, 0, 0, 5}, 1, {1, 48, 2, 0}, 0, -1},
            {"first row", {1, 1, 1, 0}, 1, {1, 1, 1, 49}, 192, 0},
            {"second row from column 5", {1, 5, 2, 0}, 1, {1, 5, 2, 45}, 176, (48 + 4) * 4},
            {"counted pixels over a row end", {1, 47, 1, 5}, 1, {1, 47, 1, 5}, 16, 46 * 4},
            {"count clamped to the picture", {1, 47, 2, 100}, 1, {1, 47, 2, 3}, 8, 94 * 4},
            {"byte pixels limited to 1000", {2, 1, 1, 0}, 1, {2, 1, 1, 1001}, 1000, 0},
            {"outside the picture", {1, 49, 1, 0}, 1, {1, 49, 1, 0}, 0, -1},
            {"unusable icon", {3, 1, 1, 0}, 0, {3, 1, 1, 0}, 0, -1},
            {"empty icon", {4, 0, 0, 0}, 0, {4, 0, 0, 0}, 0, -1},
            {"no such icon", {5, 0, 0, 0}, 0, {5, 0, 0, 0}, 0, -1},
        };
        // Worked sizes: a full first row is 48 × 4 = 192 bytes. Row 2 from column 5 is 44 × 4 =
        // 176 bytes starting at pixel 52. From row 2, column 47, only pixels 94 and 95 remain,
        // giving 8 bytes. The one-byte icon is cut to 1000 bytes.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Send req(SORVANI::SINKQUERY_REQ, st(0), c.asked.o0, c.asked.o1, c.asked.o2, c.asked.o3);
            Receive rx;
            ASSERT_TRUE(r.ask(req, SORVANI::SINKQUERY_ANS, rx));
            expectAnswer(rx, SORVANI::SINKQUERY_ANS, c.status, c.expected);
            EXPECT_EQ(rx.size_data(), c.payloadBytes);
            if (c.firstByte >= 0 && rx.size_data() > 0) {
                // The pixel bytes were stored as uint8_t, so the expected first byte wraps modulo
                // 256.
                EXPECT_EQ(rx.get_data()[0], c.firstByte % 256);
            }
        }
    });
}

// SYNCHRO_NOTIFY holds 26-byte records: an offset (8 bytes, little-endian), a 16-byte address and
// two spare bytes. It is taken only from the loopback sender; here that sender is r.sender, since
// a stranger's notice is ignored. YouToMy subtracts the stored offset for the sender's address,
// returns 0 for an unknown address, and returns 1 for an exact zero result, so 0 always means
// unknown.
TEST(SinkTest, ClockOffsetsComeOnlyFromLoopback) {
    inNamespace(
        [] {
            Rig r;
            ASSERT_TRUE(r.open());
            const IPAddress remote = address("fd00::77");
            const IPAddress other = address("fd00::78");
            // Two records: fd00::77 is 1000 ps ahead, fd00::78 exactly 0x5000 ahead.
            auto record = [](const IPAddress& a, uint64_t offset) {
                std::vector<uint8_t> v(26, 0);
                SORVANI::storeLE64(v.data(), offset);
                std::memcpy(v.data() + 8, a.addr, 16);
                return v;
            };
            std::vector<uint8_t> payload = record(remote, 1000);
            const std::vector<uint8_t> second = record(other, 0x5000);
            payload.insert(payload.end(), second.begin(), second.end());
            // Ten bytes are fewer than one 26-byte record, so they are not read as a third record.
            payload.resize(payload.size() + 10, 0xEE); // a partial record is ignored

            Peer stranger;
            ASSERT_TRUE(stranger.open("fd00::5"));
            SendBuffer fake(SORVANI::SYNCHRO_NOTIFY, st(0));
            ASSERT_TRUE(fake.resize(26));
            const std::vector<uint8_t> wrong = record(remote, 77);
            std::copy(wrong.begin(), wrong.end(), fake.get_data());
            ASSERT_TRUE(stranger.send(fake, r.control));
            Send latency(SORVANI::LATENCY_REQ, st(0));
            Receive rx;
            // The latency round trip gives the sink a turn to handle the stranger's notice before
            // the offset is looked up.
            ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));
            EXPECT_EQ(r.sink.YouToMy(remote, Clock(5000)).get(), 0u) << "not from ::1";

            SendBuffer notify(SORVANI::SYNCHRO_NOTIFY, st(0));
            ASSERT_TRUE(notify.resize(static_cast<uint16_t>(payload.size())));
            std::copy(payload.begin(), payload.end(), notify.get_data());
            ASSERT_TRUE(r.sender.send(notify, r.control));
            ASSERT_TRUE(r.ask(latency, SORVANI::LATENCY_ANS, rx));

            struct Case {
                const char* name;
                IPAddress who;
                uint64_t t, expected;
            } cases[] = {
                {"offset subtracted", remote, 5000, 4000},
                {"port and interface ignored", address("fd00::77", 999), 1500, 500},
                {"zero becomes 1", other, 0x5000, 1},
                {"unknown sender", address("fd00::79"), 5000, 0},
            };
            // Worked examples: 5000 - 1000 = 4000; the same address with port 999 gives 1500 -
            // 1000 = 500; 0x5000 - 0x5000 = 0, which is reported as 1.
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(r.sink.YouToMy(c.who, Clock(c.t)).get(), c.expected);
            }

            // A compact connect carrying the sender's clock starts the stream at local time.
            Peer far;
            ASSERT_TRUE(far.open("fd00::77"));
            Send pre(SORVANI::CONNECTPRE_REQ, st(0),
                     FormatPreConfigure(FormatConfigure{PCM_44K_32}, 20).id);
            ASSERT_TRUE(far.ask(pre, SORVANI::CONNECTPRE_ANS, r.control, rx));
            SendBuffer ms(SORVANI::MSCONNECT_REQ, st(0), PCM_44K_32);
            // The 8-byte payload carries the sender's clock, little-endian.
            ASSERT_TRUE(ms.resize(8));
            SORVANI::storeLE64(ms.get_data(), 123456789);
            ASSERT_TRUE(far.ask(ms, SORVANI::MSCONNECT_ANS, r.control, rx));
            EXPECT_EQ(rx.getStatus() & 3, 3);
            // Polls up to 500 times at 2 ms, about one second, for the stream thread to start.
            for (int i = 0; i < 500 && r.sink.starts.load() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_EQ(r.sink.starts.load(), 1);
            // 123456789 - 1000: the sender's clock less its known offset.
            EXPECT_EQ(r.sink.lastStart.load(), 123456789u - 1000u);

            // The next connection, without a clock, starts with none: the start time is in
            // place before the stream thread sees the connection.
            Send bye(SORVANI::DSICONNECT_REQ, st(0));
            // The disconnect goes to the stream port. waitIdle lets it settle before a connection
            // without a clock is made.
            ASSERT_TRUE(far.send(bye, r.stream));
            ASSERT_TRUE(far.await(SORVANI::DSICONNECT_ANS, rx));
            ASSERT_TRUE(r.sink.waitIdle());
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
            for (int i = 0; i < 500 && r.sink.starts.load() < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_EQ(r.sink.starts.load(), 2);
            EXPECT_EQ(r.sink.lastStart.load(), 0u);
        },
        {"ip -6 addr add fd00::5/128 dev lo nodad", "ip -6 addr add fd00::77/128 dev lo nodad"});
}

// When opening the compact socket fails, MSCONNECT_REQ gets no answer and the control-loop pass
// fails. No sender is left connected, and the subclass's connect is never reached. With
// descriptors available again, the same sender connects in compact form.
TEST(SinkTest, CompactSocketThatCannotOpenLeavesNoSenderConnected) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        Send pre(SORVANI::CONNECTPRE_REQ, st(0),
                 FormatPreConfigure(FormatConfigure{PCM_44K_32}, 20).id);
        ASSERT_TRUE(r.ask(pre, SORVANI::CONNECTPRE_ANS, rx));
        // No descriptor can be had while the limit sits at the lowest free one.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // dup returns the lowest free descriptor; it is closed again at once, so its number is
        // free. If it is 7, then 0 to 6 are all in use, and a limit of 7 leaves no descriptor that
        // can still be opened.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        Send ms(SORVANI::MSCONNECT_REQ, st(0), PCM_44K_32);
        const bool sent = r.sender.send(ms, r.control);
        // waitFailure is called only if the send worked; either way, the limit is restored on the
        // next line before any ASSERT can leave the lambda with it still tight.
        const bool failed = sent && r.host.waitFailure();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(failed);
        EXPECT_TRUE(log.has("UDP ms open error:", false));
        EXPECT_EQ(r.sink.getStatus() & 2, 0);
        EXPECT_EQ(r.sink.getConnectionState(), 0);
        EXPECT_EQ(r.sink.connects.load(), 0);

        // With descriptors back, the same sender connects.
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, 0));
        EXPECT_EQ(rx.getStatus() & 3, 3);
        EXPECT_NE(rx.getOption1(), 0);
    });
}

} // namespace
