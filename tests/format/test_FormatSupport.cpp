/*
 * Checks FormatSupport, a 64-bit capability set with the same bit layout as a format word but able
 * to hold many channel, type, base and multiplier bits at once. The range queries turn the set
 * bits of each group into the smallest and largest channel count, bit depth, base rate or
 * multiplier they stand for, giving 0 when the group has no recognised bit, and admits accepts a
 * format word only when all its bits lie inside the set. Each test wraps table rows in a
 * FormatSupport and compares the results.
 */
#include "format/FormatSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace SORVANI {
namespace {

static_assert(sizeof(FormatSupport) == sizeof(FormatID));
static_assert(std::is_trivially_copyable_v<FormatSupport>);

constexpr FormatID ALL = ~0ULL;

TEST(FormatSupportTest, ChannelRange) {
    struct Case {
        const char* name;
        FormatID set;
        uint32_t min;
        uint32_t max;
    };
    // Bits 6 and 7 are ignored and both ends come from the six channel bits; CHANNEL_2 | CHANNEL_6
    // gives 2 to 6 though 4 is absent, so the range says nothing about counts in between.
    const Case cases[] = {
        {"empty", 0, 0, 0},
        {"only bits 6 and 7", 0xC0, 0, 0},
        {"no channel bits, other fields full", ALL & ~MASK_CHANNEL, 0, 0},
        {"mono", CHANNEL_1, 1, 1},
        {"16 only", CHANNEL_16, 16, 16},
        {"2 and 6", CHANNEL_2 | CHANNEL_6, 2, 6},
        {"4 and 8", CHANNEL_4 | CHANNEL_8, 4, 8},
        {"6 with unused bits", CHANNEL_6 | 0xC0, 6, 6},
        {"all six", 0x3F, 1, 16},
        {"everything", ALL, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatSupport s{c.set};
        EXPECT_EQ(s.getChMin(), c.min);
        EXPECT_EQ(s.getChMax(), c.max);
    }
}

TEST(FormatSupportTest, SampleTypeRange) {
    struct Case {
        const char* name;
        FormatID set;
        bool pcm;
        bool dsd;
        uint32_t min;
        uint32_t max;
    };
    // Depths come from DSD_1 = 1, DSD_4 = 4, PCM types 8 to 64 and floats 32 and 64, compared as
    // values rather than bit positions, so DSD_4 with PCM_8 spans 4 to 8; unnamed bits 15, 18 and
    // 19 still set havePCM or haveDSD but add no depth.
    const Case cases[] = {
        {"empty", 0, false, false, 0, 0},
        {"DSD_1 and PCM_16", DSD_1 | PCM_16, true, true, 1, 16},
        {"DSD_1", DSD_1, false, true, 1, 1},
        {"DSD_4", DSD_4, false, true, 4, 4},
        {"both DSD", DSD_1 | DSD_4, false, true, 1, 4},
        {"DSD_4 and PCM_8", DSD_4 | PCM_8, true, true, 4, 8},
        {"PCM_8", PCM_8, true, false, 8, 8},
        {"PCM_24 and PCM_32", PCM_24 | PCM_32, true, false, 24, 32},
        {"PCM_FLOAT32", PCM_FLOAT32, true, false, 32, 32},
        {"PCM_FLOAT64", PCM_FLOAT64, true, false, 64, 64},
        {"PCM_64", PCM_64, true, false, 64, 64},
        {"PCM_8 and PCM_FLOAT64", PCM_8 | PCM_FLOAT64, true, false, 8, 64},
        {"PCM_16 and PCM_FLOAT32", PCM_16 | PCM_FLOAT32, true, false, 16, 32},
        {"all PCM", 0x7F00, true, false, 8, 64},
        {"bit 15 only", 1ULL << 15, true, false, 0, 0},
        {"bit 18 only", 1ULL << 18, false, true, 0, 0},
        {"bit 19 only", 1ULL << 19, false, true, 0, 0},
        {"DSD order and word code only", MASK_DSD_ORDER | MASK_DSD_WORD, false, false, 0, 0},
        {"everything", ALL, true, true, 1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatSupport s{c.set};
        EXPECT_EQ(s.havePCM(), c.pcm);
        EXPECT_EQ(s.haveDSD(), c.dsd);
        EXPECT_EQ(s.getBitsMin(), c.min);
        EXPECT_EQ(s.getBitsMax(), c.max);
    }
}

TEST(FormatSupportTest, RateRange) {
    struct Case {
        const char* name;
        FormatID set;
        uint32_t baseMin;
        uint32_t baseMax;
        uint32_t multMin;
        uint32_t multMax;
    };
    // Bases and multipliers are ranged separately, so multipliers with no base still give a
    // multiplier range, and 8000 counts as a base alongside 44100 and 48000.
    const Case cases[] = {
        {"empty", 0, 0, 0, 0, 0},
        {"8000 only", RATE_8000, 8000, 8000, 0, 0},
        {"44100 only", RATE_44100, 44100, 44100, 0, 0},
        {"48000 only", RATE_48000, 48000, 48000, 0, 0},
        {"8000 and 48000", RATE_8000 | RATE_48000, 8000, 48000, 0, 0},
        {"44100 and 48000, x1 to x4", RATE_44100 | RATE_48000 | MULTI_1 | MULTI_2 | MULTI_4, 44100,
         48000, 1, 4},
        {"x4096 only", MULTI_4096, 0, 0, 4096, 4096},
        {"x2 and x2048", MULTI_2 | MULTI_2048, 0, 0, 2, 2048},
        {"x64", RATE_44100 | MULTI_64, 44100, 44100, 64, 64},
        {"all rate bits", MASK_RATE, 8000, 48000, 1, 4096},
        {"top bits only", MASK_TOP, 0, 0, 0, 0},
        {"other fields only", ALL & ~MASK_RATE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatSupport s{c.set};
        EXPECT_EQ(s.getSpeedBaseMin(), c.baseMin);
        EXPECT_EQ(s.getSpeedBaseMax(), c.baseMax);
        EXPECT_EQ(s.getSpeedMultMin(), c.multMin);
        EXPECT_EQ(s.getSpeedMultMax(), c.multMax);
    }
}

TEST(FormatSupportTest, EachMultiplierBitAlone) {
    // Each of the 13 multiplier bits, 35 to 47, decodes on its own to 1 << k.
    for (int k = 0; k <= 12; ++k) {
        SCOPED_TRACE(k);
        const FormatSupport s{MULTI_1 << k};
        EXPECT_EQ(s.getSpeedMultMin(), 1u << k);
        EXPECT_EQ(s.getSpeedMultMax(), 1u << k);
    }
}

// A set admits a format when every bit of the format is in the set.
TEST(FormatSupportTest, Admits) {
    const FormatID sink =
        CHANNEL_1 | CHANNEL_2 | PCM_16 | PCM_24 | RATE_44100 | RATE_48000 | MULTI_1 | MULTI_2;
    const FormatID dsdSink = CHANNEL_2 | DSD_1 | DSD_LSB | DSD_MSB | DSD_LITTLE | DSD_WORD32 |
                             RATE_44100 | MULTI_64 | MULTI_128;
    struct Case {
        const char* name;
        FormatID set;
        FormatID format;
        bool admitted;
    };
    // An empty format is admitted by any set and an empty set refuses stereo PCM_16; the word code
    // must match bit for bit, so code 3 is refused because its bit 24 lies outside a set holding
    // only bit 25 of that byte.
    const Case cases[] = {
        {"stereo PCM_16 44100", sink, CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_1, true},
        {"mono PCM_24 96000", sink, CHANNEL_1 | PCM_24 | RATE_48000 | MULTI_2, true},
        {"channel missing", sink, CHANNEL_6 | PCM_16 | RATE_44100 | MULTI_1, false},
        {"type missing", sink, CHANNEL_2 | PCM_32 | RATE_44100 | MULTI_1, false},
        {"multiplier missing", sink, CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_4, false},
        {"base missing", sink, CHANNEL_2 | PCM_16 | RATE_8000, false},
        {"top bit missing", sink, CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_1 | (1ULL << 63), false},
        {"empty format", sink, 0, true},
        {"empty set", 0, CHANNEL_2 | PCM_16, false},
        {"DSD LSB little x64", dsdSink, CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100 | MULTI_64,
         true},
        {"DSD MSB little x128", dsdSink, CHANNEL_2 | DSD1_MSB_LITTLE_32 | RATE_44100 | MULTI_128,
         true},
        {"DSD big-endian missing", dsdSink, CHANNEL_2 | DSD1_LSB_BIG_32 | RATE_44100 | MULTI_64,
         false},
        {"DSD word code differs", dsdSink,
         CHANNEL_2 | DSD_1 | DSD_LSB | DSD_LITTLE | 0x03000000 | RATE_44100 | MULTI_64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatSupport{c.set}.admits(c.format), c.admitted);
    }
}

} // namespace
} // namespace SORVANI
