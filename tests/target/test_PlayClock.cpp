// Play-out on the target's own clock: the buffer level that its rate feedback reports.

#include "target/PlayClock.h"

#include <gtest/gtest.h>

namespace {

using NUVEL::Clock;
using VantorelleTarget::PlayClock;

constexpr uint64_t RATE = 176400;  // bytes per second: 2-channel 16-bit PCM at 44.1 kHz
constexpr uint64_t TARGET = 17640; // 100 ms

Clock at(uint64_t ms) {
    return Clock(Clock::SECOND + ms * Clock::MILLISECOND);
}

TEST(PlayClockTest, FillsToTheTargetThenDrainsAtTheNominalRate) {
    PlayClock c;
    c.start(RATE, TARGET);
    c.add(TARGET / 2, at(0));
    EXPECT_FALSE(c.playing());
    EXPECT_EQ(c.level(at(500)), TARGET / 2) << "nothing plays before the target level";
    c.add(TARGET / 2, at(500));
    EXPECT_TRUE(c.playing());
    EXPECT_EQ(c.level(at(550)), TARGET - RATE * 50 / 1000);
    EXPECT_EQ(c.underruns(), 0u);
}

TEST(PlayClockTest, PpmMakesTheClockDrainFasterOrSlower) {
    struct Case {
        const char* name;
        int32_t ppm;
        uint64_t level; // after one second of play-out with 2 s buffered (whole bytes played)
    };
    const Case cases[] = {
        {"exact", 0, RATE},
        {"fast by 1000 ppm", 1000, 2 * RATE - 176576},  // 176400 x 1.001 = 176576.4
        {"slow by 1000 ppm", -1000, 2 * RATE - 176223}, // 176400 x 0.999 = 176223.6
        {"fast by 500 ppm", 500, 2 * RATE - 176488},    // 176400 x 1.0005 = 176488.2
        {"slow by 500 ppm", -500, 2 * RATE - 176311},   // 176400 x 0.9995 = 176311.8
        {"fast by 100 ppm", 100, 2 * RATE - 176417},    // 176400 x 1.0001 = 176417.64
        {"slow by 100 ppm", -100, 2 * RATE - 176382},   // 176400 x 0.9999 = 176382.36
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PlayClock c(k.ppm);
        c.start(RATE, TARGET);
        c.add(2 * RATE, at(0));
        EXPECT_EQ(c.level(at(1000)), k.level);
    }
}

// Ten minutes of play-out, as a rate-control run lasts: the offset is exact to the byte, with
// no drift from rounding on the way.
TEST(PlayClockTest, TenMinutesOfPlayOutDrainExactlyTheNominalBytesMadeFastOrSlow) {
    const struct {
        int32_t ppm;
        uint64_t played; // 176400 x 600 x (1 + ppm / 1e6)
    } cases[] = {{0, 105840000}, {100, 105850584}, {-100, 105829416}, {-500, 105787080}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ppm);
        PlayClock c(k.ppm);
        c.start(RATE, TARGET);
        c.add(700 * RATE, at(0));
        EXPECT_EQ(c.level(at(600'000)), 700 * RATE - k.played);
        EXPECT_EQ(c.underruns(), 0u);
    }
}

TEST(PlayClockTest, AnEmptyBufferIsAnUnderrunAndPlayWaitsForTheTargetAgain) {
    PlayClock c;
    c.start(RATE, TARGET);
    c.add(TARGET, at(0));
    EXPECT_EQ(c.level(at(200)), 0u);
    EXPECT_EQ(c.underruns(), 1u);
    EXPECT_FALSE(c.playing());
    c.add(TARGET / 2, at(300));
    EXPECT_EQ(c.level(at(400)), TARGET / 2) << "held until the target level is back";
    c.add(TARGET / 2, at(400));
    EXPECT_EQ(c.level(at(410)), TARGET - RATE * 10 / 1000);
    EXPECT_EQ(c.underruns(), 1u);
}

} // namespace
