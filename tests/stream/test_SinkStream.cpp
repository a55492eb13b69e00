// The receiver's stream thread against a scripted sender: acceptance, resend requests,
// feedback, compact frames and the three ways a stream ends.

#include "stream/Sink.h"

#include "helpers/LogCapture.h"
#include "stream/helpers/SinkRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sinktest;
using SORVANI::Sink;

std::vector<uint8_t> bytesOf(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) {
        v.push_back(static_cast<uint8_t>(b));
    }
    return v;
}

std::vector<uint8_t> payloadFor(uint16_t sequence) {
    return bytesOf({0xA0, sequence & 0xFF, sequence >> 8, 0x5A});
}

// The STREAM_FEEDBACK packets among the given ones.
std::vector<Receive> feedbacks(const std::vector<Receive>& packets) {
    std::vector<Receive> out;
    for (const Receive& rx : packets) {
        if (rx && rx.getMessage() == SORVANI::STREAM_FEEDBACK) {
            out.push_back(rx);
        }
    }
    return out;
}

bool isResend(const Receive& rx) {
    return (rx.getStatus() & SORVANI::STREAM_FEEDBACK_RESEND) != 0;
}

TEST(SinkStreamTest, AcceptsStrictlyInOrderAndAsksForWhatIsMissing) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
        ASSERT_TRUE(r.sendPacket(r.sender, 0, payloadFor(0)));
        ASSERT_TRUE(r.sendPacket(r.sender, 1, payloadFor(1)));
        ASSERT_TRUE(r.sink.waitPackets(2));

        // Packet 3 before 2: one resend request from the stream port.
        ASSERT_TRUE(r.sendPacket(r.sender, 3, payloadFor(3)));
        IPAddress from;
        ASSERT_TRUE(r.sender.await(SORVANI::STREAM_FEEDBACK, rx, &from));
        EXPECT_EQ(from.get_port(), r.streamPort);
        EXPECT_EQ(rx.getStatus(), 0x02 | SORVANI::STREAM_FEEDBACK_RESEND);
        EXPECT_EQ(rx.getOption0(), 0);
        EXPECT_EQ(rx.getOption1(), 2);
        EXPECT_EQ(rx.getOption2(), 3);
        EXPECT_EQ(rx.getOption3(), 0);
        EXPECT_TRUE(log.waitFor("STREAM count error 2!=3")); // logged after sending

        // A burst of packets ahead yields far fewer requests than packets.
        for (uint16_t s = 4; s < 44; ++s) {
            ASSERT_TRUE(r.sendPacket(r.sender, s, payloadFor(s)));
        }
        const std::vector<Receive> burst = feedbacks(r.fence(r.sender));
        EXPECT_LT(burst.size(), 40u);
        for (const Receive& f : burst) {
            EXPECT_TRUE(isResend(f));
            EXPECT_EQ(f.getOption1(), 2);
        }

        // After the 10 ms have passed, the next packet ahead asks again.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_TRUE(r.sendPacket(r.sender, 9, payloadFor(9)));
        const std::vector<Receive> again = feedbacks(r.fence(r.sender));
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].getOption1(), 2);
        EXPECT_EQ(again[0].getOption2(), 9);

        // A packet behind the expected one is a duplicate: dropped without a word.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_TRUE(r.sendPacket(r.sender, 1, payloadFor(1)));
        EXPECT_TRUE(feedbacks(r.fence(r.sender)).empty());

        // 2 is taken, then 3 sent again.
        ASSERT_TRUE(r.sendPacket(r.sender, 2, payloadFor(2)));
        ASSERT_TRUE(r.sendPacket(r.sender, 3, payloadFor(3)));
        ASSERT_TRUE(r.sink.waitPackets(4));
        const std::vector<TestSink::PacketSt> got = r.sink.packets();
        ASSERT_EQ(got.size(), 4u);
        for (uint16_t s = 0; s < 4; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(got[s].payload, payloadFor(s));
            EXPECT_EQ(got[s].offset, 16u);
        }
        EXPECT_EQ(r.sink.starts.load(), 1);
        EXPECT_EQ(r.sink.lastStart.load(), 0u);
    });
}

