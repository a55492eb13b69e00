/*
 * Checks Clock. now() must give nonzero, non-decreasing stamps, and Comp must order stamps across
 * 64-bit wrap-around. The cases also cover the unit constants and arithmetic, and check that sleep
 * returns for zero and short durations.
 */
#include "foundation/Clock.h"

#include <gtest/gtest.h>

namespace {

using NUVEL::Clock;

TEST(ClockTest, NowIsNeverZeroAndMonotonic) {
    Clock a;
    Clock b;
    a.now();
    b.now();
    EXPECT_NE(a.get(), 0U);
    EXPECT_GE(b.Comp(a), 0);
}

// The expected signs are those of a minus b taken modulo 2^64 as a signed value. UINT64_MAX minus
// 1 wraps to -2, and 0 minus 2^63 is the most negative value, so both give -1.
TEST(ClockTest, CompTakesTheSignAfterWrapAround) {
    struct Case {
        const char* name;
        uint64_t a;
        uint64_t b;
        int expected;
    } cases[] = {
        {"equal", 5, 5, 0},
        {"later", 6, 5, 1},
        {"earlier", 5, 6, -1},
        {"wrapped: max is just before 1", UINT64_MAX, 1, -1},
        {"wrapped: 1 is just after max", 1, UINT64_MAX, 1},
        {"half range apart", 0, 1ULL << 63, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Clock(c.a).Comp(Clock(c.b)), c.expected);
    }
}

TEST(ClockTest, UnitsAndArithmetic) {
    EXPECT_EQ(Clock::SECOND, 0xE8D4A51000ULL);
    EXPECT_EQ(Clock::fromMicro(500).get(), 500 * Clock::MICROSECOND);
    Clock c = Clock::fromMilli(3);
    c += Clock::MILLISECOND;
    c -= 2 * Clock::MICROSECOND;
    EXPECT_EQ(c.get(), 4 * Clock::MILLISECOND - 2 * Clock::MICROSECOND);
    // 3 ms plus 1 ms minus 2 us is 3998 us, and halving that gives 1999 us.
    c /= 2;
    EXPECT_EQ(c.micro(), 1999U);
    EXPECT_TRUE(Clock(1) < Clock(2));
}

TEST(ClockTest, SleepReturnsForZeroAndShortDurations) {
    Clock before;
    before.now();
    Clock::sleep(Clock(0));
    Clock::sleep(Clock::fromMicro(200));
    Clock after;
    after.now();
    EXPECT_GE(after.Comp(before), 0);
}

} // namespace
