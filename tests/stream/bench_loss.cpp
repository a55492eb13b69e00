// How the buffered sender keeps up with the audio when stream datagrams are lost.
//
// 12 s of 44.1 kHz 32-bit stereo in 5 ms cycles (two packets per cycle), from the buffered
// sender as the host drives it (thread mode CRITICAL, 100 ms info interval) to a receiver of
// this project, on loopback inside a network namespace of its own. A relay on the receiver's
// side drops the given share of the stream datagrams at random (fixed seed); the negotiation,
// the feedback and the resend requests pass untouched. The receiver plays at the nominal rate
// from its own clock once 100 ms are buffered, and reports its real buffer level (target
// 100 ms) with every feedback.
//
// Counters per form ("compact" 0: regular) and loss rate (in millionths):
//   extra_pct    datagrams sent beyond one per accepted packet, in % of the accepted ones
//   rate_pct     in-order payload rate from second 2 to 12, against nominal, in %
//   dry          times the receiver's buffer ran empty while it played (dry_ms in total)
//   min_ms       lowest buffer level seen while playing, in ms
//   requests     resend requests the sender read; back = packets it went back per request
//   late         cycles the sender ran late
// Playout runs report the real level. Capacity runs report a level of 0, so that the sender's
// rate correction sits at its upper limit (+3 %): rate_pct is then the most the form delivers
// at that loss rate, and below 0 it falls behind. The breaking point is the lowest loss rate
// whose capacity falls below 0.
//
// Run as root, not under a sanitizer: stream_bench --benchmark_filter=Loss

#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "helpers/LogCapture.h"
#include "helpers/NetNamespace.h"
#include "stream/SSyncBuffer.h"
#include "stream/Sink.h"
#include "stream/helpers/LossyRelay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using NUVEL::Clock;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;

constexpr FormatID WIRE =
    SORVANI::CHANNEL_2 | SORVANI::PCM_32 | SORVANI::RATE_44100 | SORVANI::MULTI_1;
constexpr FormatID OFFERED = SORVANI::CHANNEL_2 | SORVANI::MASK_PCM | SORVANI::RATE_44100 |
                             SORVANI::RATE_48000 | SORVANI::MULTI_1;
constexpr uint64_t BYTES_PER_SECOND = 44100 * 8;
constexpr uint16_t TARGET = 1000; // 100 ms in 100-µs steps
constexpr uint64_t TARGET_BYTES = BYTES_PER_SECOND / 10;
constexpr int STREAM_SECONDS = 12;
constexpr int WINDOW_START = 2;
constexpr unsigned UNIT_FRAMES = 441;   // 10 ms per unit
constexpr unsigned SOURCE_UNITS = 1400; // 14 s: more than 12 s at the +3 % limit

// A receiver with a playback clock: what arrives in order fills its buffer, which empties at
// the nominal rate once the target is reached. Every hook runs on the thread that receives
// the stream; the bench thread reads the published counters.
class PlayoutSink : public SORVANI::Sink {
public:
    PlayoutSink(const Setting& s, NUVEL::Socket::Waiter& w, bool levelZero)
        : Sink(s, w), levelZero_(levelZero) {}
    ~PlayoutSink() override { close(); }

    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> packets{0};
    std::atomic<unsigned> dry{0};
    std::atomic<uint64_t> dryMicros{0};
    std::atomic<uint64_t> minLevelMicros{UINT64_MAX};

    void getLatency(unsigned short&, unsigned short& b, unsigned short& c) override {
        if (c == 0) {
            c = TARGET;
        }
        b = 0;
    }
    bool checkFormat(FormatID& f) override {
        f = OFFERED;
        return true;
    }
    bool prepareFormat(SORVANI::FormatPreConfigure&) override { return true; }
    bool changeFormat(FormatConfigure&) override { return true; }
    bool connectStream(const std::string&) override { return true; }
    void startStream(Clock) override {}
    bool disconnectStream() override { return true; }
    bool doneStream(bool feedbackRequested) override {
        Clock t;
        t.now();
        received += getStream().length;
        ++packets;
        play(t);
        if (feedbackRequested) {
            static_cast<void>(updateStreamRate(0));
        }
        return true;
    }
    bool getStreamRate(unsigned short& level, unsigned short& target) override {
        target = TARGET;
        const double ms = bufferedBytes() * 1000.0 / BYTES_PER_SECOND;
        level = levelZero_ ? 0 : static_cast<unsigned short>(std::min(ms * 10.0, 65535.0));
        return true;
    }

private:
    double bufferedBytes() const { return static_cast<double>(received.load()) - consumed_; }

