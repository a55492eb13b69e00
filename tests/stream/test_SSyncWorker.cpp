/*
 * Exercises the SSync sending worker end to end against a ScriptedReceiver, a scripted peer that
 * records every packet and stream message it gets. Most tests follow one order: build a source,
 * negotiate a profile, connect, play, connectWait, then waitIdle until the worker ends, and only
 * then read the receiver's packets, because the worker runs on its own threads. PatternSource and
 * EmptyUnits override the source hooks getNewStream and getNewStreamCmp, so the bytes sent can be
 * predicted. burstSizes, audio and catchUpBursts turn the recorded packets into burst sizes and
 * audio to compare with. Tests that read log lines or start the debug thread run inside a network
 * namespace.
 */
#include "stream/SSync.h"

#include "helpers/NetNamespace.h"
#include "stream/helpers/ScriptedReceiver.h"
#include "stream/helpers/SenderSetup.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace SORVANI;
using NUVEL::Clock;
using streamtest::Packet;
using streamtest::Script;
using streamtest::ScriptedReceiver;
using streamtest::TEST_FRAME;

// Upper bound for every wait on the worker or the receiver. A test fails if the worker has not
// ended or enough packets have not arrived by then.
constexpr auto LONG_WAIT = std::chrono::seconds(20);

// A data source of numbered bytes (never 0, the mute byte), cut into units. When it runs out
// it either requests the orderly end or just reports no data. One unit may stall the worker.
class PatternSource : public SSync {
public:
    // Units are copied into the worker by getNewStream, so their bytes are fixed here, and bytes()
    // can give the expected audio later.
    PatternSource(size_t units, size_t unitBytes, bool endWithDisconnect)
        : units_(units), endWithDisconnect_(endWithDisconnect) {
        // k counts across all units, so the pattern runs on from one unit into the next instead of
        // restarting.
        size_t k = 0;
        for (Stream& u : units_) {
            u.resize(unitBytes);
            for (size_t i = 0; i < unitBytes; ++i, ++k) {
                // k * 7 % 251 lies in 0..250, so each byte is 1..251 and never the mute byte 0.
                // Example: k = 36 gives 252 % 251 + 1 = 2. Its complement, 4..254, is never 0
                // either, so audio() also finds the start of inverted audio.
                u.data[i] = static_cast<uint8_t>(k * 7 % 251 + 1);
            }
        }
    }
    // close() is called here, in the derived destructor, while units_ and the counters still
    // exist, because the overridden hooks read them.
    ~PatternSource() override { close(); }

    // Gives out the units in order, one per call, and reports no data once all have been given
    // out.
    bool getNewStream(Stream& unit) override {
        const size_t n = next_.load();
        if (n >= units_.size()) {
            // With endWithDisconnect_ the source requests the orderly end when it runs dry.
            // Without it the worker only sees false and must end in some other way.
            if (endWithDisconnect_) {
                // Request the orderly end. Tests that expect one DSICONNECT_REQ depend on this
                // flag.
                disconnect_flgset();
            }
            return false;
        }
        // With the default stallAt_ of SIZE_MAX, n >= stallAt_ never holds, so no unit stalls.
        // With stallAt(40, d, 26), units 40 to 65 each sleep for d.
        if (n >= stallAt_ && n - stallAt_ < stallCount_) {
            Clock::sleep(stall_);
        }
        unit = units_[n];
        // next_ only moves on after the unit is copied. handedOut() therefore counts units that
        // were really given to the worker.
        next_.store(n + 1);
        return true;
    }
    // Counts completion callbacks, so a test can check that the worker reported at least one
    // finished unit.
    bool getNewStreamCmp() override {
        ++completions_;
        return true;
    }

    // The worker stalls for `d` when it takes unit `n` (and the `count` - 1 after it).
    void stallAt(size_t n, Clock d, size_t count = 1) {
        // Read by getNewStream on the worker thread. Set it before play(), as the tests do.
        stallAt_ = n;
        stall_ = d;
        stallCount_ = count;
    }
    // The source's bytes in the order they were given out, which is the audio a correct stream
    // must carry.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (const Stream& u : units_) {
            out.insert(out.end(), u.data, u.data + u.size);
        }
        return out;
    }
    size_t handedOut() const { return next_.load(); }
    int completions() const { return completions_.load(); }

private:
    std::vector<Stream> units_;
    bool endWithDisconnect_;
    std::atomic<size_t> next_{0};
    std::atomic<int> completions_{0};
    // SIZE_MAX means that no unit stalls (see getNewStream).
    size_t stallAt_ = SIZE_MAX;
    size_t stallCount_ = 0;
    Clock stall_;
};

// The PCM script extended to answer the synchro node and to offer the compact port, so that
// negotiation picks the compact packet form.
Script compactScript() {
    Script s = streamtest::pcmScript();
    s.answerSynchroNode = true;
    s.offerCompactPort = true;
    return s;
}

// Sizes of the bursts: packets up to and including each one with status bit 6.
std::vector<size_t> burstSizes(const std::vector<Packet>& packets) {
    // Packets after the last packet with bit 6 set form no counted burst and are dropped. Example:
    // flags 0,0x40,0,0,0x40,0 give {2, 3}.
    std::vector<size_t> sizes;
    size_t n = 0;
    for (const Packet& p : packets) {
        ++n;
        if ((p.status & 0x40) != 0) {
            sizes.push_back(n);
            n = 0;
        }
    }
    return sizes;
}

bool allZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// The audio that arrived: payloads from the first non-silent byte on.
std::vector<uint8_t> audio(const std::vector<Packet>& packets) {
    // The lead-in is silent and pattern bytes are never 0, so the first nonzero byte is the first
    // audio byte, whatever the lead-in length.
    std::vector<uint8_t> all = streamtest::joined(packets);
    const auto first = std::find_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; });
    return std::vector<uint8_t>(first, all.end());
}

