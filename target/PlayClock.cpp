/*
 * Models how many received bytes a player has consumed. add counts received bytes and starts play
 * once the backlog reaches the target; playedBy extrapolates consumption from elapsed time at the
 * rate corrected by ppm_. level returns the backlog and treats consumption catching up with
 * reception as an underrun, which stops play until the target is refilled.
 */
#include "target/PlayClock.h"

namespace VantorelleTarget {

void PlayClock::start(uint64_t bytesPerSecond, uint64_t targetBytes) {
    bytesPerSecond_ = bytesPerSecond;
    target_ = targetBytes;
    received_ = 0;
    playedBefore_ = 0;
    runStart_ = NUVEL::Clock();
    playing_ = false;
    underruns_ = 0;
}

uint64_t PlayClock::playedBy(NUVEL::Clock now) const {
    // Before play starts, or when the clock has not moved on, only the bytes settled at the last
    // stop count.
    if (!playing_ || now.get() <= runStart_.get()) {
        return playedBefore_;
    }
    // bytes = elapsed ps × rate × (1e6 + ppm) / 1e18, without overflow for hours of play.
    const unsigned __int128 elapsed = now.get() - runStart_.get();
    // For one SECOND at 176400 bytes per second with ppm_ 100: 176400 × 1000100 / 1000000 gives
    // 176417, truncated.
    const unsigned __int128 scaled =
        elapsed * bytesPerSecond_ * static_cast<uint64_t>(1'000'000 + static_cast<int64_t>(ppm_));
    return playedBefore_ +
           static_cast<uint64_t>(
               scaled / (static_cast<unsigned __int128>(NUVEL::Clock::SECOND) * 1'000'000U));
}

void PlayClock::add(uint64_t bytes, NUVEL::Clock now) {
    static_cast<void>(level(now)); // settles an underrun before the new bytes count
    received_ += bytes;
    if (!playing_ && received_ - playedBefore_ >= target_) {
        playing_ = true;
        runStart_ = now;
    }
}

uint64_t PlayClock::level(NUVEL::Clock now) {
    const uint64_t played = playedBy(now);
    if (played >= received_ && playing_) {
        ++underruns_;
        playing_ = false;
        // Later bytes count from this point, so play restarts only after a fresh target's worth
        // arrives.
        playedBefore_ = received_;
        return 0;
    }
    return received_ - played;
}

} // namespace VantorelleTarget
