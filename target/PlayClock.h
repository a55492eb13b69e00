#pragma once

#include "foundation/Clock.h"

#include <cstdint>

namespace VantorelleTarget {

// The play-out of a stream on this program's own clock: bytes arrive, and once the buffer
// holds the target level (the latency), they are consumed at the stream's nominal byte rate
// made fast or slow by `ppm`. An empty buffer is an underrun: play-out stops and starts again
// at the target level, as a sound device recovers. One owner; not thread-safe.
class PlayClock {
public:
    // ppm > 0: the clock runs fast (drains more than the nominal rate).
    explicit PlayClock(int32_t ppm = 0) : ppm_(ppm) {}

    // A new stream of `bytesPerSecond`, starting to play at `targetBytes` buffered.
    void start(uint64_t bytesPerSecond, uint64_t targetBytes);
    // `bytes` arrived at `now`.
    void add(uint64_t bytes, NUVEL::Clock now);
    // Bytes buffered at `now` (arrived and not yet played).
    uint64_t level(NUVEL::Clock now);

    bool playing() const { return playing_; }
    uint64_t underruns() const { return underruns_; }
    int32_t ppm() const { return ppm_; }

private:
    uint64_t playedBy(NUVEL::Clock now) const;

    int32_t ppm_;
    uint64_t bytesPerSecond_ = 0;
    uint64_t target_ = 0;
    uint64_t received_ = 0;
    uint64_t playedBefore_ = 0; // bytes played before the current run started
    NUVEL::Clock runStart_;     // start of the current run of play-out
    bool playing_ = false;
    uint64_t underruns_ = 0;
};

} // namespace VantorelleTarget