// Covers the regular form with 3 and with 1 packets per cycle, and the compact form with 2. The
// lead-in, numbering, flags or trailer, burst sizes and the audio must all be right.
TEST(SSyncWorkerTest, LeadInBurstsAndAudioArriveInOrder) {
    struct Case {
        const char* name;
        bool compact;
        uint16_t packets;
    };
    const Case cases[] = {{"regular, 3 packets per cycle", false, 3},
                          {"regular, 1 packet per cycle", false, 1},
                          {"compact, 2 packets per cycle", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReceiver receiver(c.compact ? compactScript() : streamtest::pcmScript());
        ASSERT_TRUE(receiver.start());
        // 12 units of 441 frames each. When they run out, the source asks for the disconnect, so
        // the stream ends by itself.
        PatternSource sender(12, 441 * TEST_FRAME, true);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), c.packets)));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        // The orderly end sends exactly one disconnect request, because the default script answers
        // it.
        EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 1u);
        EXPECT_GT(sender.completions(), 0);

        const std::vector<Packet> packets = receiver.packets();
        // The first c.packets packets are the silent lead-in, so audio needs more packets than
        // that.
        ASSERT_GT(packets.size(), c.packets);
        for (size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].compact, c.compact);
            // The compact form numbers packets modulo 128. The regular form numbers them by their
            // index from 0.
            ASSERT_EQ(packets[i].sequence, c.compact ? i % 128 : i) << "packet " << i;
            if (i < c.packets) {
                EXPECT_TRUE(allZero(packets[i].payload)) << "lead-in packet " << i;
            }
            if (c.compact) {
                // Trailer: sequence modulo 128, bit 7 when feedback is asked for.
                EXPECT_EQ(packets[i].trailer & 0x7F, i % 128);
            } else {
                // Feedback is only asked for on a burst's last packet.
                EXPECT_TRUE((packets[i].status & 0x20) == 0 || (packets[i].status & 0x40) != 0);
                // Apart from the feedback bit 0x20 and the end-of-burst bit 0x40, no status bit
                // may be set.
                EXPECT_EQ(packets[i].status & ~0x60, 0);
            }
        }
        if (!c.compact) {
            // Late cycles are caught up by a double burst; nothing else changes the size.
            for (size_t size : burstSizes(packets)) {
                // With 3 packets per cycle the only allowed sizes are 3 and 6.
                EXPECT_TRUE(size == c.packets || size == 2u * c.packets) << size;
            }
        } else {
            // At least one compact trailer asks for feedback with bit 7.
            EXPECT_TRUE(std::any_of(packets.begin(), packets.end(),
                                    [](const Packet& p) { return (p.trailer & 0x80) != 0; }));
        }
        const std::vector<uint8_t> expected = sender.bytes();
        const std::vector<uint8_t> got = audio(packets);
        // The source's bytes must come first and complete. Anything after them must be silence
        // sent while the stream ended.
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        EXPECT_TRUE(allZero(std::vector<uint8_t>(got.begin() + long(expected.size()), got.end())));
    }
}

// A request for packets 30 to 40, sent when packet 40 arrives, must make the sender go back to 30
// and send on from there.
TEST(SSyncWorkerTest, ResendRequestResendsFromThatNumber) {
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "regular");
        ScriptedReceiver receiver(compact ? compactScript() : streamtest::pcmScript());
        std::atomic<bool> asked{false};
        receiver.onPacket([&](ScriptedReceiver& r, const Packet& p) {
            // exchange makes the request one-shot. Packet 40 arrives again during the resend, and
            // without the flag a second request would follow.
            if (p.sequence == 40 && !asked.exchange(true)) {
                r.sendStream(STREAM_FEEDBACK, 0x08, 0, 30, 40);
            }
        });
        ASSERT_TRUE(receiver.start());
        PatternSource sender(20, 441 * TEST_FRAME, true);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));

        const std::vector<Packet> packets = receiver.packets();
        // The first sending ran on past 40 until the request was read; then 30 came again.
        size_t resendAt = 0;
        // Indices up to 40 hold the first sending, in order. The resend starts at the first later
        // index whose number is 30 again.
        for (size_t i = 41; i < packets.size(); ++i) {
            if (packets[i].sequence == 30) {
                resendAt = i;
                break;
            }
        }
        ASSERT_NE(resendAt, 0u);
        // The sender may have gone past 40 before it read the request, so this is the first
        // sending's last number, not always 40.
        const size_t lastFirst = resendAt - 1; // the highest number sent before the resend
        ASSERT_GE(packets[lastFirst].sequence, 40);
        for (size_t i = resendAt; i < packets.size(); ++i) {
            // From the resend on, numbers climb by one from 30 without a gap, through the resent
            // numbers and into the new ones.
            const uint16_t want = static_cast<uint16_t>(30 + (i - resendAt));
            ASSERT_EQ(packets[i].sequence, compact ? want % 128 : want) << "packet " << i;
            // Only numbers sent before can be compared. packets[want] is the first copy, because
            // before the resend the index equals the number.
            if (want <= packets[lastFirst].sequence) {
                EXPECT_EQ(packets[i].payload, packets[want].payload) << "resent " << want;
                if (compact) {
                    EXPECT_EQ(packets[i].trailer & 0x80, 0); // resent frames ask for nothing
                }
            }
        }
        if (!compact) {
            // Doubled while resends are pending, then the new packets they displaced on top.
            for (size_t size : burstSizes(packets)) {
                // With P = 2, bursts are P or 2P while catching up, with room for new packets that
                // resends displaced.
                EXPECT_TRUE(size >= 2 && size <= 4) << size;
            }
        }
    }
}

