// The buffered sender streaming to the receiver on loopback, through a relay on the
// receiver's side that can force the regular stream and drop datagrams.

#include "format/FormatConfigure.h"
#include "stream/SSyncBuffer.h"
#include "stream/Sink.h"
#include "helpers/LogCapture.h"
#include "stream/helpers/LossyRelay.h"
#include "stream/helpers/SinkRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace sinktest;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using SORVANI::SSyncBuffer;

constexpr FormatID DSD64 = SORVANI::CHANNEL_2 | SORVANI::RATE_44100 | SORVANI::MULTI_64;

// What the sender's copy function does to the source on the way.
enum class Copy { PLAIN, BYTE_SWAP, BIT_SWAP };

// One streaming scenario. The receiver gets `supported`, and `source` is what the sender is
// configured with. Both ends are expected to agree on `wire`. `copy` and `complemented` describe
// how the source bytes must look when they arrive.
struct StreamCase {
    const char* name;
    FormatID source;
    FormatID supported; // what the receiver offers
    // When false, the relay drops the synchronisation node so the regular stream is used. The
    // receiver's compact port is then checked to be zero.
    bool compact;
    // Nonzero makes the relay drop datagrams, and the test then requires at least one drop and one
    // resend request; 0 means no loss.
    unsigned dropEvery;
    uint16_t phase; // the receiver's phase setting
    Copy copy;
    bool complemented;
    FormatID wire;
};

// GoogleTest finds this overload by argument lookup and prints a failing parameter as its case
// name rather than as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

// Walks the input from its lowest bit up while shifting the result left, so bit i lands at bit
// 7-i. For example, 0x01 becomes 0x80 and 0x10 becomes 0x08.
uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
    }
    return r;
}

// The bytes the receiver should see for `source`, group of four by group of four.
std::vector<uint8_t> converted(const std::vector<uint8_t>& source, Copy copy, bool complemented) {
    std::vector<uint8_t> out = source;
    // Reverses the byte order inside each whole group of four, bit-reversing each byte as well for
    // BIT_SWAP. For example, 01 02 03 04 becomes 04 03 02 01 by BYTE_SWAP, or 20 C0 40 80 by
    // BIT_SWAP. A tail shorter than four bytes is left as it is.
    for (size_t i = 0; copy != Copy::PLAIN && i + 4 <= out.size(); i += 4) {
        for (size_t k = 0; k < 4; ++k) {
            // Reads from `source` rather than `out`, so bytes already rewritten in this group are
            // never read back.
            out[i + k] =
                copy == Copy::BYTE_SWAP ? source[i + 3 - k] : reverseBits(source[i + 3 - k]);
        }
    }
    // Complementing comes after the swap and covers every byte, including an unswapped tail.
    if (complemented) {
        for (uint8_t& b : out) {
            b = static_cast<uint8_t>(~b);
        }
    }
    return out;
}

// Source bytes from 0x10 to 0x5F: neither they nor any conversion of them is a mute byte
// (0x00, 0x69, 0x96), so the data stands out from the silence around it.
std::vector<uint8_t> sourceBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        // A linear congruential step, so each seed gives the same sequence on every run.
        x = x * 1664525u + 1013904223u;
        // The top byte ranges over 0..255, and modulo 0x50 plus 0x10 keeps it within 0x10..0x5F.
        b = static_cast<uint8_t>(0x10 + (x >> 24) % 0x50);
    }
    return v;
}