TEST(SinkStreamTest, FeedbackFollowsTheWorkedRateValues) {
    inNamespace([] {
        testhelpers::LogCapture log;
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
        struct Case {
            const char* name;
            uint16_t level, target;
            unsigned long pending;
            uint16_t code, reported;
        } cases[] = {
            {"below target", 4000, 5000, 0, 0xF334, 4000},
            {"above target", 6000, 5000, 0, 0x8CCC, 6000},
            {"twice the target", 10000, 5000, 0, 0x8000, 10000},
            {"pending bytes in 100-us steps", 5000, 5000, 3528, 0x8147, 5100},
            {"empty buffer", 0, 5000, 0, 0xC000, 0},
            {"no target", 5000, 0, 0, 0x8000, 5000},
        };
        uint16_t sequence = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            r.sink.level = c.level;
            r.sink.target = c.target;
            r.sink.pending = c.pending;
            ASSERT_TRUE(r.sendPacket(r.sender, sequence, payloadFor(sequence),
                                     SORVANI::STREAM_INFO_FEEDBACK));
            ++sequence;
            const std::vector<Receive> got = feedbacks(r.fence(r.sender));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].getStatus(), 0x02 | SORVANI::STREAM_FEEDBACK_RATE);
            EXPECT_EQ(got[0].getOption0(), c.code);
            EXPECT_EQ(got[0].getOption1(), c.reported);
            EXPECT_EQ(got[0].getOption2(), c.target);
            EXPECT_EQ(got[0].getOption3(), 0);
        }

        // Without a request there is nothing to send.
        ASSERT_TRUE(r.sendPacket(r.sender, sequence, payloadFor(sequence)));
        ++sequence;
        EXPECT_TRUE(feedbacks(r.fence(r.sender)).empty());

        // A failing rate leaves nothing pending...
        r.sink.rateOk = false;
        ASSERT_TRUE(
            r.sendPacket(r.sender, sequence, payloadFor(sequence), SORVANI::STREAM_INFO_FEEDBACK));
        ++sequence;
        EXPECT_TRUE(feedbacks(r.fence(r.sender)).empty());
        EXPECT_TRUE(log.has("er4 dissconect"));
        // ...and leaves a code that was already pending for the next packet.
        r.sink.rateOk = true;
        r.sink.level = 4000;
        r.sink.target = 5000;
        r.sink.pending = 0;
        ASSERT_TRUE(r.sink.updateStreamRate(0));
        r.sink.rateOk = false;
        EXPECT_FALSE(r.sink.updateStreamRate(0));
        EXPECT_EQ(r.sink.getRateCode(), 0xF334);
        ASSERT_TRUE(
            r.sendPacket(r.sender, sequence, payloadFor(sequence), SORVANI::STREAM_INFO_FEEDBACK));
        const std::vector<Receive> kept = feedbacks(r.fence(r.sender));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].getOption0(), 0xF334);
        EXPECT_EQ(r.sink.getRateCode(), 0xFFFF) << "sent, so no longer pending";
    });
}

TEST(SinkStreamTest, RateOfAFormatBelow800BytesPerSecondReportsTheLevelAlone) {
    // The 8000 Hz word has no multiplier, so its speed reads as 0, yet PCM passes isValid.
    const SORVANI::FormatID slow = SORVANI::CHANNEL_1 | SORVANI::PCM_8 | SORVANI::RATE_8000;
    NUVEL::Socket::Waiter w;
    TestSink unconnected(defaultSetting(), w);
    unconnected.level = 4000;
    unconnected.target = 5000;
    ASSERT_TRUE(unconnected.updateStreamRate(100000));
    EXPECT_EQ(unconnected.getRateLevel(), 4000);
    EXPECT_EQ(unconnected.getRateCode(), 0xF334);

    inNamespace([slow] {
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        ASSERT_TRUE(r.connect(r.sender, slow, rx));
        ASSERT_EQ(rx.getStatus() & 3, 3) << "the connect checks let it through";
        r.sink.level = 4000;
        r.sink.target = 5000;
        r.sink.pending = 12345;
        ASSERT_TRUE(r.sendPacket(r.sender, 0, {1, 2}, SORVANI::STREAM_INFO_FEEDBACK));
        const std::vector<Receive> got = feedbacks(r.fence(r.sender));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].getOption0(), 0xF334);
        EXPECT_EQ(got[0].getOption1(), 4000);
    });
}