// The bursts of the regular form from the first resent packet on, for a request that reached
// back `count` packets with P packets per cycle: 2P while resends are pending, then P plus the
// new packets that the resends displaced, at most 2P, until none is owed.
std::vector<size_t> catchUpBursts(size_t count, size_t p) {
    // pending counts resends still to send, and owed counts new packets pushed out by resends.
    // Both start from the request.
    std::vector<size_t> bursts;
    size_t pending = count;
    size_t owed = 0;
    while (pending != 0 || owed != 0) {
        // 2P while resends remain. After that, P new packets plus up to P of those owed.
        const size_t burst = pending != 0 ? 2 * p : p + std::min(owed, p);
        const size_t resent = std::min(pending, burst);
        pending -= resent;
        // A burst's new packets are burst - resent. Whatever of owed + p does not fit stays owed.
        // Trace count 3, P 2: burst 4 resends 3, so owed = 2 - 1 = 1. Next burst 2 + 1 = 3 clears
        // it, giving {4, 3}.
        owed = owed + p > burst - resent ? owed + p - (burst - resent) : 0;
        bursts.push_back(burst);
    }
    return bursts;
}

// A resend request sent when the receiver has the last packet of a burst. The bursts that
// serve it are as in the table (when the sender reads the request before its next burst;
// on a loaded machine it may read it a burst later and go back further); every burst before
// and after them has the profile's P packets.
TEST(SSyncWorkerTest, ResendsComeOnTopOfTheNewPacketsInTheRegularForm) {
    struct Case {
        const char* name;
        uint16_t packets; // P
        uint16_t back;
        std::vector<size_t> bursts;
    };
    const Case cases[] = {
        {"one burst back: 2P, then P", 2, 2, {4}},
        {"less than a burst back: still 2P", 3, 1, {6}},
        {"two bursts back: the displaced new packets follow", 2, 4, {4, 4}},
        {"three back: one displaced packet follows", 2, 3, {4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the model against the table before it is used to predict the bursts of the real
        // run.
        ASSERT_EQ(catchUpBursts(c.back, c.packets), c.bursts);
        Script script = streamtest::pcmScript();
        script.latencyGrant = 3000; // above 200 ms: a late cycle does not double the burst
        ScriptedReceiver receiver(script);
        std::atomic<int> asked{-1};
        receiver.onPacket([&](ScriptedReceiver& r, const Packet& p) {
            // The request is sent on the last packet of a burst, from packet 12 on, and once only.
            // asked holds -1 until then.
            if ((p.status & 0x40) != 0 && p.sequence >= 12 && asked.load() < 0) {
                // The request covers c.back packets ending at this one. Example: sequence 13 with
                // back 3 asks from 11 to 13.
                const auto from = static_cast<uint16_t>(p.sequence + 1 - c.back);
                asked = from;
                r.sendStream(STREAM_FEEDBACK, 0x08, 0, from, p.sequence);
            }
        });
        ASSERT_TRUE(receiver.start());
        PatternSource sender(30, 441 * TEST_FRAME, true);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(20), c.packets),
                                          SSync::NOFASTFEEDBACK));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        ASSERT_GE(asked.load(), 0);

        const std::vector<Packet> packets = receiver.packets();
        size_t first = 0; // index of the first resent packet
        // The first place where the number does not climb by one marks the first resent packet.
        for (size_t i = 1; i < packets.size() && first == 0; ++i) {
            if (packets[i].sequence != packets[i - 1].sequence + 1) {
                first = i;
            }
        }
        ASSERT_NE(first, 0u) << "nothing was resent";
        EXPECT_EQ(packets[first].sequence, asked.load());
        for (size_t i = first + 1; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].sequence, packets[i - 1].sequence + 1) << "packet " << i;
        }
        const size_t count = packets[first - 1].sequence + 1u - packets[first].sequence;
        ASSERT_EQ((count - c.back) % c.packets, 0u);
        const std::vector<size_t> serving = catchUpBursts(count, c.packets);

        const std::vector<size_t> sizes = burstSizes(packets);
        size_t k = 0; // the burst that holds the first resent packet
        // Adds burst sizes until the running total would pass first. k is then the burst that
        // holds the first resent packet.
        for (size_t seen = 0; k < sizes.size() && seen + sizes[k] <= first; seen += sizes[k++]) {
        }
        // There must be room for the serving bursts and at least one ordinary burst after them.
        ASSERT_GE(sizes.size(), k + serving.size() + 1);
        for (size_t b = 0; b < sizes.size(); ++b) {
            const bool serves = b >= k && b < k + serving.size();
            EXPECT_EQ(sizes[b], serves ? serving[b - k] : c.packets) << "burst " << b;
        }

        // The resent packets are the ones sent before; without them the audio is whole.
        const size_t original = first - count;
        for (size_t j = 0; j < count; ++j) {
            EXPECT_EQ(packets[first + j].payload, packets[original + j].payload) << "resent " << j;
        }
        // The run with the resent copies cut out must carry the source's audio exactly once.
        std::vector<Packet> once(packets.begin(), packets.begin() + long(first));
        once.insert(once.end(), packets.begin() + long(first + count), packets.end());
        const std::vector<uint8_t> expected = sender.bytes();
        const std::vector<uint8_t> got = audio(once);
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        EXPECT_TRUE(allZero(std::vector<uint8_t>(got.begin() + long(expected.size()), got.end())));
    }
}

// A request that reaches back further than the ring holds cannot be served. The stream ends
// without the orderly exchange instead of resending.
TEST(SSyncWorkerTest, RequestReachingTheRingSizeEndsTheStream) {
    // 5 ms cycles of 2 packets: 400 packets a second, a ring of 512.
    ScriptedReceiver receiver(streamtest::pcmScript());
    std::atomic<bool> asked{false};
    receiver.onPacket([&](ScriptedReceiver& r, const Packet& p) {
        if (p.sequence == 20 && !asked.exchange(true)) {
            // 20 - 600 wraps in uint16_t to a start 600 packets back, past the ring of 512.
            r.sendStream(STREAM_FEEDBACK, 0x08, 0, static_cast<uint16_t>(20 - 600), 20);
        }
    });
    ASSERT_TRUE(receiver.start());
    PatternSource sender(1000, 441 * TEST_FRAME, true);
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    ASSERT_TRUE(sender.connect(-1));
    sender.play();
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
    // No disconnect request is sent, and the source is not drained (fewer than 1000 units given
    // out), so the stream was cut short.
    EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 0u);
    EXPECT_LT(sender.handedOut(), 1000u);
    const std::vector<Packet> packets = receiver.packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        // Index and number stay equal to the end, so no packet was resent.
        ASSERT_EQ(packets[i].sequence, i); // nothing was resent
    }
}

