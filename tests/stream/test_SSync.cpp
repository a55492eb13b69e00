/*
 * Tests the SSync stream sender against a ScriptedReceiver. It covers format, latency, data-size
 * and parameter negotiation in setSink, and the DSD word conversion that setSinkConfigure chooses.
 * It also checks packet limits from setPackSize, the connect-prepare announcement, MTU probing,
 * the connect/close lifecycle and log output. Each case opens a sender through openSender and then
 * calls setSink (or inquirySupportFormat) before setSinkConfigure, and that before connectPrepare,
 * setConfigTransfer and connect. A local Peer with its own UDP thread drives Connection::sendAck
 * directly, and a network namespace keeps the debug-thread test's fixed port to itself.
 */
#include "stream/SSync.h"

#include "format/FormatPreConfigure.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "helpers/NetNamespace.h"
#include "stream/helpers/ScriptedReceiver.h"
#include "stream/helpers/SenderSetup.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace SORVANI;
using NUVEL::Clock;
using NUVEL::IPAddress;
using streamtest::Script;
using streamtest::ScriptedReceiver;

// A single concrete PCM source format. Every one of its bits lies inside PCM_MASK, so a receiver
// offering PCM_MASK accepts it.
constexpr FormatID PCM_FORMAT = CHANNEL_2 | PCM_16 | RATE_48000 | MULTI_1;
// The receiver's offered PCM capabilities as one OR of bits. PCM_32 is left out on purpose, so
// PcmIsTakenDirectly can show a format being refused.
constexpr FormatID PCM_MASK =
    CHANNEL_2 | PCM_16 | PCM_24 | RATE_44100 | RATE_48000 | MULTI_1 | MULTI_2;
constexpr FormatID DSD_RATE = RATE_44100 | MULTI_64; // 2,822,400 Hz
// Bits shared by every DSD case. The bit order (DSD_LSB or DSD_MSB) and the byte order (DSD_LITTLE
// or DSD_BIG) are added per case.
constexpr FormatID DSD_COMMON = CHANNEL_2 | DSD_1 | DSD_WORD32 | DSD_RATE;

// A receiver answering format requests with these masks (0: that group is not offered).
Script maskScript(FormatID pcm, FormatID lsb, FormatID msb) {
    Script s;
    // The summary answers format request 0. Its group bits decide which of the group entries below
    // exist, so a group passed as 0 gets no answer at all.
    const FormatID summary = pcm | lsb | msb;
    s.formats[0] = summary;
    if ((summary & MASK_PCM) != 0) {
        // The PCM entry is keyed by whichever MASK_PCM bits the summary carries, not by one fixed
        // key.
        s.formats[summary & MASK_PCM] = pcm;
    }
    // The DSD entries are keyed by their own order bit, so an lsb or msb mask must contain DSD_LSB
    // or DSD_MSB itself to be answered.
    if ((summary & DSD_LSB) != 0) {
        s.formats[DSD_LSB] = lsb;
    }
    if ((summary & DSD_MSB) != 0) {
        s.formats[DSD_MSB] = msb;
    }
    return s;
}

// Opens with a 10 ms clock, the name "TestSender" and SORVANI_TAG; ConnectPrepareAnnounces checks
// the name and tag on the receiver side. The mode defaults to 0, cast to THRED_MODE.
bool openSender(SSync& s, unsigned mode = 0) {
    return s.open(static_cast<SSync::THRED_MODE>(mode), Clock::fromMilli(10), 0, "TestSender",
                  SSync::SORVANI_TAG, -1, -1, 0);
}

// A fixed-mode profile of one packet per 5 ms cycle, capped at 960 bytes. It is used where
// setConfigTransfer must succeed before connect.
Profile smallProfile() {
    Profile p;
    p.cycle = Clock::fromMilli(5);
    p.packets = 1;
    p.frames = 240u << 14;
    p.maxBytes = 960;
    p.mode = Profile::MODE_FIX;
    return p;
}

TEST(SSyncTest, SilentReceiverFailsSetSinkAfterThreeFormatRequests) {
    ScriptedReceiver receiver(Script{}); // no format answers at all
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    // Format negotiation comes before the latency request: with no format answer setSink gives up
    // after three tries, and the latency request is never sent.
    EXPECT_FALSE(sender.setSink(receiver.controlAddress(), Clock(0), false));
    EXPECT_EQ(receiver.countRequests(FORMAT_REQ), 3u);
    EXPECT_EQ(receiver.countRequests(LATENCY_REQ), 0u);
}