bool waitSenderIdle(const SSyncBuffer& s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms and gives up after 30 s. A state of 0 is what a refused or finished sender
    // reports in these tests.
    while (s.getState() != 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Streams 20 units of 10 ms after one silent unit and checks what the receiver accepted.
void streamAndCompare(const StreamCase& c) {
    SORVANI::Sink::Setting s = defaultSetting();
    s.phase = c.phase;
    Rig r(s);
    r.sink.supported = c.supported;
    ASSERT_TRUE(r.open());
    LossyRelay relay;
    // Forces the regular stream for cases that are not compact.
    relay.dropSynchroNode = !c.compact;
    relay.dropEvery = c.dropEvery;
    ASSERT_TRUE(relay.start(r.control));

    const FormatConfigure source{c.source};
    // `frame` is bytes per frame, and `frames` is one 10 ms unit. For 44.1 kHz, frames = 44100/100
    // = 441.
    const unsigned frame = source.getWid() * source.getChannel();
    const unsigned long frames = source.getSpeed() / 100; // 10 ms
    std::vector<uint8_t> data;
    {
        SSyncBuffer sender;
        ASSERT_TRUE(sender.open(static_cast<SORVANI::SSync::THRED_MODE>(0), Clock::fromMilli(20), 0,
                                "e2e", SORVANI::SSync::SORVANI_TAG, -1, -1, 0));
        ASSERT_TRUE(sender.setSink(relay.control(), Clock::fromMilli(100), false));
        ASSERT_TRUE(sender.setSinkConfigure(source));
        EXPECT_EQ(sender.getWireFormat().id, c.wire);
        ASSERT_TRUE(sender.configTransferFix(Clock::fromMilli(10), 0));
        ASSERT_TRUE(sender.setupBuffer(frames, 1, false, FormatConfigure{0}));
        for (uint32_t unit = 0; unit < 20; ++unit) {
            // Seeds start at 1 so that each unit's bytes differ. `data` keeps the exact order in
            // which the units were queued.
            const std::vector<uint8_t> bytes = sourceBytes(frames * frame, unit + 1);
            ASSERT_TRUE(sender.addStream(NUVEL::BufferCS_const(bytes.data(), bytes.size())));
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        ASSERT_TRUE(sender.connectPrepare());
        ASSERT_TRUE(sender.connect(false, -1));
        ASSERT_TRUE(sender.connectWait());
        // A state of 2 is required before play; a refused sender would read 0 here.
        ASSERT_EQ(sender.getState(), 2);
        sender.play();
        // Asks for the queued data to be sent before disconnecting, so waitSenderIdle returns only
        // after the whole stream has gone out.
        sender.pre_disconnect(true);
        ASSERT_TRUE(waitSenderIdle(sender));
        sender.close();
    }
    ASSERT_TRUE(r.sink.waitDisconnects(1));
    ASSERT_TRUE(r.sink.waitIdle());
    relay.stop();

    EXPECT_EQ(r.sink.getCompactPort() != 0, c.compact);
    EXPECT_EQ(r.sink.getWireFormat().id, c.wire);
    EXPECT_EQ(r.sink.lastName(), "e2e");
    if (c.dropEvery != 0) {
        EXPECT_GT(relay.dropped(), 0u);
        EXPECT_GT(relay.resendRequests(), 0u);
    }

    const std::vector<uint8_t> expected = converted(data, c.copy, c.complemented);
    const std::vector<uint8_t> got = r.sink.allBytes();
    const auto silent = [](uint8_t b) { return b == 0x00 || b == 0x69 || b == 0x96; };
    // The first byte that is not a mute byte marks where the data starts, since sourceBytes never
    // produces one.
    const auto start = std::find_if_not(got.begin(), got.end(), silent);
    const size_t lead = static_cast<size_t>(start - got.begin());
    // At least one silent unit (frames × frame bytes) precedes the data.
    EXPECT_GE(lead, frames * frame) << "the silent lead-in comes first";
    // Needed before std::equal, which would otherwise read past the end of `got` when too few
    // bytes arrived.
    ASSERT_GE(got.size() - lead, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start)) << "bit-exact, in order";
    // A signed cast is used for the iterator offset. Any data after the expected bytes fails here.
    EXPECT_TRUE(std::all_of(start + static_cast<long>(expected.size()), got.end(), silent))
        << "only silence after the data";
    // Every packet must carry whole frames, so no frame is split across datagrams.
    for (const TestSink::PacketSt& p : r.sink.packets()) {
        EXPECT_EQ(p.payload.size() % frame, 0u) << "whole frames";
    }
}

class SenderReceiverTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SenderReceiverTest, StreamArrivesBitExactAfterTheLeadIn) {
    const StreamCase c = GetParam();
    // The whole scenario runs inside the helper's lambda, and a fatal assertion returns only from
    // streamAndCompare.
    inNamespace([&c] { streamAndCompare(c); });
}

// Format IDs are bit flags, so a format is the OR of a channel flag, a type flag, a base rate flag
// and a multiplier flag.
constexpr FormatID pcm(FormatID channels, FormatID type, FormatID base, FormatID multi) {
    return channels | type | base | multi;
}

// Offers both channel counts, every PCM type, both base rates and multipliers 1, 2 and 4, so each
// PCM case is accepted without conversion.
constexpr FormatID ALL_PCM = SORVANI::CHANNEL_1 | SORVANI::CHANNEL_2 | SORVANI::MASK_PCM |
                             SORVANI::RATE_44100 | SORVANI::RATE_48000 | SORVANI::MULTI_1 |
                             SORVANI::MULTI_2 | SORVANI::MULTI_4;

// Fields in order: name, source, supported, compact, dropEvery, phase, copy, complemented, wire.
// In every PCM case, wire equals source and the bytes are copied plain.
const StreamCase CASES[] = {
    {"Pcm44k16Regular",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_16, SORVANI::RATE_44100, SORVANI::MULTI_1), ALL_PCM,
     false, 0, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_16, SORVANI::RATE_44100, SORVANI::MULTI_1)},
    {"Pcm48k24Compact",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_24, SORVANI::RATE_48000, SORVANI::MULTI_1), ALL_PCM, true,
     0, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_24, SORVANI::RATE_48000, SORVANI::MULTI_1)},
    {"Pcm96k32Regular",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_48000, SORVANI::MULTI_2), ALL_PCM,
     false, 0, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_48000, SORVANI::MULTI_2)},
    {"Pcm176k32Compact",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_44100, SORVANI::MULTI_4), ALL_PCM, true,
     0, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_44100, SORVANI::MULTI_4)},
    {"Pcm44k8MonoRegular",
     pcm(SORVANI::CHANNEL_1, SORVANI::PCM_8, SORVANI::RATE_44100, SORVANI::MULTI_1), ALL_PCM, false,
     0, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_1, SORVANI::PCM_8, SORVANI::RATE_44100, SORVANI::MULTI_1)},
    {"RegularWithLoss",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_16, SORVANI::RATE_44100, SORVANI::MULTI_1), ALL_PCM,
     false, 23, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_16, SORVANI::RATE_44100, SORVANI::MULTI_1)},
    {"CompactWithLoss",
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_48000, SORVANI::MULTI_1), ALL_PCM, true,
     23, 0, Copy::PLAIN, false,
     pcm(SORVANI::CHANNEL_2, SORVANI::PCM_32, SORVANI::RATE_48000, SORVANI::MULTI_1)},
    // LSB-first little-endian words to a receiver that takes big-endian ones and whose phase
    // is inverted: bytes swapped, then complemented.
    {"DsdByteSwapInvertedCompact", DSD64 | SORVANI::DSD1_LSB_LITTLE_32,
     DSD64 | SORVANI::DSD_1 | SORVANI::DSD_LSB | SORVANI::DSD_BIG | SORVANI::DSD_WORD32, true, 0,
     0x0101, Copy::BYTE_SWAP, true, DSD64 | SORVANI::DSD1_LSB_BIG_32},
    // To a receiver that takes only MSB-first little-endian words: full bit reversal.
    {"DsdBitSwapRegularWithLoss", DSD64 | SORVANI::DSD1_LSB_LITTLE_32,
     DSD64 | SORVANI::DSD_1 | SORVANI::DSD_MSB | SORVANI::DSD_LITTLE | SORVANI::DSD_WORD32, false,
     31, 0x0001, Copy::BIT_SWAP, false, DSD64 | SORVANI::DSD1_MSB_LITTLE_32},
};