// The receiver's fixed feedback code must steer the frames-per-packet correction, or the cycle
// with a fixed packet size, as the logged info lines show.
TEST(SSyncWorkerTest, FeedbackMovesTheCorrection) {
    struct Case {
        const char* name;
        bool fixedSize;
        uint16_t code;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"on target: nothing moves",
         false,
         0x8000,
         {"info rcv 0 0.0000 0.0000 0.0000 fs=1806336",
          "info rcv 0 0.0000 0.0000 0.0000 fs=1806336"}},
        {"slightly below target: more frames per packet",
         false,
         0xFF00, // -256 / 16384
         {"info rcv 0 -0.0156 -0.0156 0.0023 fs=1810415",
          "info rcv 0 -0.0156 -0.0156 0.0029 fs=1811628",
          "info rcv 0 -0.0156 -0.0156 0.0036 fs=1812840"}},
        {"far above target: clamped at -10 %",
         false,
         0xBFFF, // +16383 / 16384
         {"info rcv 0 0.9999 0.9999 -0.1000 fs=1625746",
          "info rcv 0 0.9999 0.9999 -0.1000 fs=1625746"}},
        {"fixed packet size: the cycle moves",
         true,
         0xFF00,
         {"info rcv 0 -0.0156 -0.0156 0.0023 cy=9977",
          "info rcv 0 -0.0156 -0.0156 0.0029 cy=9970"}},
    };
    testhelpers::NetNamespace ns("ssyncworker");
    ASSERT_TRUE(ns.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Level 6 starts the debug thread, which talks to port 19642: keep it in a namespace.
        ASSERT_TRUE(ns.run([&] {
            Script script = streamtest::pcmScript();
            // The code the scripted receiver reports in its feedback. 0x8000 is the on-target
            // case.
            script.feedbackCode = c.code;
            ScriptedReceiver receiver(script);
            ASSERT_TRUE(receiver.start());
            std::vector<std::string> lines;
            {
                // Captures the info lines for as long as log is in scope. The sender lives inside
                // that scope so its lines are captured.
                testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
                PatternSource sender(400, 441 * TEST_FRAME, true);
                const Profile profile = c.fixedSize
                                            ? streamtest::varProfile(441 * TEST_FRAME, 1)
                                            : streamtest::fixProfile(Clock::fromMilli(5), 2);
                ASSERT_TRUE(streamtest::negotiate(sender, receiver, profile));
                ASSERT_TRUE(sender.connect(-1));
                sender.play();
                ASSERT_TRUE(sender.connectWait());
                // Polls every 5 ms until enough lines appear or LONG_WAIT runs out. The sender is
                // then closed explicitly, because its source would run on for 400 units.
                const auto until = std::chrono::steady_clock::now() + LONG_WAIT;
                while (log.starting("info rcv ").size() < c.lines.size() &&
                       std::chrono::steady_clock::now() < until) {
                    Clock::sleep(Clock::fromMilli(5));
                }
                sender.close();
                lines = log.starting("info rcv ");
            }
            // Only the first lines are compared. Further ones may come before close takes effect.
            ASSERT_GE(lines.size(), c.lines.size());
            for (size_t i = 0; i < c.lines.size(); ++i) {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
        }));
    }
}

// Packets lost just before the end of the audio are asked for again after the last one went
// out; the sender serves that request before it runs the disconnect exchange.
TEST(SSyncWorkerTest, ResendRequestAfterTheLastPacketIsServedBeforeTheDisconnect) {
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "regular");
        ScriptedReceiver receiver(compact ? compactScript() : streamtest::pcmScript());
        std::atomic<bool> audioSeen{false};
        std::atomic<int> asked{-1};
        // Any packet carrying audio only sets audioSeen. A request goes out on the first silent
        // packet after the audio that asks for feedback, which means the audio has ended.
        receiver.onPacket([&](ScriptedReceiver& r, const Packet& p) {
            if (!allZero(p.payload)) {
                audioSeen = true;
                return;
            }
            // The request for feedback after the final packet: the audio has ended.
            if (audioSeen && (p.status & 0x20) != 0 && asked.load() < 0) {
                // Claims the packet two before this one was lost. asked stores it once, so the
                // request is sent a single time.
                const auto lost = static_cast<uint16_t>(p.sequence - 2);
                asked = lost;
                r.sendStream(STREAM_FEEDBACK, 0x08, 0, lost, p.sequence);
            }
        });
        ASSERT_TRUE(receiver.start());
        PatternSource sender(6, 441 * TEST_FRAME, true);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));

        ASSERT_GE(asked.load(), 0);
        // A feedback that arrives during the exchange uses up an attempt, so one or two.
        EXPECT_GE(receiver.countStream(DSICONNECT_REQ), 1u);
        const std::vector<Packet> packets = receiver.packets();
        const auto lost = static_cast<uint16_t>(asked.load());
        const auto copies = std::count_if(packets.begin(), packets.end(), [&](const Packet& p) {
            // In the compact form numbers are compared modulo 128, as the receiver records them.
            return p.sequence == (compact ? lost % 128 : lost);
        });
        // One copy comes from the first sending and at least one from the resend, which must come
        // before the stream ends.
        EXPECT_GE(copies, 2) << "the asked-for packet came again before the stream ended";
    }
}

