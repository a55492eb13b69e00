#pragma once

#include <cstdint>

namespace NUVEL {

// A count of picoseconds: a point on the monotonic clock or a duration. 0 means "no time set";
// a value taken with now() is never 0. Arithmetic and comparison work on the integer value.
class Clock {
public:
    static constexpr uint64_t NANOSECOND = 1'000ULL;
    static constexpr uint64_t MICROSECOND = 1'000'000ULL;
    static constexpr uint64_t MILLISECOND = 1'000'000'000ULL;
    static constexpr uint64_t SECOND = 1'000'000'000'000ULL;

    constexpr Clock() = default;
    constexpr Clock(uint64_t picoseconds) : clock(picoseconds) {}

    static constexpr Clock fromMicro(uint64_t us) { return Clock(us * MICROSECOND); }
    static constexpr Clock fromMilli(uint64_t ms) { return Clock(ms * MILLISECOND); }

    // Reads CLOCK_MONOTONIC into this clock (0 is stored as 1) and returns it.
    Clock& now();
    // Sleeps for `duration` on the monotonic clock, resuming after signals until the whole
    // time has passed; 0 returns at once.
    static void sleep(Clock duration);

    // 0 when equal, else the sign of (this - other) as a signed 64-bit number after
    // wrap-around: 1 when this clock is later, -1 when earlier.
    [[nodiscard]] constexpr int Comp(const Clock& other) const {
        if (clock == other.clock) {
            return 0;
        }
        return static_cast<int64_t>(clock - other.clock) > 0 ? 1 : -1;
    }

    constexpr uint64_t get() const { return clock; }
    constexpr uint64_t micro() const { return clock / MICROSECOND; }
    constexpr operator uint64_t() const { return clock; }

    constexpr Clock& operator+=(uint64_t d) {
        clock += d;
        return *this;
    }
    constexpr Clock& operator-=(uint64_t d) {
        clock -= d;
        return *this;
    }
    constexpr Clock& operator*=(uint64_t m) {
        clock *= m;
        return *this;
    }
    constexpr Clock& operator/=(uint64_t d) {
        clock /= d;
        return *this;
    }

private:
    uint64_t clock = 0;
};

} // namespace NUVEL