// A sender negotiated with the receiver at `target` and loaded with a silent unit and `units`
// units of 10 ms of 44.1 kHz 16-bit stereo.
bool prepareSender(SSyncBuffer& s, const IPAddress& target, bool breakFirst, int units) {
    const FormatConfigure f{SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_44100 |
                            SORVANI::MULTI_1};
    // The chain stops at the first failing step and reports only that something failed.
    if (!s.open(static_cast<SORVANI::SSync::THRED_MODE>(0), Clock::fromMilli(20), 0, "e2e",
                SORVANI::SSync::SORVANI_TAG, -1, -1, 0) ||
        !s.setSink(target, Clock::fromMilli(100), breakFirst) || !s.setSinkConfigure(f) ||
        !s.configTransferFix(Clock::fromMilli(10), 0) ||
        !s.setupBuffer(441, 1, false, FormatConfigure{0})) {
        return false;
    }
    for (int unit = 0; unit < units; ++unit) {
        // 441 frames of 4 bytes (16-bit stereo) make one unit. Seeds start at 0 here.
        const std::vector<uint8_t> bytes = sourceBytes(441 * 4, static_cast<uint32_t>(unit));
        if (!s.addStream(NUVEL::BufferCS_const(bytes.data(), bytes.size()))) {
            return false;
        }
    }
    if (!s.connectPrepare() || !s.connect(false, -1)) {
        return false;
    }
    // False when the worker has already given up: the state tells.
    static_cast<void>(s.connectWait());
    // Returns true even for a refused sender, so callers must check getState.
    return true;
}