    // Advances the playback clock to t; an empty buffer holds it (the output plays silence).
    void play(const Clock& t) {
        if (!playing_) {
            if (received.load() < TARGET_BYTES) {
                return;
            }
            playing_ = true;
            last_ = t;
            return;
        }
        const double due = consumed_ + static_cast<double>(t.get() - last_.get()) *
                                           BYTES_PER_SECOND / Clock::SECOND;
        last_ = t;
        const double have = static_cast<double>(received.load());
        if (due > have) {
            if (!empty_) {
                ++dry;
            }
            empty_ = true;
            dryMicros += static_cast<uint64_t>((due - have) * 1e6 / BYTES_PER_SECOND);
            consumed_ = have;
        } else {
            empty_ = false;
            consumed_ = due;
        }
        // Measured before this packet's bytes count: the lowest point the output reached.
        const double before = bufferedBytes() - static_cast<double>(getStream().length);
        const auto micros = static_cast<uint64_t>(std::max(0.0, before) * 1e6 / BYTES_PER_SECOND);
        if (micros < minLevelMicros.load()) {
            minLevelMicros = micros;
        }
    }

    const bool levelZero_;
    bool playing_ = false;
    bool empty_ = false;
    double consumed_ = 0;
    Clock last_;
};

struct Figures {
    bool ok = false;
    std::string error;
    double extraPct = 0;
    double ratePct = 0;
    unsigned dry = 0;
    double dryMs = 0;
    double minMs = 0;
    double requests = 0;
    double back = 0;
    double late = 0;
};