TEST(SinkStreamTest, AnswersKeepAliveWithItsStatusWord) {
    inNamespace([] {
        Sink::Setting s = defaultSetting();
        s.phase = 0x0001;
        Rig r(s);
        ASSERT_TRUE(r.open());
        Receive rx;
        for (int ms : {-1, 0}) {
            SCOPED_TRACE(ms < 0 ? "regular" : "compact");
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, ms));
            Send ask(SORVANI::SYNCHRO_STATUS_REQ, st(0));
            ASSERT_TRUE(r.sender.send(ask, r.stream));
            IPAddress from;
            ASSERT_TRUE(r.sender.await(SORVANI::SYNCHRO_STATUS_ANS, rx, &from));
            EXPECT_EQ(rx.getStatus(), 0x182);
            EXPECT_EQ(from.get_port(), r.streamPort);
            Send bye(SORVANI::DSICONNECT_REQ, st(0));
            ASSERT_TRUE(r.sender.send(bye, r.stream));
            ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
            EXPECT_EQ(rx.getStatus(), 0x180);
            ASSERT_TRUE(r.sink.waitIdle());
        }
    });
}

TEST(SinkStreamTest, CompactFramesInBothForms) {
    struct Case {
        const char* name;
        uint16_t msStatus;
        const char* modeLine;
        std::function<std::vector<uint8_t>(uint8_t marker, const std::vector<uint8_t>&)> frame;
        uint64_t offset;
    } cases[] = {
        {"trailing", 0, "MS mode start mode1",
         [](uint8_t m, const std::vector<uint8_t>& p) {
             std::vector<uint8_t> f = p;
             f.push_back(m);
             return f;
         },
         0},
        {"leading", 2, "MS mode start mode2",
         [](uint8_t m, const std::vector<uint8_t>& p) {
             std::vector<uint8_t> f(p.size() + 2, 0);
             f[0] = m;
             std::copy(p.begin(), p.end(), f.begin() + 2);
             return f;
         },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace(
            [&c] {
                testhelpers::LogCapture log;
                Rig r;
                ASSERT_TRUE(r.open());
                Receive rx;
                ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, c.msStatus));
                ASSERT_EQ(rx.getStatus() & 3, 3);
                const IPAddress compactPort = address("::1", rx.getOption1());
                Peer frames; // the sender's compact socket
                ASSERT_TRUE(frames.open());

                for (uint8_t q = 0; q < 5; ++q) {
                    ASSERT_TRUE(frames.sendRaw(c.frame(q, payloadFor(q)), compactPort));
                }
                // Sequence 5 with the feedback bit: payload 01 02 03.
                ASSERT_TRUE(frames.sendRaw(c.frame(0x85, {1, 2, 3}), compactPort));
                ASSERT_TRUE(r.sink.waitPackets(6));
                std::vector<TestSink::PacketSt> got = r.sink.packets();
                for (uint8_t q = 0; q < 5; ++q) {
                    SCOPED_TRACE(q);
                    EXPECT_EQ(got[q].payload, payloadFor(q));
                    EXPECT_EQ(got[q].offset, c.offset);
                    EXPECT_FALSE(got[q].feedback);
                }
                EXPECT_EQ(got[5].payload, bytesOf({1, 2, 3}));
                EXPECT_EQ(got[5].offset, c.offset);
                EXPECT_TRUE(got[5].feedback);
                // The feedback goes from the stream socket to the sender.
                IPAddress from;
                ASSERT_TRUE(r.sender.await(SORVANI::STREAM_FEEDBACK, rx, &from));
                EXPECT_EQ(rx.getStatus(), 0x02 | SORVANI::STREAM_FEEDBACK_RATE);
                EXPECT_EQ(from.get_port(), r.streamPort);

                // Empty datagrams and frames from elsewhere are ignored.
                ASSERT_TRUE(frames.sendRaw({}, compactPort));
                Peer stranger;
                ASSERT_TRUE(stranger.open("fd00::5"));
                ASSERT_TRUE(stranger.sendRaw(c.frame(6, {9, 9}), compactPort));
                // A frame ahead asks for the missing one with all 16 bits of the count.
                ASSERT_TRUE(frames.sendRaw(c.frame(7, {7}), compactPort));
                ASSERT_TRUE(r.sender.await(SORVANI::STREAM_FEEDBACK, rx));
                EXPECT_TRUE(isResend(rx));
                EXPECT_EQ(rx.getOption1(), 6);
                EXPECT_EQ(rx.getOption2(), 7);
                EXPECT_TRUE(log.waitFor("MS count error 6!=7")); // logged after sending
                // A frame of the marker alone is a frame while the stream runs.
                ASSERT_TRUE(frames.sendRaw({6}, compactPort));
                ASSERT_TRUE(r.sink.waitPackets(7));
                got = r.sink.packets();
                ASSERT_EQ(got.size(), 7u);
                EXPECT_TRUE(got[6].payload.empty());

                // Regular packets are not taken in compact mode.
                ASSERT_TRUE(r.sendPacket(r.sender, 7, {1}));
                r.fence(r.sender);
                EXPECT_EQ(r.sink.packets().size(), 7u);
                EXPECT_TRUE(log.has("Socket Receive udp_str:10"));

                Send bye(SORVANI::DSICONNECT_REQ, st(0));
                ASSERT_TRUE(r.sender.send(bye, r.stream));
                ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
                ASSERT_TRUE(r.sink.waitIdle());
                EXPECT_TRUE(log.has(c.modeLine));
                EXPECT_EQ(r.sink.getStatus() & 2, 0);
            },
            {"ip -6 addr add fd00::5/128 dev lo nodad"});
    }
}