// A paused sender must end with the disconnect exchange. It sends one request when answered, and
// four when the receiver stays quiet.
TEST(SSyncWorkerTest, DisconnectWhilePausedEndsWithDsiconnect) {
    struct Case {
        const char* name;
        bool answers;
        size_t requests;
    };
    const Case cases[] = {{"answered at once", true, 1}, {"unanswered: four attempts", false, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = streamtest::pcmScript();
        script.answerDisconnect = c.answers;
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(receiver.start());
        // The source never asks for the end. play() is never called, so the stream stays paused
        // and sends only silence.
        PatternSource sender(10, 441 * TEST_FRAME, false);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        ASSERT_TRUE(sender.connect(-1));
        ASSERT_TRUE(sender.connectWait());
        // Wait for 10 silent packets, so the disconnect hits a running stream.
        ASSERT_TRUE(receiver.waitFor([&] { return receiver.packets().size() >= 10; }, LONG_WAIT));
        sender.disconnect();
        EXPECT_EQ(sender.getState(), 0);
        // A second disconnect on a stopped sender must send no further request, as the count below
        // shows.
        sender.disconnect(); // twice does nothing
        EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), c.requests);
        EXPECT_EQ(sender.handedOut(), 0u); // paused: the source was never asked
        EXPECT_TRUE(allZero(streamtest::joined(receiver.packets())));
        const std::vector<uint16_t> messages = receiver.streamMessages();
        ASSERT_FALSE(messages.empty());
        // The disconnect request is the last stream message, so nothing was sent after the
        // exchange.
        EXPECT_EQ(messages.back(), DSICONNECT_REQ);
    }
}

TEST(SSyncWorkerTest, SilenceLongerThanTheReceiveTimeoutEndsTheWorker) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    // The receiver sends nothing back, so the sender's receive timeout runs out while streaming.
    receiver.setSilent(true);
    ASSERT_TRUE(receiver.start());
    PatternSource sender(2000, 441 * TEST_FRAME, false);
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    ASSERT_TRUE(sender.connect(-1));
    sender.play();
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
    EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 0u);
    // With nothing heard for four info intervals, the sender asked for a sign of life.
    EXPECT_GE(receiver.countStream(SYNCHRO_STATUS_REQ), 1u);
    // The worker ended before the 2000 units were drained, and without a disconnect request.
    EXPECT_LT(sender.handedOut(), 2000u);
}

TEST(SSyncWorkerTest, SourceWithoutDataEndsTheWorker) {
    // With the source, getNewStream returns false once two units are out. Without it, the plain
    // SSync hooks are used. The worker must end without a disconnect exchange either way.
    for (bool overridden : {true, false}) {
        SCOPED_TRACE(overridden ? "source runs dry" : "no source at all");
        ScriptedReceiver receiver(streamtest::pcmScript());
        ASSERT_TRUE(receiver.start());
        PatternSource source(2, 441 * TEST_FRAME, false);
        SSync plain;
        // Both cases go through the same base-class reference. Only the object behind it decides
        // which hooks run.
        SSync& sender = overridden ? static_cast<SSync&>(source) : plain;
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 0u);
    }
}

TEST(SSyncWorkerTest, PhaseFollowsReceiverAndHost) {
    struct Case {
        const char* name;
        uint16_t connectStatus;
        bool hostInvert;
        bool complemented;
    };
    // complemented is set when exactly one of receiver and host inverts the phase. Two inversions
    // cancel out.
    const Case cases[] = {
        {"both normal", 0x181, false, false},
        {"receiver inverted", 0x101, false, true},
        {"host inverted", 0x001, true, true},
        {"both inverted cancel out", 0x101, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = streamtest::pcmScript();
        script.connectStatus = c.connectStatus;
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(receiver.start());
        PatternSource sender(4, 441 * TEST_FRAME, true);
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        // Set before connect, so it applies from the first packet.
        sender.setHostInvertPhase(c.hostInvert);
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        std::vector<uint8_t> expected = sender.bytes();
        if (c.complemented) {
            // Complemented pattern bytes are 4..254, still nonzero, so audio() finds their start.
            for (uint8_t& b : expected) {
                b = static_cast<uint8_t>(~b);
            }
        }
        const std::vector<uint8_t> got = audio(receiver.packets());
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    }
}

TEST(SSyncWorkerTest, LateCycleIsCaughtUpByADoubleBurst) {
    struct Case {
        const char* name;
        uint16_t latency; // granted, 100 µs units
        unsigned mode;
        bool doubled;
    };
    // A granted latency of 20 (2 ms) keeps catching up on even with NOFASTFEEDBACK asked for. 3000
    // (300 ms) turns it off.
    const Case cases[] = {
        {"fast feedback", 20, SSync::NOFASTFEEDBACK, true}, // cleared: latency <= 200 ms
        {"no fast feedback", 3000, SSync::NOFASTFEEDBACK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = streamtest::pcmScript();
        script.latencyGrant = c.latency;
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(receiver.start());
        PatternSource sender(8, 441 * TEST_FRAME, true);
        // A 30 ms stall at unit 3 against 5 ms cycles.
        sender.stallAt(3, Clock::fromMilli(30)); // six cycles late at once
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2), c.mode));
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        const std::vector<size_t> sizes = burstSizes(receiver.packets());
        const bool anyDouble =
            std::any_of(sizes.begin(), sizes.end(), [](size_t s) { return s == 4; });
        EXPECT_EQ(anyDouble, c.doubled);
        // Whether or not a double burst appears, every burst is P = 2 or 2P = 4.
        EXPECT_TRUE(
            std::all_of(sizes.begin(), sizes.end(), [](size_t s) { return s == 2 || s == 4; }));
        const std::vector<uint8_t> expected = sender.bytes();
        const std::vector<uint8_t> got = audio(receiver.packets());
        ASSERT_GE(got.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    }
}

