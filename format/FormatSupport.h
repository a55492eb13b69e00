/*
 * Answers range questions about a set of formats held as a union of FormatID bits. Each minimum
 * scans its field from the lowest bit up, and each maximum scans from the highest bit down. Both
 * return the channel count, width or rate of the first set bit they find, or 0 when the field is
 * empty. admits tests whether a whole format word lies inside the set.
 */
#pragma once

#include "format/FormatID.h"

#include <cstddef>

namespace SORVANI {

// A set of formats: the union of every FormatID a receiver admits. Each query tests bits in a
// fixed order and answers 0 when the field is empty.
struct FormatSupport {
    // An empty set admits only the word 0, since 0 & id == 0.
    FormatID id = 0;

    // True when every bit of `c` is in this set.
    constexpr bool admits(FormatID c) const { return (c & id) == c; }

    // Bits 0-5 in the order of the CHANNEL constants; a set holding 0x02 and 0x08 gives minimum 2
    // and maximum 6. Bits 6-7 are ignored.
    constexpr uint32_t getChMin() const {
        constexpr uint32_t counts[] = {1, 2, 4, 6, 8, 16};
        for (int b = 0; b < 6; ++b) {
            if ((id >> b) & 1) {
                return counts[b];
            }
        }
        return 0;
    }
    constexpr uint32_t getChMax() const {
        constexpr uint32_t counts[] = {1, 2, 4, 6, 8, 16};
        for (int b = 5; b >= 0; --b) {
            if ((id >> b) & 1) {
                return counts[b];
            }
        }
        return 0;
    }
    constexpr bool havePCM() const { return (id & MASK_PCM) != 0; }
    constexpr bool haveDSD() const { return (id & MASK_DSD) != 0; }
    // DSD rules come first, so a set holding DSD_1 and PCM_24 gives 1. Integer and float types of
    // the same size share one answer.
    constexpr uint32_t getBitsMin() const {
        constexpr Rule rules[] = {{DSD_1, 1},
                                  {DSD_4, 4},
                                  {PCM_8, 8},
                                  {PCM_16, 16},
                                  {PCM_24, 24},
                                  {PCM_32 | PCM_FLOAT32, 32},
                                  {PCM_64 | PCM_FLOAT64, 64}};
        return firstOf(rules);
    }
    constexpr uint32_t getBitsMax() const {
        constexpr Rule rules[] = {{PCM_64 | PCM_FLOAT64, 64},
                                  {PCM_32 | PCM_FLOAT32, 32},
                                  {PCM_24, 24},
                                  {PCM_16, 16},
                                  {PCM_8, 8},
                                  {DSD_4, 4},
                                  {DSD_1, 1}};
        return firstOf(rules);
    }
    // A set holding RATE_44100 and RATE_48000 gives minimum 44100 and maximum 48000.
    constexpr uint32_t getSpeedBaseMin() const {
        constexpr Rule rules[] = {{RATE_8000, 8000}, {RATE_44100, 44100}, {RATE_48000, 48000}};
        return firstOf(rules);
    }
    constexpr uint32_t getSpeedBaseMax() const {
        constexpr Rule rules[] = {{RATE_48000, 48000}, {RATE_44100, 44100}, {RATE_8000, 8000}};
        return firstOf(rules);
    }
    // Bit 35 + k stands for 2^k; bits 36 and 41 give minimum 2 and maximum 64.
    constexpr uint32_t getSpeedMultMin() const {
        for (int k = 0; k <= 12; ++k) {
            if ((id >> (35 + k)) & 1) {
                return 1U << k;
            }
        }
        return 0;
    }
    constexpr uint32_t getSpeedMultMax() const {
        for (int k = 12; k >= 0; --k) {
            if ((id >> (35 + k)) & 1) {
                return 1U << k;
            }
        }
        return 0;
    }

private:
    // A field test: the answer for the first rule whose mask meets the word.
    struct Rule {
        FormatID mask;
        uint32_t answer;
    };
    // The order of the rules sets the priority: the first mask that meets id wins.
    template <size_t N> constexpr uint32_t firstOf(const Rule (&rules)[N]) const {
        for (const Rule& r : rules) {
            if ((id & r.mask) != 0) {
                return r.answer;
            }
        }
        return 0;
    }
};

} // namespace SORVANI
