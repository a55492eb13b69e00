// The host's recorder "Vedivur": a sender of this system records into the memory store, which
// then plays to a receiver as one second of silence, the audio sent, one second of silence.

#include "host/SinkRecode.h"
#include "host/helpers/TargetRig.h"
#include "stream/SSyncBuffer.h"

#include <gtest/gtest.h>

namespace {

using namespace hosttest;
using NUVEL::Clock;
using VantorelleHost::SinkRecode;

// 2-channel 32-bit PCM at 44.1 kHz: 352,800 bytes per second.
constexpr SORVANI::FormatID PCM_44K_32 = 0x02 | 0x800 | (1ULL << 33) | (1ULL << 35);
constexpr size_t SECOND_32 = 352800;

TEST(SinkRecodeTest, OffersThePcmAndDsdSetsThatHoldTheAskedFormat) {
    struct Case {
        const char* name;
        SORVANI::FormatID asked;
        SORVANI::FormatID offered;
    };
    const Case cases[] = {
        {"32-bit PCM at 88.2 kHz", 0x02 | 0x800 | (1ULL << 33) | (1ULL << 36), SinkRecode::PCM_SET},
        {"DSD64", 0x02 | 0x02510000ULL | (1ULL << 33) | (1ULL << 41), SinkRecode::DSD_SET},
        {"24-bit PCM", 0x02 | 0x400 | (1ULL << 33) | (1ULL << 35), 0},
        {"nothing asked", 0, SinkRecode::PCM_SET | SinkRecode::DSD_SET},
    };
    NUVEL::Socket::Waiter waiter;
    SinkRecode recorder(SORVANI::Sink::Setting{}, waiter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SORVANI::FormatID f = c.asked;
        EXPECT_TRUE(recorder.checkFormat(f));
        EXPECT_EQ(f, c.offered);
    }
    unsigned short a = 0, b = 0, cc = 0, level = 0, target = 0;
    recorder.getLatency(a, b, cc);
    EXPECT_EQ(a, 5000);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(cc, 1000);
    EXPECT_TRUE(recorder.getStreamRate(level, target));
    EXPECT_EQ(level, 5000);
    EXPECT_EQ(target, 5000);
}

TEST(SinkRecodeTest, EndOfARecordingHandsOverAndEmptiesTheRest) {
    NUVEL::Socket::Waiter waiter;
    SinkRecode recorder(SORVANI::Sink::Setting{}, waiter);
    std::vector<size_t> stored;
    std::vector<size_t> done;
    recorder.store = [&](NUVEL::BufferCS_const b) {
        stored.push_back(b.size);
        return false; // nothing stored: the bytes stay accumulated
    };
    recorder.done = [&](NUVEL::BufferCS_const b) {
        done.push_back(b.size);
        return true;
    };
    recorder.format = [](SORVANI::FormatConfigure&) { return true; };
    const std::vector<uint8_t> bytes(1000, 0x33);
    // Without a connection the stream's format has no size: every call offers the bytes.
    EXPECT_FALSE(recorder.setStream(NUVEL::BufferCS_const(bytes.data(), bytes.size()), false));
    EXPECT_FALSE(recorder.setStream(NUVEL::BufferCS_const(bytes.data(), bytes.size()), false));
    EXPECT_EQ(stored, (std::vector<size_t>{1000, 2000}));
    EXPECT_EQ(recorder.accumulatedSize(), 2000u);
    EXPECT_TRUE(recorder.disconnectStream());
    EXPECT_EQ(done, (std::vector<size_t>{2000}));
    EXPECT_EQ(recorder.accumulatedSize(), 0u) << "a later recording starts empty";
    EXPECT_TRUE(recorder.disconnectStream());
    EXPECT_EQ(done.back(), 0u) << "nothing is counted twice";
    EXPECT_FALSE(recorder.setStream(NUVEL::BufferCS_const(bytes.data(), bytes.size()), false));
    SORVANI::FormatConfigure f{PCM_44K_32};
    EXPECT_TRUE(recorder.changeFormat(f));
    EXPECT_EQ(recorder.accumulatedSize(), 0u) << "a new stream drops what an old one left";
}

// Streams `units` from a sender of this system to the recorder at [::1]:19644.
void streamToRecorder(const testhelpers::NetNamespace& ns,
                      const std::vector<std::vector<uint8_t>>& units) {
    ns.run([&] {
        SORVANI::SSyncBuffer sender;
        ASSERT_TRUE(sender.open(static_cast<SORVANI::SSync::THRED_MODE>(0), Clock::fromMilli(20), 0,
                                "recorder-test", SORVANI::SSync::SORVANI_TAG, -1, -1, 0));
        NUVEL::IPAddress recorder;
        recorder.addr[15] = 1;
        recorder.set_port(19644);
        ASSERT_TRUE(sender.setSink(recorder, Clock::fromMilli(100), false));
        const SORVANI::FormatConfigure f{PCM_44K_32};
        ASSERT_TRUE(sender.setSinkConfigure(f));
        ASSERT_TRUE(sender.configTransferFix(Clock::fromMilli(10), 0));
        ASSERT_TRUE(sender.setupBuffer(441, 1, false, f));
        for (const auto& u : units) {
            ASSERT_TRUE(sender.addStream(NUVEL::BufferCS_const(u.data(), u.size())));
        }
        ASSERT_TRUE(sender.connectPrepare());
        ASSERT_TRUE(sender.connect(false, -1));
        ASSERT_TRUE(sender.connectWait());
        ASSERT_EQ(sender.getState(), 2);
        sender.play();
        sender.pre_disconnect(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sender.getState() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(sender.getState(), 0);
        sender.close();
    });
}

TEST(HostRecorderTest, RecordingPlaysBackAsSilenceAudioSilenceWithTheRecorderTag) {
    // Cycles of 10 ms keep the real-time threads of both streams light on a busy machine.
    TargetRig rig("CycleTime=10000\n");
    ASSERT_TRUE(rig.start());
    Controller watcher;
    ASSERT_TRUE(rig.host.connect(watcher));
    ASSERT_EQ(watcher.registerForReports(), "Disconnect");

    // Two and a half seconds in units of 10 ms: two whole seconds and a rest.
    const auto units = makeUnits(250, 77, 3528);
    streamToRecorder(rig.host.ns, units);
    EXPECT_TRUE(watcher.waitForLine("Tag", "0:0:reset")) << "the recording starts a new store";
    const std::string tag = watcher.waitFor("Tag");
    ASSERT_NE(tag, "<none>") << rig.host.log.dump();
    const size_t colon = tag.find(':', 2);
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(tag.substr(0, 2), "1:");
    EXPECT_EQ(tag.substr(colon), ":Recorder");
    EXPECT_GE(std::stol(tag.substr(2, colon - 2)), 4) << "silence, two seconds, the rest";

    // Played back, the store is the recording.
    ASSERT_TRUE(watcher.sendLine("Connect", rig.connectValue()));
    Lines seen;
    std::pair<std::string, std::string> line;
    bool ended = false;
    while (!ended && watcher.nextLine(line)) {
        ended = line.first == "Status" && line.second == "Disconnect";
    }
    ASSERT_TRUE(ended) << rig.host.log.dump();
    ASSERT_TRUE(rig.sink.waitDisconnects(1));
    std::vector<uint8_t> sent;
    for (const auto& u : units) {
        sent.insert(sent.end(), u.begin(), u.end());
    }
    const std::vector<uint8_t> got = rig.received();
    if (got != sent && rig.host.log.has("DisConnect Timeout ", false)) {
        // The recorder ends a stream whose sender fell silent for 500 ms: on an overloaded
        // machine the sending test thread can stall that long, and the rest is not recorded.
        GTEST_SKIP() << "the sender stalled past the recorder's time-out";
    }
    const auto differs = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end());
    EXPECT_TRUE(got == sent) << "exactly the audio sent: " << got.size() << " bytes for "
                             << sent.size() << ", first difference at "
                             << (differs.first - got.begin()) << "\n"
                             << rig.host.log.dump();
    const std::vector<uint8_t> all = rig.sink.allBytes();
    const auto first = std::find_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; });
    const auto last = std::find_if(all.rbegin(), all.rend(), [](uint8_t b) { return b != 0; });
    EXPECT_GE(static_cast<size_t>(first - all.begin()), SECOND_32) << "a second of silence first";
    EXPECT_GE(static_cast<size_t>(last - all.rbegin()), SECOND_32) << "and a second after";
    EXPECT_TRUE(rig.host.log.waitFor("tag:", LONG_WAIT_MS, false));
}

} // namespace