TEST(SSyncTest, SetSinkLearnsLatencyAndPacketLimits) {
    struct Case {
        const char* name;
        std::function<void(Script&)> adjust;
        Clock wanted;
        bool ok;
        Clock latency;
        unsigned short payload;
        unsigned short packets;
    };
    // A fresh sender holds 1432 bytes and 10 packets. The default script answers mtu 1500 and
    // 65535 per cycle, which the log test shows, and that lifts the count to 0xFFFF. Failing cases
    // and cases with no usable data-size answer therefore expect 1432 and 10.
    const Case cases[] = {
        {"only ask: granted 20 and hardware 5 make 2.5 ms", [](Script&) {}, Clock(0), true,
         Clock::fromMicro(2500), 1432, 0xFFFF},
        {"wanted 3 ms is granted", [](Script&) {}, Clock::fromMilli(3), true,
         Clock::fromMicro(3500), 1432, 0xFFFF},
        {"cycle limit in bytes",
         [](Script& s) {
             s.dataSize = std::array<uint16_t, 2>{1500, 15000};
         },
         Clock(0), true, Clock::fromMicro(2500), 1432, 10},
        {"jumbo MTU",
         [](Script& s) {
             s.dataSize = std::array<uint16_t, 2>{9000, 0xFFFF};
         },
         Clock(0), true, Clock::fromMicro(2500), 8936, 0xFFFF},
        {"no data size answer keeps the defaults", [](Script& s) { s.dataSize.reset(); }, Clock(0),
         true, Clock::fromMicro(2500), 1432, 10},
        {"an MTU of 0 keeps the defaults",
         [](Script& s) {
             s.dataSize = std::array<uint16_t, 2>{0, 15000};
         },
         Clock(0), true, Clock::fromMicro(2500), 1432, 10},
        {"no latency answer fails", [](Script& s) { s.latencyHw.reset(); }, Clock(0), false,
         Clock(0), 1432, 10},
        {"a summary of 0 fails", [](Script& s) { s.formats[0] = 0; }, Clock(0), false, Clock(0),
         1432, 10},
        {"no parameter answer still negotiates", [](Script& s) { s.parameter.reset(); }, Clock(0),
         true, Clock::fromMicro(2500), 1432, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = maskScript(PCM_MASK, 0, 0);
        // adjust runs before the receiver is built, so each case's edits shape what the receiver
        // answers.
        c.adjust(script);
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(receiver.start());
        SSync sender;
        ASSERT_TRUE(openSender(sender));
        EXPECT_EQ(sender.setSink(receiver.controlAddress(), c.wanted, false), c.ok);
        if (c.ok) {
            // Compared through get(), the raw Clock value, so gtest can print both sides on
            // mismatch.
            EXPECT_EQ(sender.getLatency().get(), c.latency.get());
            EXPECT_EQ(sender.getSupportPCM().id, PCM_MASK);
            EXPECT_EQ(sender.getSupportDSDlsb().id, 0u);
        }
        // Checked whether or not setSink succeeded, so a failed negotiation must leave the packet
        // limits as the answers so far made them.
        EXPECT_EQ(sender.getMaxPacketSize(), c.payload);
        EXPECT_EQ(sender.getMaxPacketCount(), c.packets);
    }
}

TEST(SSyncTest, BreakFirstGoesOnAfterTheEcho) {
    ScriptedReceiver receiver(maskScript(PCM_MASK, 0, 0));
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    // With the third argument true, a single BREAK_REQ goes out before the first FORMAT_REQ, and
    // negotiation goes on once it is echoed.
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock(0), true));
    const std::vector<uint16_t> requests = receiver.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], BREAK_REQ);
    EXPECT_EQ(requests[1], FORMAT_REQ);
    EXPECT_EQ(receiver.countRequests(BREAK_REQ), 1u);
}