std::vector<uint8_t> tone(unsigned unit) {
    std::vector<uint8_t> bytes(UNIT_FRAMES * 8);
    uint32_t x = unit * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// One 12-second stream; runs inside the namespace.
Figures stream(bool compact, uint32_t lossPerMillion, bool levelZero) {
    Figures f;
    NUVEL::IPAddress any;
    NUVEL::Socket responder; // takes the receiver's registrations and the sender's debug lines
    if (!responder.open(NUVEL::Socket::UDPV6ONLY) ||
        !responder.bindV6(any, SORVANI::Sink::RESPONDER_PORT)) {
        f.error = "responder port";
        return f;
    }
    SORVANI::Sink::Setting setting;
    setting.instance = 1;
    setting.name = "Playout";
    setting.prof = 44;
    setting.min = 333;
    setting.max = 1000;
    NUVEL::Socket::Waiter waiter;
    PlayoutSink sink(setting, waiter, levelZero);
    unsigned short controlPort = 0;
    unsigned short streamPort = 0;
    if (!sink.open(controlPort, streamPort)) {
        f.error = "receiver open";
        return f;
    }
    std::atomic<bool> hosting{true};
    std::thread host([&] {
        while (hosting.load() && waiter.wait(Clock::fromMilli(10)) != NUVEL::Socket::WaitError &&
               sink.controlLoop()) {
        }
    });
    sinktest::LossyRelay relay;
    relay.dropSynchroNode = !compact;
    relay.dropPerMillion = lossPerMillion;
    relay.seed = 17 + lossPerMillion;
    relay.urgent = true;
    NUVEL::IPAddress receiver;
    receiver.addr[15] = 1;
    receiver.set_port(controlPort);

    testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
    SORVANI::SSyncBuffer sender;
    const auto fail = [&](const char* what) {
        f.error = what;
        sender.close();
        relay.stop();
        hosting = false;
        host.join();
        sink.close();
        return f;
    };
    if (!relay.start(receiver)) {
        return fail("relay start");
    }
    if (!sender.open(SORVANI::SSync::CRITICAL, Clock::fromMilli(100), 0, "VantorelleHost",
                     SORVANI::SSync::SORVANI_TAG, -1, -1, 0) ||
        !sender.setSink(relay.control(), Clock(0), false) ||
        !sender.setSinkConfigure(FormatConfigure{WIRE}) ||
        !sender.configTransferFix(Clock::fromMilli(5), 0) ||
        !sender.setupBuffer(UNIT_FRAMES, 1, false, FormatConfigure{0})) {
        return fail("negotiation");
    }
    for (unsigned unit = 0; unit < SOURCE_UNITS; ++unit) {
        const std::vector<uint8_t> bytes = tone(unit);
        if (!sender.addStream(NUVEL::BufferCS_const(bytes.data(), bytes.size()))) {
            return fail("source");
        }
    }
    if (!sender.connectPrepare() || !sender.connect(false, -1) || !sender.connectWait() ||
        sender.getState() != 2) {
        return fail("connect");
    }
    sender.play();
    sender.pre_disconnect(true);
    Clock begin;
    begin.now();
    Clock::sleep(Clock::fromMilli(WINDOW_START * 1000));
    Clock from;
    from.now();
    const uint64_t bytesFrom = sink.received.load();
    Clock::sleep(Clock(begin.get() + Clock::fromMilli(STREAM_SECONDS * 1000).get() - from.get()));
    Clock to;
    to.now();
    const uint64_t bytesTo = sink.received.load();
    const bool streaming = sender.getState() == 2;
    sender.close();
    Clock::sleep(Clock::fromMilli(50));
    relay.stop();
    hosting = false;
    host.join();
    sink.close();
    if (!streaming) {
        f.error = "the stream ended early";
        return f;
    }

    const double seconds = static_cast<double>(to.get() - from.get()) / Clock::SECOND;
    const double rate = static_cast<double>(bytesTo - bytesFrom) / seconds;
    const auto accepted = static_cast<double>(sink.packets.load());
    f.extraPct = (relay.streamDatagrams() - accepted) * 100.0 / accepted;
    f.ratePct = (rate / BYTES_PER_SECOND - 1.0) * 100.0;
    f.dry = sink.dry.load();
    f.dryMs = static_cast<double>(sink.dryMicros.load()) / 1000.0;
    const uint64_t lowest = sink.minLevelMicros.load();
    f.minMs = lowest == UINT64_MAX ? 0 : static_cast<double>(lowest) / 1000.0;
    uint64_t back = 0;
    const std::vector<std::string> resends = log.starting("   count resend ");
    for (const std::string& line : resends) {
        back += std::stoul(line.substr(line.rfind(' ') + 1));
    }
    f.requests = static_cast<double>(resends.size());
    f.back = resends.empty() ? 0 : static_cast<double>(back) / static_cast<double>(resends.size());
    f.late = static_cast<double>(log.starting("over time ").size() -
                                 log.starting("over time change").size() -
                                 log.starting("over time recover").size());
    f.ok = true;
    return f;
}

void runLoss(benchmark::State& state, bool levelZero) {
    const bool compact = state.range(0) != 0;
    const auto loss = static_cast<uint32_t>(state.range(1));
    Figures f;
    for (auto _ : state) {
        testhelpers::NetNamespace ns("loss");
        if (!ns.ok() || !ns.run([&] { f = stream(compact, loss, levelZero); })) {
            f.error = "namespace (run as root)";
        }
    }
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    state.counters["extra_pct"] = f.extraPct;
    state.counters["rate_pct"] = f.ratePct;
    state.counters["dry"] = f.dry;
    state.counters["dry_ms"] = f.dryMs;
    state.counters["min_ms"] = f.minMs;
    state.counters["requests"] = f.requests;
    state.counters["back"] = f.back;
    state.counters["late"] = f.late;
}

void BM_LossPlayout(benchmark::State& state) {
    runLoss(state, false);
}
void BM_LossCapacity(benchmark::State& state) {
    runLoss(state, true);
}

BENCHMARK(BM_LossPlayout)
    ->ArgNames({"compact", "loss_ppm"})
    ->ArgsProduct({{0, 1}, {0, 10000, 20000, 50000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_LossCapacity)
    ->ArgNames({"compact", "loss_ppm"})
    ->ArgsProduct({{0, 1}, {10000, 20000, 50000, 100000, 150000, 200000, 250000, 300000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
