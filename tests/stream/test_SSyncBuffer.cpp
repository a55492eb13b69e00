#include "stream/SSyncBuffer.h"

#include "helpers/NetNamespace.h"
#include "stream/helpers/ScriptedReceiver.h"
#include "stream/helpers/SenderSetup.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace SORVANI;
using NUVEL::Clock;
using streamtest::Packet;
using streamtest::ScriptedReceiver;
using streamtest::TEST_FORMAT;
using streamtest::TEST_FRAME;

constexpr auto LONG_WAIT = std::chrono::seconds(20);

// A data unit whose bytes all carry its number (never 0, the mute byte).
std::vector<uint8_t> dataUnit(unsigned number, size_t bytes) {
    return std::vector<uint8_t>(bytes, static_cast<uint8_t>(number % 250 + 1));
}

// A ring loaded as the host does: `silent` units of `frames` frames, then `units` data units.
void load(SSyncBuffer& b, unsigned long frames, unsigned long silent, unsigned units,
          bool started) {
    ASSERT_TRUE(b.setupBuffer(frames, silent, started, FormatConfigure{TEST_FORMAT}));
    for (unsigned i = 0; i < units; ++i) {
        const std::vector<uint8_t> bytes = dataUnit(i, frames * TEST_FRAME);
        ASSERT_TRUE(b.addStream(NUVEL::BufferCS_const{bytes.data(), bytes.size()}));
    }
}

uint8_t firstByte(const Stream& s) {
    return s.size == 0 ? 0xFF : s.data[0];
}

TEST(SSyncBufferTest, SilentLeadInThenEmpty) {
    struct Case {
        const char* name;
        bool started;
        bool lastResult;
        uint64_t lastSize;
    };
    // Not started: one hundredth of a second of silence of the source format (441 frames).
    const Case cases[] = {{"started: an empty ring ends the data", true, false, 0},
                          {"not started: silence", false, true, 1764}};
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSyncBuffer sender;
        ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                          streamtest::fixProfile(Clock::fromMilli(5), 2)));
        load(sender, 4410, 3, 0, c.started);
        EXPECT_EQ(sender.getLastBufferCount(), 3u);
        Stream unit;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(sender.getNewStream(unit));
            ASSERT_EQ(unit.size, 4410u * TEST_FRAME);
            EXPECT_TRUE(
                std::all_of(unit.data, unit.data + unit.size, [](uint8_t b) { return b == 0; }));
        }
        EXPECT_TRUE(sender.buffer_empty());
        EXPECT_EQ(sender.getNewStream(unit), c.lastResult);
        if (c.lastResult) {
            EXPECT_EQ(unit.size, c.lastSize);
        }
    }
}

TEST(SSyncBufferTest, CountsFollowAddsAndHandOuts) {
    SSyncBuffer sender;
    load(sender, 100, 3, 10, false);
    EXPECT_EQ(sender.getLastBufferCount(), 13u);
    Stream unit;
    std::vector<uint8_t> firsts;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sender.getNewStream(unit));
        firsts.push_back(firstByte(unit));
    }
    EXPECT_EQ(sender.getLastBufferCount(), 8u);
    EXPECT_EQ(firsts, (std::vector<uint8_t>{0, 0, 0, 1, 2}));
    // A handed-out unit is a view: it holds no storage of its own.
    EXPECT_TRUE(unit.storage.empty());
    EXPECT_EQ(unit.size, 100u * TEST_FRAME);
}