// Compact frames carry seven bits of the sequence: frame s + 128 must never be taken for a
// missing frame s, and the frame that does come after the run is taken. Every script is the
// order in which frames reach the receiver; the frames accepted must be 0 ... last once each.
TEST(SinkStreamTest, CompactFrameNumbersThatWrapAreNotTakenForTheMissingFrame) {
    const auto run = [](uint16_t from, uint16_t to) {
        std::vector<uint16_t> v;
        for (uint16_t s = from; s <= to; ++s) {
            v.push_back(s);
        }
        return v;
    };
    const auto join = [](std::initializer_list<std::vector<uint16_t>> parts) {
        std::vector<uint16_t> v;
        for (const auto& p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    // Frames of 1,400 bytes: at 44.1 kHz 32-bit stereo, 64 of them take 254 ms, far longer
    // than the script's own waits, and the silences below are longer still.
    const auto framePayload = [](uint16_t s) {
        std::vector<uint8_t> p = payloadFor(s);
        p.resize(1400, 0x33);
        return p;
    };
    struct Case {
        const char* name;
        uint16_t taken;               // frames 0 ... taken - 1 are sent and taken first
        std::vector<uint16_t> script; // then these
        uint16_t last;
        bool asksForTen;   // a resend request for 10 comes although 10 is 64 or more back
        int silenceMs = 0; // a pause before the script: the time the lost frames took
    } cases[] = {
        // Runs of lost frames: after the silence they leave, the frame numbered as the
        // missing one (138 and 266 carry 10's number) is refused and 10 asked for, and the
        // resend that follows the request is taken. 127 and 129 lost hold as before.
        {"128 frames lost", 10, join({run(138, 140), run(10, 12)}), 12, true, 350},
        {"256 frames lost", 10, join({run(266, 268), run(10, 12)}), 12, true, 350},
        {"127 frames lost", 10, join({run(137, 140), run(10, 12)}), 12, true, 350},
        {"129 frames lost", 10, join({run(139, 141), run(10, 12)}), 12, true, 350},
        // A silence without loss (a paused sender): the frame that ends it costs a request.
        {"silence without loss", 10, {10, 10, 11}, 11, true, 350},
        // 10 lost and the receiver 128 frames behind its queue: 138 comes before the resend.
        {"one frame lost, the queue 128 ahead", 10, join({run(11, 138), {10, 11}}), 11, false},
        // 10 ... 80 lost: the frames after look behind and ask nothing until 138 would alias.
        {"71 frames lost", 10, join({run(81, 138), {10, 11}}), 11, true},
        // A copy of the last accepted frame does not hold up the next one.
        {"copy of the last accepted frame", 10, {9, 10, 11}, 11, false},
        // A resend repeated after the first one was taken: its old frame 2 + 128 would alias,
        // and the new frames right after it continue that run, so they are asked for again.
        {"resend repeated over 130 frames", 130, join({run(0, 131), {130, 131}}), 131, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&c, &framePayload] {
            Rig r;
            ASSERT_TRUE(r.open());
            Receive rx;
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, 0));
            ASSERT_EQ(rx.getStatus() & 3, 3);
            const IPAddress compactPort = address("::1", rx.getOption1());
            Peer frames;
            ASSERT_TRUE(frames.open());
            const auto sendFrame = [&](uint16_t s) {
                std::vector<uint8_t> f = framePayload(s);
                f.push_back(static_cast<uint8_t>(s & 0x7F)); // trailing marker
                return frames.sendRaw(f, compactPort);
            };
            // In steps, and no script is over 134 frames: the receive queue holds 256.
            for (uint16_t s = 0; s < c.taken; ++s) {
                ASSERT_TRUE(sendFrame(s));
                if (s % 64 == 63 || s + 1 == c.taken) {
                    ASSERT_TRUE(r.sink.waitPackets(s + 1u));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(c.silenceMs));
            for (uint16_t s : c.script) {
                ASSERT_TRUE(sendFrame(s));
            }
            ASSERT_TRUE(r.sink.waitPackets(c.last + 1u));
            const std::vector<TestSink::PacketSt> got = r.sink.packets();
            ASSERT_EQ(got.size(), c.last + 1u);
            for (uint16_t s = 0; s <= c.last; ++s) {
                SCOPED_TRACE(s);
                EXPECT_EQ(got[s].payload, framePayload(s));
            }
            bool askedForTen = false;
            for (const Receive& f : feedbacks(r.fence(r.sender))) {
                askedForTen = askedForTen || (isResend(f) && f.getOption1() == 10);
            }
            if (c.asksForTen) {
                EXPECT_TRUE(askedForTen);
            }
        });
    }
}