TEST(SSyncTest, ParametersReachTheProfileMaker) {
    Script script = maskScript(PCM_MASK, DSD_COMMON | DSD_LSB | DSD_LITTLE, 0);
    // The three parameter values come back from the profile maker as getMin, getMax and getProf,
    // in that order.
    script.parameter = std::array<uint16_t, 3>{120, 3000, 0x0A};
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock(0), false));
    const ProfileMaker maker = sender.getProfileMaker();
    EXPECT_EQ(maker.getMin(), 120);
    EXPECT_EQ(maker.getMax(), 3000);
    EXPECT_EQ(maker.getProf(), 0x0A);
    // PCM's smallest multiplier (1) is below 8 and not kept; DSD's 64 gives 8.
    EXPECT_EQ(maker.getBaseMin(), 8u);
    EXPECT_EQ(sender.getNoneBaseMin(), 8u);
    // PCM: 24 bits x 2 channels = 6 bytes; DSD: 1 bit x 2 channels = 0 bytes.
    EXPECT_EQ(maker.getFrameMax(), 6u);
    EXPECT_EQ(sender.getFrameMax(), 6u);
    // Same 1432-byte payload that the 1500 MTU of the default data-size answer gives in
    // setPackSize.
    EXPECT_EQ(maker.getPackDataSize(), 1432);
    EXPECT_EQ(maker.getLimitCycle().get(), Clock::fromMicro(400).get());
}

TEST(SSyncTest, DsdConversionFollowsTheTable) {
    constexpr FormatID LSB_LITTLE = DSD_COMMON | DSD_LSB | DSD_LITTLE;
    constexpr FormatID LSB_BIG = DSD_COMMON | DSD_LSB | DSD_BIG;
    constexpr FormatID MSB_LITTLE = DSD_COMMON | DSD_MSB | DSD_LITTLE;
    constexpr FormatID MSB_BIG = DSD_COMMON | DSD_MSB | DSD_BIG;
    constexpr FormatID LSB_BOTH = LSB_LITTLE | DSD_BIG;
    constexpr FormatID MSB_BOTH = MSB_LITTLE | DSD_BIG;
    struct Case {
        const char* name;
        FormatID source;
        FormatID lsbMask;
        FormatID msbMask;
        bool ok;
        FormatID wire;
        SSync::CopyFunction copy;
    };
    // The table's pattern: same bit order with the other byte order uses ByteSwap32, the other bit
    // order with the same byte order uses BitSwap32, both different uses BitByteSwap32, and an
    // exact match uses memcpySyncOrg. The source's own bit-order group is chosen first when both
    // groups fit. The last four cases fail on word size, a missing 32-bit flag, rate or format
    // family.
    const Case cases[] = {
        {"LSB little -> LSB big", LSB_LITTLE, LSB_BIG, 0, true, LSB_BIG,
         SSync::memcpySyncByteSwap32},
        {"LSB big -> LSB little", LSB_BIG, LSB_LITTLE, 0, true, LSB_LITTLE,
         SSync::memcpySyncByteSwap32},
        {"LSB little -> MSB big", LSB_LITTLE, 0, MSB_BIG, true, MSB_BIG,
         SSync::memcpySyncBitByteSwap32},
        {"LSB little -> MSB big when both orders are taken", LSB_LITTLE, 0, MSB_BOTH, true, MSB_BIG,
         SSync::memcpySyncBitByteSwap32},
        {"LSB little -> MSB little", LSB_LITTLE, 0, MSB_LITTLE, true, MSB_LITTLE,
         SSync::memcpySyncBitSwap32},
        {"LSB big -> MSB little", LSB_BIG, 0, MSB_LITTLE, true, MSB_LITTLE,
         SSync::memcpySyncBitByteSwap32},
        {"LSB big -> MSB big", LSB_BIG, 0, MSB_BIG, true, MSB_BIG, SSync::memcpySyncBitSwap32},
        {"MSB little -> MSB big", MSB_LITTLE, 0, MSB_BIG, true, MSB_BIG,
         SSync::memcpySyncByteSwap32},
        {"MSB big -> MSB little", MSB_BIG, 0, MSB_LITTLE, true, MSB_LITTLE,
         SSync::memcpySyncByteSwap32},
        {"MSB little -> LSB big", MSB_LITTLE, LSB_BIG, 0, true, LSB_BIG,
         SSync::memcpySyncBitByteSwap32},
        {"MSB little -> LSB little", MSB_LITTLE, LSB_LITTLE, 0, true, LSB_LITTLE,
         SSync::memcpySyncBitSwap32},
        {"MSB big -> LSB little", MSB_BIG, LSB_LITTLE, 0, true, LSB_LITTLE,
         SSync::memcpySyncBitByteSwap32},
        {"MSB big -> LSB big", MSB_BIG, LSB_BIG, 0, true, LSB_BIG, SSync::memcpySyncBitSwap32},
        {"own order first", LSB_LITTLE, LSB_BIG, MSB_BOTH, true, LSB_BIG,
         SSync::memcpySyncByteSwap32},
        {"taken as it is", LSB_LITTLE, LSB_BOTH, 0, true, LSB_LITTLE, SSync::memcpySyncOrg},
        {"16-bit LSB words are never converted", (LSB_LITTLE & ~DSD_WORD32) | 0x01000000, 0,
         MSB_BOTH, false, 0, nullptr},
        {"a mask without 32-bit words", LSB_LITTLE, 0, MSB_BOTH & ~DSD_WORD32, false, 0, nullptr},
        {"a rate the receiver lacks", (LSB_LITTLE & ~MULTI_64) | MULTI_128, 0, MSB_BOTH, false, 0,
         nullptr},
        {"PCM without a PCM mask", PCM_FORMAT, LSB_BOTH, 0, false, 0, nullptr},
    };
    // Eight bytes, or two 32-bit words, go through both the case's expected copy function and the
    // sender's memcpySync. Equal output shows the sender picked that conversion.
    const uint8_t word[8] = {0x01, 0x02, 0x04, 0x80, 0x12, 0x34, 0x56, 0x78};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReceiver receiver(maskScript(0, c.lsbMask, c.msbMask));
        ASSERT_TRUE(receiver.start());
        SSync sender;
        ASSERT_TRUE(openSender(sender));
        // Only the format masks are fetched here, with no latency or data-size exchange;
        // setSinkConfigure then chooses against those masks.
        ASSERT_TRUE(sender.inquirySupportFormat(receiver.controlAddress()));
        // ASSERT_EQ, so a wrong accept or refuse stops the case before the copy check uses a null
        // function.
        ASSERT_EQ(sender.setSinkConfigure(FormatConfigure{c.source}), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(sender.getSourceFormat().id, c.source);
        EXPECT_EQ(sender.getWireFormat().id, c.wire);
        uint8_t expected[8];
        uint8_t actual[8];
        // c.copy is null only in failing cases, and those have already continued above.
        c.copy(expected, word, sizeof word);
        sender.memcpySync(actual, word, sizeof word);
        EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)));
    }
}