// After a stream to a receiver without a compact port, the same SSync object must set up compact
// frames again for a receiver that offers the port.
TEST(SSyncWorkerTest, CompactSocketComesBackAfterAConnectionWithoutIt) {
    // First receiver offers no compact port: the compact socket is closed for that stream.
    Script first = streamtest::pcmScript();
    first.answerSynchroNode = true;
    ScriptedReceiver plainReceiver(first);
    ASSERT_TRUE(plainReceiver.start());
    ScriptedReceiver compactReceiver(compactScript());
    ASSERT_TRUE(compactReceiver.start());
    // An empty source that never asks for the end. It is never played, so only silent packets go
    // out until disconnect.
    PatternSource sender(0, 0, false);
    ASSERT_TRUE(streamtest::negotiate(sender, plainReceiver,
                                      streamtest::fixProfile(Clock::fromMilli(5), 2)));
    ASSERT_TRUE(sender.connect(-1));
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(
        plainReceiver.waitFor([&] { return plainReceiver.packets().size() >= 4; }, LONG_WAIT));
    sender.disconnect();
    ASSERT_FALSE(plainReceiver.packets().front().compact);

    // The same sender, not opened again, now streams compact frames to the second receiver.
    ASSERT_TRUE(sender.setSink(compactReceiver.controlAddress(), Clock(0), false));
    ASSERT_TRUE(sender.connect(-1));
    ASSERT_TRUE(sender.connectWait());
    // State 2 after connectWait here, against 0 after a disconnect in other tests.
    ASSERT_EQ(sender.getState(), 2);
    ASSERT_TRUE(
        compactReceiver.waitFor([&] { return compactReceiver.packets().size() >= 4; }, LONG_WAIT));
    sender.disconnect();
    EXPECT_TRUE(compactReceiver.packets().front().compact);
}

// An MTU probe and is_active while streaming must not disturb numbering or audio.
TEST(SSyncWorkerTest, ProbesWhileStreamingLeaveTheStreamAlone) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    PatternSource sender(20, 441 * TEST_FRAME, true);
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    ASSERT_TRUE(sender.connect(-1));
    sender.play();
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.packets().size() >= 6; }, LONG_WAIT));
    EXPECT_TRUE(sender.is_active());
    unsigned short size = 1000;
    EXPECT_TRUE(sender.mtuTest(size));
    // The probed size of 1000 is left as it was passed in.
    EXPECT_EQ(size, 1000);
    ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
    const std::vector<Packet> packets = receiver.packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        // Index equals number for every packet, so the probe caused no gap and no resend.
        ASSERT_EQ(packets[i].sequence, i);
    }
    const std::vector<uint8_t> expected = sender.bytes();
    const std::vector<uint8_t> got = audio(packets);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
}

// The ring size comes from the first profile's packet rate: 100 a second gives 128, 150 gives 256,
// and 10 gives the minimum of 32.
TEST(SSyncWorkerTest, RingSizeFollowsTheFirstProfile) {
    // Two resend requests read in the same waiting phase: one reaching back ring size - 1
    // packets is taken, one reaching back ring size packets ends the stream.
    struct Case {
        const char* name;
        Clock cycle;
        uint16_t packets;
        unsigned ring;
    };
    const Case cases[] = {{"10 ms, 1 packet", Clock::fromMilli(10), 1, 128},
                          {"20 ms, 3 packets: 150 a second", Clock::fromMilli(20), 3, 256},
                          {"100 ms, 1 packet: at least 32", Clock::fromMilli(100), 1, 32}};
    testhelpers::NetNamespace ns("ssyncring");
    ASSERT_TRUE(ns.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ns.run([&] {
            ScriptedReceiver receiver(streamtest::pcmScript());
            std::atomic<bool> asked{false};
            // highest is only written by the callback and read there, so it is the newest number
            // seen when the requests go out.
            uint16_t highest = 0;
            receiver.onPacket([&](ScriptedReceiver& r, const Packet& p) {
                highest = std::max(highest, p.sequence);
                if ((p.status & 0x40) != 0 && p.sequence >= 3 && !asked.exchange(true)) {
                    const uint16_t next = static_cast<uint16_t>(highest + 1);
                    // Both requests end at next. The first reaches back ring - 1 packets and is
                    // served. The second reaches back ring packets and is counted as an error.
                    r.sendStream(STREAM_FEEDBACK, 0x08, 0, uint16_t(next - (c.ring - 1)), next);
                    r.sendStream(STREAM_FEEDBACK, 0x08, 0, uint16_t(next - c.ring), next);
                }
            });
            ASSERT_TRUE(receiver.start());
            std::vector<std::string> resend;
            std::vector<std::string> error;
            {
                testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
                PatternSource sender(0, 0, false);
                ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                                  streamtest::fixProfile(c.cycle, c.packets)));
                ASSERT_TRUE(sender.connect(-1));
                ASSERT_TRUE(sender.connectWait());
                // The empty source has no units and never asks for the end, so the worker stops at
                // the second request, not on its own.
                ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
                sender.close();
                resend = log.starting("   count resend ");
                error = log.starting("   count error ");
            }
            ASSERT_EQ(resend.size(), 1u);
            ASSERT_EQ(error.size(), 1u);
            const auto count = [](const std::string& line) {
                // The count is the last space-separated field of the log line.
                return std::stoul(line.substr(line.rfind(' ') + 1));
            };
            EXPECT_EQ(count(resend[0]), c.ring - 1);
            EXPECT_EQ(count(error[0]), c.ring);
        }));
    }
}