TEST(SinkStreamTest, PacketsFromOtherSourcesAreIgnored) {
    inNamespace([] {
        Rig r;
        ASSERT_TRUE(r.open());
        Receive rx;
        ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
        Peer stranger;
        ASSERT_TRUE(stranger.open());
        ASSERT_TRUE(r.sendPacket(stranger, 0, {6, 6, 6}));
        Send bye(SORVANI::DSICONNECT_REQ, st(0));
        ASSERT_TRUE(stranger.send(bye, r.stream));
        EXPECT_TRUE(stranger.drain().empty());
        ASSERT_TRUE(r.sendPacket(r.sender, 0, {1, 2, 3}));
        ASSERT_TRUE(r.sink.waitPackets(1));
        EXPECT_EQ(r.sink.packets()[0].payload, bytesOf({1, 2, 3}));
        EXPECT_EQ(r.sink.getConnectionState(), 2);
        EXPECT_EQ(r.sink.disconnects.load(), 0);
    });
}

// How a test ends the stream of sender p.
enum Way { LOCAL, REMOTE, TIMEOUT };

TEST(SinkStreamTest, EveryEndReturnsToWaitingForTheNextSender) {
    struct Case {
        const char* name;
        Way way;
        int msStatus;
        std::vector<const char*> lines;
    } cases[] = {
        {"local", LOCAL, -1, {"DisConnect Pre local", "DisConnect Request local"}},
        {"remote", REMOTE, -1, {"DisConnect Pre", "DisConnect Request"}},
        {"time-out", TIMEOUT, -1, {}},
        {"local, compact", LOCAL, 0, {"DisConnect Pre local"}},
        {"remote, compact", REMOTE, 0, {"DisConnect Request"}},
        {"time-out, compact", TIMEOUT, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&c] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            Receive rx;
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, c.msStatus));
            const IPAddress compactPort = address("::1", rx.getOption1());
            Peer frames;
            ASSERT_TRUE(frames.open());
            if (c.msStatus < 0) {
                ASSERT_TRUE(r.sendPacket(r.sender, 0, {1}));
            } else {
                ASSERT_TRUE(frames.sendRaw({1, 0}, compactPort));
            }
            ASSERT_TRUE(r.sink.waitPackets(1));
            static_cast<void>(r.responder.drain(Clock::fromMilli(50)));

            switch (c.way) {
            case LOCAL:
                r.host.onLoop([&r] { r.sink.stop(0, false); });
                ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
                EXPECT_EQ(rx.getStatus() & 2, 0) << "sent after bit 1 was cleared";
                break;
            case REMOTE: {
                Send bye(SORVANI::DSICONNECT_REQ, st(0));
                ASSERT_TRUE(r.sender.send(bye, r.stream));
                ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
                EXPECT_EQ(rx.getStatus() & 2, 0) << "sent after bit 1 was cleared";
                break;
            }
            case TIMEOUT:
                ASSERT_TRUE(r.sink.waitDisconnects(1));
                EXPECT_TRUE(log.has("DisConnect Timeout ", false));
                break;
            }
            ASSERT_TRUE(r.sink.waitIdle());
            for (const char* line : c.lines) {
                EXPECT_TRUE(log.has(line)) << line;
            }
            EXPECT_EQ(r.sink.disconnects.load(), 1);
            EXPECT_EQ(r.sink.getStatus() & 2, 0);
            if (c.way == TIMEOUT) {
                // Nothing was sent to the sender; its late disconnect is still answered.
                for (const Receive& got : r.sender.drain()) {
                    EXPECT_NE(got.getMessage(), SORVANI::DSICONNECT_ANS);
                }
                Send late(SORVANI::DSICONNECT_REQ, st(0));
                ASSERT_TRUE(r.sender.send(late, r.stream));
                ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
            }
            // The responder hears at once that nobody is connected.
            Receive reg;
            bool idle = false;
            while (!idle && r.responder.await(SORVANI::PORT_REGIST, reg)) {
                idle = (reg.getStatus() & 2) == 0 && r.sink.getConnectionState() == 0;
            }
            EXPECT_TRUE(idle);

            // The next sender connects and streams.
            Peer next;
            ASSERT_TRUE(next.open());
            ASSERT_TRUE(r.connect(next, PCM_44K_32, rx, c.msStatus));
            ASSERT_EQ(rx.getStatus() & 3, 3);
            Peer nextFrames;
            ASSERT_TRUE(nextFrames.open());
            if (c.msStatus < 0) {
                ASSERT_TRUE(r.sendPacket(next, 0, {2}));
            } else {
                ASSERT_TRUE(nextFrames.sendRaw({2, 0}, address("::1", rx.getOption1())));
            }
            ASSERT_TRUE(r.sink.waitPackets(2));
            EXPECT_EQ(r.sink.packets()[1].payload, bytesOf({2}));
            EXPECT_EQ(r.sink.starts.load(), 2);
            EXPECT_EQ(r.host.failures(), 0);
        });
    }
}