TEST(SSyncTest, PcmIsTakenDirectly) {
    ScriptedReceiver receiver(maskScript(PCM_MASK, 0, 0));
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.inquirySupportFormat(receiver.controlAddress()));
    EXPECT_TRUE(sender.checkSinkSupport(FormatConfigure{PCM_FORMAT}));
    // Same as PCM_FORMAT but with PCM_32, a bit PCM_MASK lacks, so the receiver cannot take it.
    EXPECT_FALSE(
        sender.checkSinkSupport(FormatConfigure{CHANNEL_2 | PCM_32 | RATE_48000 | MULTI_1}));
    ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{PCM_FORMAT}));
    // PCM is not converted: the wire format equals the source format.
    EXPECT_EQ(sender.getWireFormat().id, PCM_FORMAT);
}

// setPackSize needs no receiver or open sockets, so each case uses a bare sender.
TEST(SSyncTest, SetPackSizeDerivesTheLimits) {
    struct Case {
        const char* name;
        unsigned short mtu;
        unsigned short perCycle;
        unsigned short payload;
        unsigned short packets;
    };
    // The expected payload is the MTU rounded down to a multiple of eight, less 64: 1500 and 1503
    // both become 1496 - 64 = 1432. The packet count is bytes per cycle divided by MTU: 15000 /
    // 1500 = 10 and 3006 / 1503 = 2. 0xFFFF stands for no limit, and an MTU of 0 yields 0 for
    // both.
    const Case cases[] = {
        {"no limit", 1500, 0xFFFF, 1432, 0xFFFF},
        {"ten packets", 1500, 15000, 1432, 10},
        {"MTU rounded down to eight", 1503, 3006, 1432, 2},
        {"an MTU of 0 divides nothing", 0, 15000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSync sender;
        sender.setPackSize(c.mtu, c.perCycle);
        EXPECT_EQ(sender.getMaxPacketSize(), c.payload);
        EXPECT_EQ(sender.getMaxPacketCount(), c.packets);
    }
}

TEST(SSyncTest, ConnectPrepareAnnouncesFormatLatencyNameAndTag) {
    Script script = maskScript(PCM_MASK, 0, 0);
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    // Asking for 3 ms here is what the 30 in the expected pre-option pairs with; the case with no
    // wanted latency is not checked.
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock::fromMilli(3), false));
    ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{PCM_FORMAT}));
    ASSERT_TRUE(sender.connectPrepare());
    EXPECT_EQ(receiver.connectPreOption(), FormatPreConfigure(FormatConfigure{PCM_FORMAT}, 30).id);
    EXPECT_EQ(receiver.senderName(), "TestSender");
    EXPECT_EQ(receiver.senderTag(), 0x00696E6176726F53ULL); // "Sorvani" and a zero byte
}