TEST(SSyncBufferTest, SeekStaysInsideTheRing) {
    struct Case {
        const char* name;
        int handedOut;
        long n;
        unsigned long count;
        uint8_t next; // first byte of the unit handed out next (0xFF: none)
    };
    // Ring of 14 slots: write at slot 0, lead-in 3, data units 1..10 (bytes 1..10).
    const Case cases[] = {
        {"forward to the end", 5, 100, 0, 0xFF},
        {"back to the slot after write", 5, -100, 13, 0},
        {"zero moves nothing", 5, 0, 8, 3},
        {"two forward", 5, 2, 6, 5},
        {"one back", 5, -1, 9, 2},
        {"back from the start stays", 0, -3, 13, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSyncBuffer sender;
        load(sender, 10, 3, 10, true);
        Stream unit;
        for (int i = 0; i < c.handedOut; ++i) {
            ASSERT_TRUE(sender.getNewStream(unit));
        }
        sender.seek(c.n);
        EXPECT_EQ(sender.getLastBufferCount(), c.count);
        if (c.next != 0xFF) {
            ASSERT_TRUE(sender.getNewStream(unit));
            EXPECT_EQ(firstByte(unit), c.next);
        } else {
            EXPECT_TRUE(sender.buffer_empty());
        }
    }
}

TEST(SSyncBufferTest, SeekAndRewindStopPlaying) {
    SSyncBuffer sender;
    load(sender, 10, 1, 4, true);
    sender.play();
    ASSERT_TRUE(sender.isPlay());
    sender.seek(3);
    EXPECT_FALSE(sender.isPlay());
    EXPECT_EQ(sender.getLastBufferCount(), 2u);
    sender.play();
    sender.seek_front();
    EXPECT_FALSE(sender.isPlay());
    EXPECT_EQ(sender.getLastBufferCount(), 5u);
}

TEST(SSyncBufferTest, DrainEndsTheDataAndKeepsEndingIt) {
    SSyncBuffer sender;
    load(sender, 10, 1, 1, false);
    sender.pre_disconnect(true);
    Stream unit;
    ASSERT_TRUE(sender.getNewStream(unit));
    ASSERT_TRUE(sender.getNewStream(unit));
    EXPECT_FALSE(sender.getNewStream(unit));
    EXPECT_EQ(unit.size, 0u);
    EXPECT_FALSE(sender.getNewStream(unit));
    // play() lifts the drain: a ring that was not started hands out silence again.
    sender.play();
    EXPECT_TRUE(sender.getNewStream(unit));
}

TEST(SSyncBufferTest, StopReturnsWithoutAWorker) {
    // No worker can acknowledge: stop() must not wait for one, playing or not.
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "play flag set" : "play flag clear");
        SSyncBuffer sender;
        load(sender, 10, 1, 1, true);
        if (playing) {
            sender.play();
        }
        sender.stop();
        EXPECT_FALSE(sender.isPlay());
        sender.stop(); // twice
    }
}

TEST(SSyncBufferTest, StopReturnsBesideAPausedWorker) {
    // A paused worker sends silence without asking for data, so it never acknowledges.
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    SSyncBuffer sender;
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    load(sender, 441, 1, 3, true);
    ASSERT_TRUE(sender.connect(false, -1));
    ASSERT_TRUE(sender.connectWait());
    sender.stop();
    EXPECT_EQ(sender.getState(), 2);
    EXPECT_EQ(sender.getLastBufferCount(), 4u); // nothing was taken
    sender.disconnect();
    EXPECT_EQ(sender.getState(), 0);
}

TEST(SSyncBufferTest, DrainWithDisconnectOnDrainEndsTheStreamOnce) {
    testhelpers::NetNamespace ns("ssyncbuffer");
    ASSERT_TRUE(ns.ok());
    // At protocol log level 6 the sender starts its debug thread, which talks to port 19642
    // of the receiver's host: a namespace of its own keeps that port to this test.
    ASSERT_TRUE(ns.run([] {
        ScriptedReceiver receiver(streamtest::pcmScript());
        ASSERT_TRUE(receiver.start());
        std::vector<uint8_t> expected;
        size_t dsiconnects = 0;
        std::vector<std::string> flagLines;
        {
            testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
            SSyncBuffer sender;
            ASSERT_TRUE(streamtest::negotiate(sender, receiver,
                                              streamtest::fixProfile(Clock::fromMilli(5), 2)));
            load(sender, 441, 1, 4, false);
            for (unsigned i = 0; i < 4; ++i) {
                const std::vector<uint8_t> unit = dataUnit(i, 441 * TEST_FRAME);
                expected.insert(expected.end(), unit.begin(), unit.end());
            }
            ASSERT_TRUE(sender.connect(false, -1));
            ASSERT_TRUE(sender.connectWait());
            ASSERT_EQ(sender.getState(), 2);
            sender.play();
            sender.pre_disconnect(true);
            ASSERT_TRUE(streamtest::waitIdle(sender, LONG_WAIT));
            dsiconnects = receiver.countStream(DSICONNECT_REQ);
            // Asking again after the end requests nothing more.
            Stream unit;
            EXPECT_FALSE(sender.getNewStream(unit));
            sender.close();
            flagLines = log.starting("discone flgset");
        }
        EXPECT_EQ(dsiconnects, 1u);
        EXPECT_EQ(flagLines.size(), 1u);
        const std::vector<Packet> packets = receiver.packets();
        ASSERT_FALSE(packets.empty());
        std::vector<uint8_t> all = streamtest::joined(packets);
        const auto start = std::find_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; });
        ASSERT_GE(static_cast<size_t>(all.end() - start), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start));
        EXPECT_TRUE(std::all_of(start + static_cast<long>(expected.size()), all.end(),
                                [](uint8_t b) { return b == 0; }));
    }));
}