TEST(SinkStreamTest, ReleaseChoicesAndFailures) {
    struct Case {
        const char* name;
        bool preSecond, disconnectOk;
        int disconnects;
        bool keepsRunning;
    } cases[] = {
        {"disconnectStream releases", false, true, 1, true},
        {"preDisconnectSecond replaces it", true, true, 0, true},
        {"a failed release stops the receiver", false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&c] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            r.sink.preSecond = c.preSecond;
            r.sink.disconnectOk = c.disconnectOk;
            Receive rx;
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx));
            Send bye(SORVANI::DSICONNECT_REQ, st(0));
            ASSERT_TRUE(r.sender.send(bye, r.stream));
            ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx)) << "answered either way";
            EXPECT_EQ(r.sink.preSeconds.load(), 1);
            if (c.keepsRunning) {
                ASSERT_TRUE(r.sink.waitIdle());
                EXPECT_EQ(r.host.failures(), 0);
            } else {
                ASSERT_TRUE(r.host.waitFailure());
                EXPECT_FALSE(r.sink.isRunning());
                EXPECT_TRUE(log.has("disconnect error"));
                EXPECT_TRUE(log.has("worker_str error"));
            }
            EXPECT_EQ(r.sink.disconnects.load(), c.disconnects);
        });
    }
}

TEST(SinkStreamTest, RefusedPacketStopsTheReceiver) {
    for (int ms : {-1, 0}) {
        SCOPED_TRACE(ms < 0 ? "regular" : "compact");
        inNamespace([ms] {
            testhelpers::LogCapture log;
            Rig r;
            ASSERT_TRUE(r.open());
            r.sink.failAtPacket = 1;
            Receive rx;
            ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, ms));
            const IPAddress compactPort = address("::1", rx.getOption1());
            Peer frames;
            ASSERT_TRUE(frames.open());
            for (uint8_t q = 0; q < 2; ++q) {
                if (ms < 0) {
                    ASSERT_TRUE(r.sendPacket(r.sender, q, {q}));
                } else {
                    ASSERT_TRUE(frames.sendRaw({q, q}, compactPort));
                }
            }
            ASSERT_TRUE(r.host.waitFailure());
            EXPECT_FALSE(r.sink.isRunning());
            EXPECT_EQ(r.sink.getStatus() & 2, 0);
            EXPECT_TRUE(log.has(ms < 0 ? "er3 dissconect" : "MS er3 dissconect"));
        });
    }
}