TEST(SSyncTest, BusyConnectPrepareSkipsTheName) {
    Script script = maskScript(PCM_MASK, 0, 0);
    // The receiver echoes the connect-prepare request back instead of answering it.
    script.echoConnectPre = true;
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock(0), false));
    ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{PCM_FORMAT}));
    // An echo still counts as success, but the name step after it is skipped.
    EXPECT_TRUE(sender.connectPrepare());
    EXPECT_EQ(receiver.countRequests(CONNECTNAME_SET), 0u);
}

TEST(SSyncTest, MtuTestAndActivityProbe) {
    struct Case {
        const char* name;
        bool answers;
        unsigned short asked;
        unsigned short confirmed;
    };
    // The second case shows a request below the header room being raised to 64, the same 64 taken
    // off the MTU in setPackSize. A silent receiver still makes mtuTest return true but sets size
    // to 0.
    const Case cases[] = {
        {"confirmed by its checksum", true, 1500, 1500},
        {"below the header room tests an empty payload", true, 10, 64},
        {"silent receiver", false, 1500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = maskScript(PCM_MASK, 0, 0);
        if (!c.answers) {
            // With no data-size or format answers, the receiver has nothing to answer the MTU test
            // with.
            script.dataSize.reset();
            script.formats.clear();
        }
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(receiver.start());
        SSync sender;
        ASSERT_TRUE(openSender(sender));
        unsigned short size = c.asked;
        // size is both input and output: the asked size goes in and the confirmed size comes out.
        EXPECT_TRUE(sender.mtuTest(receiver.controlAddress(), size));
        EXPECT_EQ(size, c.confirmed);
    }
}

TEST(SSyncTest, DisconnectWhileConnectingDoesNothingAndCloseEndsTheExchange) {
    Script script = maskScript(PCM_MASK, 0, 0);
    // With no connect answer the sender stays connecting, which lets the test observe state 1.
    script.connectStatus.reset(); // never answers the connect request
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(receiver.start());
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock(0), false));
    ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{PCM_FORMAT}));
    ASSERT_TRUE(sender.setConfigTransfer(smallProfile()));
    ASSERT_TRUE(sender.connect(-1));
    // The worker sends the connect request on its own thread, so the test polls for up to 20
    // seconds instead of checking at once.
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.countRequests(CONNECT_REQ) == 1; },
                                 std::chrono::seconds(20)));
    EXPECT_EQ(sender.getState(), 1);
    sender.disconnect(); // only acts on a connected stream
    EXPECT_EQ(sender.getState(), 1);
    // close() stops the worker out of its 10-second exchange before closing the sockets,
    // so the receiver never sees the second attempt.
    sender.close();
    EXPECT_EQ(sender.getState(), 0);
    EXPECT_EQ(receiver.countRequests(CONNECT_REQ), 1u);
    sender.close(); // twice is harmless
}

// No setSink or setSinkConfigure has run, so there is no wire format, and connect must refuse
// before any worker starts.
TEST(SSyncTest, ConnectRefusesAnInvalidWireFormat) {
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.setConfigTransfer(smallProfile()));
    EXPECT_FALSE(sender.connect(-1));
    EXPECT_EQ(sender.getState(), 0);
    // connectWait after a refused connect returns false at once instead of blocking.
    EXPECT_FALSE(sender.connectWait());
}