TEST(SSyncWorkerTest, TimingRecordsReachTheLogPort) {
    testhelpers::NetNamespace ns("ssynctiming");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.run([] {
        NUVEL::IPAddress loopback;
        // The IPv6 loopback address, formed by setting the last of the address bytes to 1.
        loopback.addr[15] = 1;
        NUVEL::Socket listener;
        NUVEL::IPAddress at = loopback;
        ASSERT_TRUE(listener.open(NUVEL::Socket::UDPV6ONLY) && listener.bindV6(at, 0));
        // One datagram must hold a whole record: the 11-byte " localhost " marker plus 1412 bytes
        // of record.
        listener.receiveSize = 4096;
        NUVEL::SysLog::SysLogSendC logSender(NUVEL::SysLog::FACILITY_LOCAL0);
        NUVEL::IPAddress from = loopback;
        ASSERT_TRUE(logSender.open(NUVEL::Socket::UDPV6ONLY) && logSender.bindV6(from, 0));
        logSender.destination = loopback;
        logSender.destination.set_port(at.get_port());
        logSender.setToV6(logSender.destination);

        ScriptedReceiver receiver(streamtest::pcmScript());
        ASSERT_TRUE(receiver.start());
        void* previous = NUVEL::SysLog::getOwn();
        // The sender's syslog goes to the listener for the length of the stream. The previous
        // logger and the level of -1 are put back afterwards.
        NUVEL::SysLog::reinitialize(&logSender);
        SysLogSorvani::sorvani_log = NUVEL::SysLog::LEVEL_INFO;
        {
            PatternSource sender(10, 441 * TEST_FRAME, true);
            EXPECT_TRUE(streamtest::negotiate(sender, receiver,
                                              streamtest::fixProfile(Clock::fromMilli(5), 2)));
            EXPECT_TRUE(sender.connect(-1));
            sender.play();
            EXPECT_TRUE(sender.connectWait());
            EXPECT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
            sender.close();
        }
        SysLogSorvani::sorvani_log = -1;
        NUVEL::SysLog::reinitialize(previous);

        // Every packet sent is one pair: send time in µs and datagram length + 74.
        size_t pairs = 0;
        size_t records = 0;
        NUVEL::Buffer datagram;
        NUVEL::IPAddress source;
        while (listener.wait() == NUVEL::Socket::WaitReady &&
               listener.receiveFromV6(datagram, source)) {
            const std::string text(datagram.begin(), datagram.end());
            const size_t header = text.find(" localhost ");
            // A record is one head word plus 176 pairs of words: 4 + 176 * 8 = 1412 bytes after
            // the 11 bytes of " localhost ".
            if (header == std::string::npos || datagram.size() - (header + 11) != 1412) {
                continue;
            }
            const uint8_t* r = datagram.data() + header + 11;
            // Words are read little-endian: byte 0 lowest, byte 3 highest.
            const auto word = [&](size_t i) {
                return uint32_t(r[4 * i]) | uint32_t(r[4 * i + 1]) << 8 |
                       uint32_t(r[4 * i + 2]) << 16 | uint32_t(r[4 * i + 3]) << 24;
            };
            // The head holds 1 in its top byte and zero in its low 16 bits. Bits 16 to 23 hold the
            // count of pairs used.
            const uint32_t head = word(0);
            ASSERT_EQ(head >> 24, 1u);
            ASSERT_EQ(head & 0xFFFF, 0u);
            const uint32_t count = (head >> 16) & 0xFF;
            ASSERT_GE(count, 1u);
            ASSERT_LE(count, 176u);
            for (uint32_t k = 0; k < 176; ++k) {
                // Pair k is the send time at word 1 + 2k and the length at word 2 + 2k. Times must
                // not decrease within a record, and unused pairs must be zero.
                const uint32_t length = word(2 + 2 * k);
                if (k < count) {
                    EXPECT_TRUE(length == 456 + 74 || length == 464 + 74) << length;
                    if (k > 0) {
                        EXPECT_LE(word(1 + 2 * (k - 1)), word(1 + 2 * k));
                    }
                } else {
                    EXPECT_EQ(word(1 + 2 * k), 0u);
                    EXPECT_EQ(length, 0u);
                }
            }
            pairs += count;
            ++records;
        }
        EXPECT_GE(records, 1u);
        // Together the records hold one pair for each packet the receiver got.
        EXPECT_EQ(pairs, receiver.packets().size());
    }));
}

TEST(SSyncWorkerTest, LateCyclesFallBackToTheSecondProfileAndRecover) {
#if defined(__SANITIZE_THREAD__)
    // The recovery needs cycles of about 2 ms to run on time after the stall; under
    // ThreadSanitizer's instrumentation they stay late, so only the fallback would be seen.
    // The worker's threads are checked for races by the other worker tests.
    GTEST_SKIP() << "needs punctual 2 ms cycles, which ThreadSanitizer's slowdown prevents";
#endif
    Script script = streamtest::pcmScript();
    // Latency of 3000 (300 ms). Late cycles are not caught up, so only the profile switch can deal
    // with them.
    script.latencyGrant = 3000; // above 200 ms: late cycles are not caught up
    // Fixed packet size, searched upwards from 1 ms; the cycles fall between 1 and 20 ms.
    script.parameter = std::array<uint16_t, 3>{100, 2000, 0x06};
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(receiver.start());
    std::vector<std::string> changes;
    std::vector<std::string> recoveries;
    std::vector<uint8_t> expected;
    {
        testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_WARNING);
        // While units 40 to 65 stall by 3 ms each, every cycle of the first profile (about
        // 2 ms, one unit or a little less each) runs late: more than 20 late cycles make the
        // worker fall back. Afterwards the cycles are punctual and it recovers.
        PatternSource sender(600, 110 * TEST_FRAME, true);
        // 26 units stall by 3 ms each: units 40 to 65.
        sender.stallAt(40, Clock::fromMilli(3), 26);
        ASSERT_TRUE(sender.open(SSync::THRED_MODE(SSync::NOFASTFEEDBACK), Clock::fromMilli(10), 0,
                                "TestSender", SSync::SORVANI_TAG, -1, -1, 0));
        ASSERT_TRUE(sender.setSink(receiver.controlAddress(), Clock(0), false));
        ASSERT_TRUE(sender.setSinkConfigure(FormatConfigure{streamtest::TEST_FORMAT}));
        // From these timings the sender must derive two profiles, the first with the shorter
        // cycle. The switch goes from 0 to 1 and the recovery from 1 back to 0.
        ASSERT_TRUE(sender.configTransferAuto(Clock::fromMilli(2), Clock(0), Clock::fromMilli(8)));
        ASSERT_EQ(sender.getProfileCount(), 2);
        ASSERT_LT(sender.getProfile(0).cycle.get(), sender.getProfile(1).cycle.get());
        ASSERT_TRUE(sender.connect(-1));
        sender.play();
        ASSERT_TRUE(sender.connectWait());
        ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
        sender.close();
        expected = sender.bytes();
        changes = log.starting("over time change profile ");
        recoveries = log.starting("over time recover profile ");
    }
    ASSERT_FALSE(changes.empty());
    // The first switch is from profile 0 to 1, and only then does the recovery back to 0 follow.
    EXPECT_EQ(changes.front(), "over time change profile 0 to 1");
    ASSERT_FALSE(recoveries.empty());
    EXPECT_EQ(recoveries.front(), "over time recover profile 1 to 0");
    // Through both switches the audio stays whole and in order.
    const std::vector<uint8_t> got = audio(receiver.packets());
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
}