TEST(SinkStreamTest, ClosesWhileStreamingAndOpensAgain) {
    inNamespace([] {
        NUVEL::Socket::Waiter w;
        Peer sender;
        ASSERT_TRUE(sender.open());
        {
            TestSink sink(defaultSetting(), w);
            unsigned short c = 0, s = 0;
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                ASSERT_TRUE(sink.open(c, s));
                const IPAddress control = address("::1", c);
                Send connect(SORVANI::MSCONNECT_REQ, st(0), PCM_44K_32);
                ASSERT_TRUE(sender.send(connect, control));
                // The owner's loop, run here by hand.
                Receive rx;
                for (int i = 0; i < 500 && !sink.isStreaming(); ++i) {
                    static_cast<void>(w.wait(Clock::fromMilli(10)));
                    ASSERT_TRUE(sink.controlLoop());
                }
                ASSERT_TRUE(sink.isStreaming());
                sink.close();
                sink.close();
                EXPECT_FALSE(sink.isRunning());
                EXPECT_FALSE(sink.isStreaming());
                EXPECT_TRUE(w.empty());
                c = 0;
                s = 0;
            }
            ASSERT_TRUE(sink.open(c, s));
            Send connect(SORVANI::CONNECT_REQ, st(0), PCM_44K_32);
            ASSERT_TRUE(sender.send(connect, address("::1", c)));
            for (int i = 0; i < 500 && !sink.isStreaming(); ++i) {
                static_cast<void>(w.wait(Clock::fromMilli(10)));
                ASSERT_TRUE(sink.controlLoop());
            }
            // Destroyed while streaming.
        }
    });
}

// A subclass may open its output in connectStream; the stream thread must not start the
// stream, nor hand it packets, before that returned true, and never for a refused sender.
TEST(SinkStreamTest, StreamHooksWaitForTheAcceptedConnection) {
    constexpr int CONNECTIONS = 20;
    for (int ms : {-1, 0, 2}) {
        SCOPED_TRACE(ms < 0 ? "regular" : ms == 0 ? "compact, trailing form" : "compact, leading");
        inNamespace([ms] {
            Rig r;
            ASSERT_TRUE(r.open());
            r.sink.connectSleepMs = 20; // long beside the stream thread's 1-ms polls
            Peer frames;
            ASSERT_TRUE(frames.open());
            size_t packets = 0;
            // One connection with one packet, ended by the sender.
            const auto stream = [&] {
                Receive rx;
                ASSERT_TRUE(r.connect(r.sender, PCM_44K_32, rx, ms));
                ASSERT_EQ(rx.getStatus() & 3, 3);
                if (ms < 0) {
                    ASSERT_TRUE(r.sendPacket(r.sender, 0, {1}));
                } else {
                    const std::vector<uint8_t> frame =
                        ms == 2 ? bytesOf({0, 0, 1}) : bytesOf({1, 0});
                    ASSERT_TRUE(frames.sendRaw(frame, address("::1", rx.getOption1())));
                }
                ASSERT_TRUE(r.sink.waitPackets(++packets));
                Send bye(SORVANI::DSICONNECT_REQ, st(0));
                ASSERT_TRUE(r.sender.send(bye, r.stream));
                ASSERT_TRUE(r.sender.await(SORVANI::DSICONNECT_ANS, rx));
                ASSERT_TRUE(r.sink.waitIdle());
            };
            const std::vector<std::string> one = {"connect", "connected", "start", "done",
                                                  "disconnect"};
            std::vector<std::string> expected;
            for (int i = 0; i < CONNECTIONS; ++i) {
                SCOPED_TRACE(i);
                stream();
                expected.insert(expected.end(), one.begin(), one.end());
                ASSERT_EQ(r.sink.hooks(), expected);
            }

            // A refused sender gets no stream: the next hooks are those of the next sender.
            r.sink.connectOk = false;
            Send refused(ms < 0 ? SORVANI::CONNECT_REQ : SORVANI::MSCONNECT_REQ,
                         st(static_cast<uint16_t>(ms < 0 ? 0 : ms)), PCM_44K_32);
            ASSERT_TRUE(r.sender.send(refused, r.control));
            ASSERT_TRUE(r.host.waitFailure());
            r.sink.connectOk = true;
            stream();
            expected.insert(expected.end(), {"connect", "refused"});
            expected.insert(expected.end(), one.begin(), one.end());
            EXPECT_EQ(r.sink.hooks(), expected);
            EXPECT_EQ(r.sink.starts.load(), CONNECTIONS + 1);
        });
    }
}

} // namespace
