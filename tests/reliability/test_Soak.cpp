// Soak: looped playback over a veth link that loses 0.5 % of the stream on the target's
// input, for VANTORELLE_SOAK_MINUTES (3 in CI, 120 with VANTORELLE_RELIABILITY=long). Every
// loop that reaches the target is the whole source; the resident memory, descriptors and
// threads of the host and the target, sampled all along, stay flat.

#include "reliability/helpers/Impair.h"
#include "system/helpers/SystemRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using systemtest::Host;
using systemtest::Road;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned LOSS_PERMILLE = 5;
constexpr double SOURCE_SECONDS = 5;
// Resident memory may settle during the first quarter (buffers reach their working size;
// the address sanitizer's quarantine fills); after that it must stay within this margin.
constexpr long RSS_MARGIN_KB = 16 * 1024;

struct SampleSt {
    long seconds = 0;
    reliability::ProcessSampleSt host;
    reliability::ProcessSampleSt target;
};

// Largest rise of `value` from the end of the settling quarter on.
template <typename Get> long riseAfterSettling(const std::vector<SampleSt>& samples, Get value) {
    const size_t settled = samples.size() / 4;
    long base = value(samples[settled]);
    long top = base;
    for (size_t i = settled; i < samples.size(); ++i) {
        top = std::max(top, value(samples[i]));
    }
    return top - base;
}

} // namespace

TEST(Soak, LoopedPlaybackWithLoss) {
    const unsigned minutes =
        reliability::envNumber("VANTORELLE_SOAK_MINUTES", reliability::longForm() ? 120 : 3);
    const unsigned every =
        reliability::envNumber("VANTORELLE_SOAK_SAMPLE_SECONDS", reliability::longForm() ? 60 : 10);
    reliability::smallQuarantine();
    Road road;
    ASSERT_TRUE(road.ok());
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    reliability::InputDrops drops(road.targetMachine(), road.controlPort());
    ASSERT_TRUE(drops.ok() && drops.random(LOSS_PERMILLE));
    const std::string source = road.work("soak.wav");
    ASSERT_TRUE(reliability::makeNoise(source, SOURCE_SECONDS));
    ASSERT_TRUE(road.upload(*host, source, true));
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    ASSERT_FALSE(receiver.empty());
    hosttest::Controller reports;
    const std::string port = host->address.substr(host->address.find(',') + 1);
    ASSERT_TRUE(reports.connect(host->machine, static_cast<uint16_t>(std::stoul(port))));
    ASSERT_NE(reports.registerForReports(), "<none>");
    ASSERT_TRUE(road.connect(*host, receiver));
    ASSERT_TRUE(reports.waitForLine("Status", "Play", 60000)) << road.diagnostics();
    const std::vector<pid_t> targetPids = reliability::namespacePids(road.targetMachine());
    ASSERT_EQ(targetPids.size(), 1u);

    std::vector<SampleSt> samples;
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    for (Clock::time_point next = start; Clock::now() < end; next += std::chrono::seconds(every)) {
        std::this_thread::sleep_until(std::min(next, end));
        SampleSt s;
        s.seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        s.host = reliability::sampleProcess(host->process.pid());
        s.target = reliability::sampleProcess(targetPids.front());
        samples.push_back(s);
        // Progress for a long run; the table follows at the end.
        std::fprintf(stderr, "soak: %ld s host_rss_kB=%ld target_rss_kB=%ld\n", s.seconds,
                     s.host.rssKb, s.target.rssKb);
        ASSERT_TRUE(host->process.running() && road.target.running()) << road.diagnostics();
        // The report lines pile up unread otherwise.
        static_cast<void>(reports.drain(10));
    }
    const size_t loopLines = systemtest::countLines(host->process.output(), "Loop:");
    ASSERT_TRUE(reports.sendLine("Seek", "Quit"));
    const std::string summary = road.summary(1);
    ASSERT_FALSE(summary.empty());
    const uint64_t dropped = drops.dropped();

    std::printf("\nSoak: %u min of looped %.0f-s audio, %.1f %% loss on the target's input; "
                "samples every %u s\n",
                minutes, SOURCE_SECONDS, LOSS_PERMILLE / 10.0, every);
    std::printf("%7s %12s %9s %8s %12s %9s %8s\n", "t_s", "host_rss_kB", "host_fds", "host_thr",
                "target_rss_kB", "tgt_fds", "tgt_thr");
    for (const SampleSt& s : samples) {
        std::printf("%7ld %12ld %9ld %8ld %12ld %9ld %8ld\n", s.seconds, s.host.rssKb,
                    s.host.descriptors, s.host.threads, s.target.rssKb, s.target.descriptors,
                    s.target.threads);
    }
    const reliability::LoopCheckSt loops = reliability::checkLoops(
        reliability::widenedFrames(source), targettest::fields(summary).at("file"));
    std::printf("loops at the target: %s; host rewinds %zu; datagrams dropped %llu\n%s\n",
                loops.describe().c_str(), loopLines, static_cast<unsigned long long>(dropped),
                summary.c_str());
    std::fflush(stdout);

    EXPECT_GT(dropped, 0u);
    ASSERT_TRUE(loops.readable);
    EXPECT_EQ(loops.foreign, 0u) << loops.describe();
    // Every loop is the source whole: no packet of audio skipped, none taken for another.
    EXPECT_TRUE(loops.skips.empty()) << loops.describe();
    // Only the last round may be cut short (by the quit); every other is the whole source.
    EXPECT_LE(loops.cut, 1u) << loops.describe();
    if (loops.cut == 1) {
        EXPECT_EQ(loops.lastCut, loops.runs) << loops.describe();
    }
    EXPECT_GE(loops.loops + 1, loopLines) << loops.describe();
    ASSERT_GE(samples.size(), 4u);
    const auto field = [](long reliability::ProcessSampleSt::*f, bool ofHost) {
        return [f, ofHost](const SampleSt& s) { return (ofHost ? s.host : s.target).*f; };
    };
    using P = reliability::ProcessSampleSt;
    EXPECT_LE(riseAfterSettling(samples, field(&P::rssKb, true)), RSS_MARGIN_KB);
    EXPECT_LE(riseAfterSettling(samples, field(&P::rssKb, false)), RSS_MARGIN_KB);
    EXPECT_EQ(riseAfterSettling(samples, field(&P::descriptors, true)), 0);
    EXPECT_EQ(riseAfterSettling(samples, field(&P::descriptors, false)), 0);
    EXPECT_EQ(riseAfterSettling(samples, field(&P::threads, true)), 0);
    EXPECT_EQ(riseAfterSettling(samples, field(&P::threads, false)), 0);
}