TEST(SSyncTest, LogLinesOfTheNegotiation) {
    ScriptedReceiver receiver(maskScript(PCM_MASK, DSD_COMMON | DSD_LSB | DSD_BIG, 0));
    ASSERT_TRUE(receiver.start());
    testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO); // no connect: no debug thread
    SSync sender;
    ASSERT_TRUE(openSender(sender));
    ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock::fromMilli(3), false));
    ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{DSD_COMMON | DSD_LSB | DSD_LITTLE}));
    // Log lines are matched as exact text, spelling included, so any change to the sender's log
    // wording shows up here.
    EXPECT_TRUE(log.has("LATENCY_REQ hw=500us request=3000us latency=3000us"));
    EXPECT_TRUE(log.has("DATASIZE_REQ mtu=1500 max=65535"));
    // The source is LSB little and the receiver offers only LSB big, so the byte swap is logged.
    EXPECT_TRUE(log.has("DSD COVERT LSB littele -> LSB Big"));
    EXPECT_FALSE(log.starting("sincSupportDSDlsb=").empty());
}

// A peer that answers each request through `reply` on its own socket.
class Peer {
public:
    using Reply = std::function<void(NUVEL::Socket& own, NUVEL::Socket& other,
                                     const NUVEL::IPAddress& to, const Receive& request)>;