// Each waiting mode must stream the same audio, end with one disconnect request, and log its flags
// in the worker's start line.
TEST(SSyncWorkerTest, EveryWaitingModeStreamsTheSameAudio) {
    // Spinning modes stay out: they would hold a core of a shared machine for the whole run.
    struct Case {
        const char* name;
        unsigned mode;
        // The whole start line must match exactly, spacing included.
        const char* flags; // the worker's start line
    };
    const Case cases[] = {
        {"plain", 0, "wth start  FEEDBACK:1  Info=10"},
        {"non-blocking sockets", SSync::SOCKETNOBLOCK,
         "wth start SOCKETNOBLOCK  FEEDBACK:1  Info=10"},
        {"yield once, spin the last 100 us", SSync::IDLEONCE | SSync::NOSHORTSLEEP,
         "wth start NOSHORTSLEEP  FEEDBACK:1  Info=10"},
        {"yield always, eight feedback values", SSync::IDLEALWAYS | SSync::FEEDBACK,
         "wth start  FEEDBACK:8  Info=10"},
        {"highest priority, pinned", SSync::CRITICAL | SSync::OCCUPIED,
         "wth start CRITICAL OCCUPIED  FEEDBACK:1  Info=10"},
    };
    testhelpers::NetNamespace ns("ssyncmodes");
    ASSERT_TRUE(ns.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ns.run([&] {
            ScriptedReceiver receiver(streamtest::pcmScript());
            ASSERT_TRUE(receiver.start());
            std::vector<std::string> start;
            std::vector<uint8_t> expected;
            {
                testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
                PatternSource sender(10, 441 * TEST_FRAME, true);
                ASSERT_TRUE(streamtest::negotiate(
                    sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 3), c.mode));
                ASSERT_TRUE(sender.connect(-1));
                sender.play();
                ASSERT_TRUE(sender.connectWait());
                ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
                sender.close();
                expected = sender.bytes();
                start = log.starting("wth start ");
            }
            ASSERT_EQ(start.size(), 1u);
            EXPECT_EQ(start[0], c.flags);
            EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 1u);
            const std::vector<uint8_t> got = audio(receiver.packets());
            ASSERT_GE(got.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        }));
    }
}

TEST(SSyncWorkerTest, RandomCyclesCarryTheirShareOfFrames) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    PatternSource sender(20, 441 * TEST_FRAME, true);
    Profile random = streamtest::fixProfile(Clock::fromMilli(10), 1);
    // Random cycles with a 5 ms minimum, half of the 10 ms cycle. A drawn cycle then carries
    // between half and all of its frames.
    random.mode = Profile::MODE_RANDOM;
    random.minimumCycle = Clock::fromMilli(5);
    ASSERT_TRUE(streamtest::negotiate(sender, receiver, random));
    ASSERT_TRUE(sender.connect(-1));
    sender.play();
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
    const std::vector<Packet> packets = receiver.packets();
    // A full cycle carries 441 frames; a drawn one between half and all of them.
    size_t shorter = 0;
    // Packet 0 is left out of the frame range check.
    for (size_t i = 1; i < packets.size(); ++i) {
        const size_t frames = packets[i].payload.size() / TEST_FRAME;
        // 441 frames per full cycle. The bounds 220 and 442 leave one frame of rounding on each
        // side.
        EXPECT_LE(frames, 442u) << "packet " << i;
        EXPECT_GE(frames, 220u) << "packet " << i;
        // Packets under 430 frames count as drawn short. At least one must occur to show the
        // random mode acted.
        shorter += frames < 430 ? 1 : 0;
    }
    // Not one packet was drawn short, so the random mode had no effect.
    EXPECT_GT(shorter, 0u);
    const std::vector<uint8_t> expected = sender.bytes();
    const std::vector<uint8_t> got = audio(packets);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
}

// A source that always has a unit, but every unit is empty.
class EmptyUnits : public SSync {
public:
    ~EmptyUnits() override { close(); }
    // Always reports a unit, but with no bytes in it. The worker must send silence rather than
    // wait for data that never comes.
    bool getNewStream(Stream& unit) override {
        unit.clear();
        ++calls_;
        return true;
    }
    long calls() const { return calls_.load(); }

private:
    std::atomic<long> calls_{0};
};

TEST(SSyncWorkerTest, EmptyUnitsBecomeSilenceInsteadOfHoldingThePacket) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    EmptyUnits sender;
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    ASSERT_TRUE(sender.connect(-1));
    sender.play();
    ASSERT_TRUE(sender.connectWait());
    ASSERT_TRUE(receiver.waitFor([&] { return receiver.packets().size() >= 20; }, LONG_WAIT));
    EXPECT_GT(sender.calls(), 0);
    // A disconnect drains the source first, and this one never runs dry: pause, then end.
    sender.stop();
    sender.disconnect();
    EXPECT_EQ(sender.getState(), 0);
    EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 1u);
    // Empty units add no audio, so every payload received is silence.
    EXPECT_TRUE(allZero(streamtest::joined(receiver.packets())));
}

} // namespace
