#pragma once

#include "foundation/Clock.h"

#include <cstdint>

namespace SORVANI {

// The receiver's profile word (option2 of PARAMETER_ANS): how the sender may cut its stream.
using ProfileID = uint16_t;

// Only the sender's own limit bounds the cycle; the receiver's min and max are not checked.
constexpr ProfileID PROFILE_LIMIT_ONLY = 0x01;
// Fixed packet size ("Var"); clear: fixed cycle ("Fix").
constexpr ProfileID PROFILE_VAR = 0x02;
// Search upwards from the receiver's min (at least the sender's limit); clear: use its max.
constexpr ProfileID PROFILE_START_MIN = 0x04;
// Search the number of packets per cycle as well.
constexpr ProfileID PROFILE_SEARCH_COUNT = 0x08;
// Lock the packet size to the receiver's own cycle.
constexpr ProfileID PROFILE_SINK_CYCLE = 0x20;

// How one stream is cut into cycles and packets. A plain value, copied into the sender's
// profile slots; the sender's worker reads it.
struct Profile {
    // Values of mode.
    static constexpr uint32_t MODE_VAR = 0;        // fixed packet size, the cycle follows feedback
    static constexpr uint32_t MODE_FIX = 1;        // fixed cycle, frames per packet follow feedback
    static constexpr uint32_t MODE_RANDOM = 2;     // as MODE_FIX, each cycle drawn at random
    static constexpr uint32_t MODE_SINK_CYCLE = 3; // fixed packet size locked to the receiver

    NUVEL::Clock cycle = NUVEL::Clock(NUVEL::Clock::SECOND); // length of one transfer cycle
    uint32_t fixedBytes = 0;   // payload of every packet in modes 0 and 3; 0 in modes 1 and 2
    uint32_t maxBytes = 0;     // largest payload expected (equals fixedBytes in modes 0 and 3)
    uint32_t frames = 0;       // frames per packet times 16384 (14 fraction bits)
    uint16_t packets = 1;      // packets per cycle
    NUVEL::Clock minimumCycle; // shortest random cycle (mode 2 only)
    uint32_t mode = MODE_VAR;
};

} // namespace SORVANI