TEST(SenderReceiverEndsTest, RefusalBarAndEveryEndWithRealSenders) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        r.sink.supported = ALL_PCM;
        ASSERT_TRUE(r.open());

        SSyncBuffer a;
        // 300 units (3 s) keep this sender streaming through the refusal and stop steps that
        // follow.
        ASSERT_TRUE(prepareSender(a, r.control, false, 300));
        ASSERT_EQ(a.getState(), 2);
        a.play();
        // Waiting for 20 packets ensures streaming is under way before a second sender tries.
        ASSERT_TRUE(r.sink.waitPackets(20));

        // A second sender is refused while the first streams.
        SSyncBuffer b;
        ASSERT_TRUE(prepareSender(b, r.control, false, 5));
        // The refused sender ends at state 0, and the receiver's connect count stays at 1.
        EXPECT_EQ(b.getState(), 0) << "refused";
        EXPECT_EQ(r.sink.connects.load(), 1);
        b.close();

        // Stopped from the receiver's side: the sender ends, and this host is barred.
        r.host.onLoop([&r] { r.sink.stop(30, true); });
        ASSERT_TRUE(waitSenderIdle(a));
        EXPECT_EQ(r.sink.disconnects.load(), 1);
        EXPECT_TRUE(log.has("DisConnect Request local"));
        a.close();
        SSyncBuffer barred;
        ASSERT_TRUE(barred.open(static_cast<SORVANI::SSync::THRED_MODE>(0), Clock::fromMilli(20), 0,
                                "e2e", SORVANI::SSync::SORVANI_TAG, -1, -1, 0));
        // After the receiver's stop, setSink from this host fails.
        EXPECT_FALSE(barred.setSink(r.control, Clock::fromMilli(100), false));
        barred.close();

        // BREAK lifts the bar; this sender then vanishes and the receiver times out.
        SSyncBuffer c;
        // breakFirst is true, which is what lifts the bar set by the stop above.
        ASSERT_TRUE(prepareSender(c, r.control, true, 300));
        EXPECT_TRUE(log.has("Nop BREAK Sink"));
        ASSERT_EQ(c.getState(), 2);
        c.play();
        // The packet list keeps earlier senders' packets, so the wait counts 20 more from here.
        const size_t before = r.sink.packets().size();
        ASSERT_TRUE(r.sink.waitPackets(before + 20));
        // Closing without pre_disconnect sends no disconnect request. The receiver's second
        // disconnect therefore has to come from its timeout.
        c.close();
        ASSERT_TRUE(r.sink.waitDisconnects(2));
        ASSERT_TRUE(r.sink.waitIdle());
        EXPECT_TRUE(log.has("DisConnect Timeout ", false));

        // The next sender streams to its end and disconnects.
        SSyncBuffer d;
        ASSERT_TRUE(prepareSender(d, r.control, false, 10));
        ASSERT_EQ(d.getState(), 2);
        d.play();
        d.pre_disconnect(true);
        ASSERT_TRUE(waitSenderIdle(d));
        ASSERT_TRUE(r.sink.waitDisconnects(3));
        ASSERT_TRUE(r.sink.waitIdle());
        EXPECT_TRUE(log.has("DisConnect Request"));
        // Three connects (a, c and d); the refused sender b is not counted.
        EXPECT_EQ(r.sink.connects.load(), 3);
        EXPECT_EQ(r.host.failures(), 0);
    });
}

// The generator names each instance after its case. GoogleTest accepts only letters, digits and
// underscores in these names, which every name in CASES uses.
INSTANTIATE_TEST_SUITE_P(Streams, SenderReceiverTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