    // Binds two UDPv6-only sockets on the same loopback address, each to port 0. Replies sent from
    // other_ come from a second port, which sendAck must reject. The thread starts even when a
    // bind failed; callers check ok() before use.
    explicit Peer(Reply reply) : reply_(std::move(reply)) {
        IPAddress local;
        local.addr[15] = 1;
        IPAddress other = local;
        ok_ = socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(local, 0) &&
              other_.open(NUVEL::Socket::UDPV6ONLY) && other_.bindV6(other, 0);
        address_ = local;
        address_.ifn = 0;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Clearing running_ ends run() within one 5 ms wait, so join returns soon after.
    ~Peer() {
        running_ = false;
        thread_.join();
    }
    bool ok() const { return ok_; }
    IPAddress address() const { return address_; }
    int requests() const { return requests_.load(); }

private:
    // The 5 ms wait lets the loop notice running_ going false. Timeouts, failed reads and
    // datagrams that do not parse are skipped without being counted, so requests() counts only
    // well-formed requests.
    void run() {
        Receive in;
        IPAddress from;
        while (running_) {
            if (socket_.wait(Clock::fromMilli(5)) != NUVEL::Socket::WaitReady ||
                !socket_.receiveFromV6(in.getBuffer(), from) || !in) {
                continue;
            }
            ++requests_;
            reply_(socket_, other_, from, in);
        }
    }

    Reply reply_;
    NUVEL::Socket socket_;
    NUVEL::Socket other_;
    IPAddress address_;
    bool ok_ = false;
    std::atomic<bool> running_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Gives the test a concrete Connection to call open and sendAck on.
class TestConnection : public Connection {};

TEST(SSyncTest, SendAckTellsAnswersEchoesAndForeignDatagramsApart) {
    struct Case {
        const char* name;
        Peer::Reply reply;
        bool answered;
        int requests;
    };
    // Every reply carries option0 7, which the answered cases check to be sure the stored answer
    // is the peer's datagram.
    const auto send = [](NUVEL::Socket& s, const IPAddress& to, MessageID m, uint16_t status) {
        const SendBuffer p(m, StatusID(status), 7, 0, 0, 0);
        (void)s.sendToV6(p, to, true);
    };
    // sendAck returns true in every case; whether an answer was taken shows only as a non-empty
    // buffer. The requests count shows how many times the request went out.
    const Case cases[] = {
        {"answer with status bit 0",
         [&](NUVEL::Socket& s, NUVEL::Socket&, const IPAddress& to, const Receive&) {
             send(s, to, FORMAT_ANS, 1);
         },
         true, 1},
        {"answer without bit 0 is empty",
         [&](NUVEL::Socket& s, NUVEL::Socket&, const IPAddress& to, const Receive&) {
             send(s, to, FORMAT_ANS, 0);
         },
         false, 1},
        {"an echo ends the exchange",
         [&](NUVEL::Socket& s, NUVEL::Socket&, const IPAddress& to, const Receive& r) {
             send(s, to, r.getMessage(), 0);
         },
         false, 1},
        {"junk and other messages are skipped",
         [&](NUVEL::Socket& s, NUVEL::Socket&, const IPAddress& to, const Receive&) {
             // Fifteen zero bytes that do not form a message, then a message of the wrong kind,
             // both to be passed over before the right FORMAT_ANS.
             const uint8_t junk[15] = {};
             (void)s.sendToV6({junk, sizeof junk}, to, true);
             send(s, to, LATENCY_ANS, 1);
             send(s, to, FORMAT_ANS, 1);
         },
         true, 1},
        {"answers from another port are not answers",
         [&](NUVEL::Socket&, NUVEL::Socket& other, const IPAddress& to, const Receive&) {
             // Twenty answers from the other socket are all ignored, so sendAck sends its request
             // three times, the same count as the silent-receiver test.
             for (int i = 0; i < 20; ++i) {
                 send(other, to, FORMAT_ANS, 1);
             }
         },
         false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.reply);
        ASSERT_TRUE(peer.ok());
        TestConnection connection;
        IPAddress local;
        ASSERT_TRUE(connection.open(local));
        Receive answer;
        const Send request(FORMAT_REQ, StatusID(0), uint64_t{0});
        // Single-exchange cases get 2 s to answer, while the three-attempt case gets 20 ms per
        // attempt so its retries end quickly.
        ASSERT_TRUE(connection.sendAck(peer.address(), request, FORMAT_ANS, answer,
                                       Clock::fromMilli(c.requests == 1 ? 2000 : 20)));
        EXPECT_EQ(!answer.getBuffer().empty(), c.answered);
        if (c.answered) {
            EXPECT_EQ(answer.getOption0(), 7);
        }
        EXPECT_EQ(peer.requests(), c.requests);
    }
}

TEST(SSyncTest, DumpfileAppends) {
    const std::string path = ::testing::TempDir() + "ssync_dump";
    // Removes any leftover file first, since dumpfile appends and old bytes would spoil the
    // comparison.
    std::remove(path.c_str());
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5};
    EXPECT_TRUE(Connection::dumpfile({a, sizeof a}, path));
    EXPECT_TRUE(Connection::dumpfile({b, sizeof b}, path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, (std::vector<char>{1, 2, 3, 4, 5}));
    std::remove(path.c_str());
}

TEST(SSyncTest, DebugThreadRelaysTheTargetsLogLines) {
    testhelpers::NetNamespace ns("ssyncdebug");
    ASSERT_TRUE(ns.ok());
    // The debug thread talks to port 19642 of the receiver's host: a namespace of its own.
    ASSERT_TRUE(ns.run([] {
        NUVEL::Socket responder;
        IPAddress at;
        at.addr[15] = 1;
        at.set_port(19642);
        ASSERT_TRUE(responder.open(NUVEL::Socket::UDPV6ONLY) && responder.bindV6(at, 0));
        // The receiver starts only after the responder is bound, so the port is already listening
        // when the sender's debug thread asks.
        ScriptedReceiver receiver(streamtest::pcmScript());
        ASSERT_TRUE(receiver.start());
        uint16_t asked = 0xFFFF;
        bool relayed = false;
        {
            testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
            SSync sender;
            ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                              streamtest::fixProfile(Clock::fromMilli(5), 2)));
            ASSERT_TRUE(sender.connect(-1));
            ASSERT_TRUE(sender.connectWait());
            Receive request;
            IPAddress from;
            // The debug request comes only after connect, from the sender's own thread, so the
            // wait allows up to 10 seconds.
            ASSERT_EQ(responder.wait(Clock::fromMilli(10000)), NUVEL::Socket::WaitReady);
            ASSERT_TRUE(responder.receiveFromV6(request.getBuffer(), from));
            ASSERT_TRUE(request);
            EXPECT_EQ(request.getMessage(), HOSTDEBUG_REQ);
            asked = request.getOption0();
            const SendBuffer ack(HOSTDEBUG_ANS, StatusID(1));
            ASSERT_TRUE(responder.sendToV6(ack, from, true));
            // The log line follows the acknowledgement, so the sender has taken the debug session
            // before any text arrives.
            SendBuffer line(HOSTDEBUG_ANS, StatusID(1), 2, 0, 0, 0);
            ASSERT_TRUE(line.set_str("hello target"));
            line.update();
            ASSERT_TRUE(responder.sendToV6(line, from, true));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The relay runs on the sender's thread, so the log is polled every 5 ms for up to 10
            // seconds.
            while (!(relayed = log.has("Target: hello target")) &&
                   std::chrono::steady_clock::now() < until) {
                Clock::sleep(Clock::fromMilli(5));
            }
            // close() runs while the capture is still active, stopping the debug thread before the
            // capture is torn down.
            sender.close();
        }
        EXPECT_EQ(asked, 1); // the sender logs above level 5
        EXPECT_TRUE(relayed);
    }));
}

} // namespace
