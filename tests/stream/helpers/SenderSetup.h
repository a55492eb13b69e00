#pragma once

// Shared set-up of the sender tests: a PCM format, the receiver script that offers it, small
// transfer profiles and the negotiation in the host's order.

#include "foundation/Clock.h"
#include "format/FormatID.h"
#include "stream/Profile.h"
#include "stream/SSync.h"
#include "stream/helpers/ScriptedReceiver.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace streamtest {

// 44.1 kHz, 16-bit, two channels: four bytes per frame, 176,400 bytes per second.
inline constexpr SORVANI::FormatID TEST_FORMAT =
    SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_44100 | SORVANI::MULTI_1;
inline constexpr SORVANI::FormatID TEST_MASK = SORVANI::CHANNEL_2 | SORVANI::PCM_16 |
                                               SORVANI::RATE_44100 | SORVANI::RATE_48000 |
                                               SORVANI::MULTI_1;
inline constexpr unsigned TEST_FRAME = 4;

inline Script pcmScript() {
    Script s;
    s.formats[0] = TEST_MASK;
    s.formats[TEST_MASK & SORVANI::MASK_PCM] = TEST_MASK;
    return s;
}

// Fixed cycle: the frames of one cycle spread over `packets` packets (with the fraction).
inline SORVANI::Profile fixProfile(NUVEL::Clock cycle, uint16_t packets) {
    SORVANI::Profile p;
    p.cycle = cycle;
    p.packets = packets;
    p.frames = static_cast<uint32_t>(44100ull * cycle.micro() * 16384 / 1'000'000 / packets);
    p.maxBytes = ((p.frames + 16383) >> 14) * TEST_FRAME + TEST_FRAME * 8;
    p.mode = SORVANI::Profile::MODE_FIX;
    return p;
}

// Fixed packet size: `bytes` per packet, the cycle they last.
inline SORVANI::Profile varProfile(uint32_t bytes, uint16_t packets) {
    SORVANI::Profile p;
    p.fixedBytes = bytes;
    p.maxBytes = bytes;
    p.packets = packets;
    p.frames = bytes / TEST_FRAME * 16384;
    p.cycle = NUVEL::Clock(static_cast<uint64_t>(bytes) * packets * NUVEL::Clock::SECOND /
                           (44100ull * TEST_FRAME));
    p.mode = SORVANI::Profile::MODE_VAR;
    return p;
}

// open, setSink, setSinkConfigure and the profile, as the host does before connecting.
inline bool negotiate(SORVANI::SSync& s, const ScriptedReceiver& r, const SORVANI::Profile& p,
                      unsigned mode = 0, NUVEL::Clock info = NUVEL::Clock::fromMilli(10)) {
    return s.open(static_cast<SORVANI::SSync::THRED_MODE>(mode), info, 0, "TestSender",
                  SORVANI::SSync::SORVANI_TAG, -1, -1, 0) &&
           s.setSink(r.controlAddress(), NUVEL::Clock(0), false) &&
           s.setSinkConfigure(SORVANI::FormatConfigure{TEST_FORMAT}) && s.setConfigTransfer(p);
}

// Waits until the sender's worker has ended (state 0).
inline bool waitIdle(const SORVANI::SSync& s, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (s.getState() != 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        NUVEL::Clock::sleep(NUVEL::Clock::fromMilli(2));
    }
    return true;
}

// The payload bytes of the packets in arrival order.
inline std::vector<uint8_t> joined(const std::vector<Packet>& packets, size_t from = 0) {
    std::vector<uint8_t> out;
    for (size_t i = from; i < packets.size(); ++i) {
        out.insert(out.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    return out;
}

} // namespace streamtest