TEST(SSyncBufferTest, StopWaitsForTheWorkerToSwitchToSilence) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    SSyncBuffer sender;
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    // 200 ms of queued data: stop() comes long before the ring could run dry on its own.
    load(sender, 441, 1, 20, true);
    ASSERT_TRUE(sender.connect(false, -1));
    ASSERT_TRUE(sender.connectWait());
    sender.play();
    sender.stop();
    // The acknowledgement comes from the silent unit, which is only handed out once the
    // queued data has gone.
    EXPECT_FALSE(sender.isPlay());
    EXPECT_TRUE(sender.buffer_empty());
    EXPECT_EQ(sender.getState(), 2);
    sender.disconnect();
    EXPECT_EQ(sender.getState(), 0);
    EXPECT_EQ(receiver.countStream(DSICONNECT_REQ), 1u);
    const std::vector<uint8_t> all = streamtest::joined(receiver.packets());
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; }),
              20 * 441 * TEST_FRAME);
}

// A producer that fills every free slot with the next numbered unit.
class Producer : public SSyncBuffer {
public:
    ~Producer() override { close(); }
    void notifyStreamDone(Stream& unit, bool consumed) override {
        unit.resize(441 * TEST_FRAME, static_cast<uint8_t>(produced_ % 250 + 1));
        ++produced_;
        static_cast<void>(consumed);
    }
    unsigned produced() const { return produced_.load(); }

private:
    std::atomic<unsigned> produced_{0};
};

TEST(SSyncBufferTest, BufferThreadRefillsTheRingAndStopsWithIt) {
    ScriptedReceiver receiver(streamtest::pcmScript());
    ASSERT_TRUE(receiver.start());
    Producer sender;
    ASSERT_TRUE(
        streamtest::negotiate(sender, receiver, streamtest::fixProfile(Clock::fromMilli(5), 2)));
    load(sender, 441, 3, 0, true);
    ASSERT_TRUE(sender.connect(true, -1));
    ASSERT_TRUE(sender.connectWait());
    sender.play();
    ASSERT_TRUE(receiver.waitFor(
        [&] {
            const std::vector<uint8_t> all = streamtest::joined(receiver.packets());
            return std::count_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; }) >
                   6 * 441 * TEST_FRAME;
        },
        LONG_WAIT));
    sender.stop(); // the producer gives up, the ring drains, the worker acknowledges
    const unsigned produced = sender.produced();
    sender.close(); // the buffer thread must not hang on the stop request
    EXPECT_EQ(sender.getState(), 0);
    // Produced units arrive whole and in their order.
    const std::vector<uint8_t> all = streamtest::joined(receiver.packets());
    std::vector<uint8_t> runs;
    size_t runLength = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == 0) {
            continue;
        }
        if (runs.empty() || runs.back() != all[i]) {
            if (!runs.empty()) {
                EXPECT_EQ(runLength, 441u * TEST_FRAME) << "unit " << runs.size();
            }
            runs.push_back(all[i]);
            runLength = 0;
        }
        ++runLength;
    }
    ASSERT_GE(runs.size(), 6u);
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k], k % 250 + 1);
    }
    EXPECT_LE(runs.size(), produced);
}

} // namespace
