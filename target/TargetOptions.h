#pragma once

#include "format/FormatID.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace VantorelleTarget {

// The target's command line, every value checked. Defaults: everything offered (2-channel
// PCM 16, 24 and 32-bit up to 768 kHz, DSD64 to DSD512 in all four word orders), no phase
// report, 100 ms latency, exact clock, no files, no sound device, no stamps, receiver number 2.
struct TargetOptions {
    // The four DSD word orders, in this order: LSB first little-endian, LSB big, MSB little,
    // MSB big (as format words: 0x02510000, 0x02910000, 0x02610000, 0x02A10000).
    static constexpr std::array<SORVANI::FormatID, 4> DSD_ORDERS = {
        SORVANI::DSD1_LSB_LITTLE_32, SORVANI::DSD1_LSB_BIG_32, SORVANI::DSD1_MSB_LITTLE_32,
        SORVANI::DSD1_MSB_BIG_32};

    std::string name = "VantorelleTarget"; // announced to the responder and finders
    uint16_t instance = 2;                 // receiver number: ports 19642 + 2n, 19643 + 2n
    std::string outDir;                    // one file per stream here; empty: no files
    std::array<bool, 3> pcmBits = {true, true, true}; // 16, 24, 32-bit
    uint32_t maxPcmMultiple = 16;                     // of 44.1 and 48 kHz: 1 to 16
    std::array<bool, 4> dsdOrders = {true, true, true, true};
    uint32_t maxDsdMultiple = 512; // of 44.1 and 48 kHz: 64 to 512
    uint16_t phase = 0;            // Sink setting: 0 none, 0x01 normal, 0x101 invert
    uint32_t latencyMs = 100;      // the buffer the target keeps and reports
    int32_t ppm = 0;               // own clock: > 0 fast, < 0 slow
    std::string alsa;              // ALSA device name; empty: none
    std::string stamps;            // arrival and level record (StampLog); empty: none
    uint16_t mtu = 1500;           // receive room per datagram
    int logLevel = 5;              // syslog severity threshold, 0 to 7
    bool verbose = false;          // log lines also on standard output

    // The PCM set (0 when no PCM is offered).
    SORVANI::FormatID pcmSet() const;
    // One set per DSD word order offered.
    std::vector<SORVANI::FormatID> dsdSets() const;
};

enum class ParseOutcome {
    RUN,     // options valid: run
    HELP,    // --help asked: print usageText() and end with 0
    VERSION, // --version asked: print the version and end with 0
    ERROR,   // `error` says what is wrong: print it and end with 2
};

ParseOutcome parseOptions(int argc, const char* const* argv, TargetOptions& options,
                          std::string& error);
// The --help text.
std::string usageText();

} // namespace VantorelleTarget
