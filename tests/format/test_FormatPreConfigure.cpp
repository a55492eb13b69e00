/*
 * Checks FormatPreConfigure, a 64-bit announcement word built from a FormatConfigure and a
 * latency. The tests expect the channel byte, rate field and top bits to be copied from the
 * format, bits 8-15 to hold one class bit chosen from the format's type, and bits 16-31 to hold
 * the latency. Comparing an announcement with a FormatConfigure checks channel, class, rate and
 * top bits but not latency, so announcements of one format with different latencies both match it.
 * The setters are tested on raw words to show each writes only its own field.
 */
#include "format/FormatPreConfigure.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace SORVANI {
namespace {

constexpr FormatID RATE_44100_X1 = RATE_44100 | MULTI_1;
constexpr FormatID RATE_44100_X64 = RATE_44100 | MULTI_64;

TEST(FormatPreConfigureTest, ClassFromFormat) {
    struct Case {
        const char* name;
        FormatID type;
        uint64_t cls;
        bool isPCM;
        bool isSigned;
        bool isFloat;
        bool isDSD;
        bool isDSD1;
        bool isDSD4;
    };
    // Class choice seen in the rows: any PCM bit gives PRE_FLOAT for a lone float type and
    // PRE_SIGNED otherwise, even for mixed or unnamed types; with no PCM bit, exactly one DSD type
    // gives PRE_DSD4, and anything else, an empty type included, gives PRE_DSD1. The class queries
    // then read the class byte, so an empty format answers isDSD1.
    const Case cases[] = {
        {"PCM_8", PCM_8, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM_16", PCM_16, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM_24", PCM_24, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM_32", PCM_32, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM_64", PCM_64, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM_FLOAT32", PCM_FLOAT32, PRE_FLOAT, true, false, true, false, false, false},
        {"PCM_FLOAT64", PCM_FLOAT64, PRE_FLOAT, true, false, true, false, false, false},
        // 1-bit DSD is announced as PRE_DSD4; the receiver compares with the same rule.
        {"DSD_1", DSD1_LSB_LITTLE_32, PRE_DSD4, false, false, false, true, false, true},
        {"DSD_4", DSD_4 | DSD_MSB | DSD_BIG | DSD_WORD32, PRE_DSD4, false, false, false, true,
         false, true},
        {"no type", 0, PRE_DSD1, false, false, false, true, true, false},
        {"both DSD types", DSD_1 | DSD_4, PRE_DSD1, false, false, false, true, true, false},
        {"bit 18", 1ULL << 18, PRE_DSD1, false, false, false, true, true, false},
        {"float and integer", PCM_16 | PCM_FLOAT32, PRE_SIGNED, true, true, false, false, false,
         false},
        {"bit 15", 1ULL << 15, PRE_SIGNED, true, true, false, false, false, false},
        {"PCM and DSD", PCM_FLOAT32 | DSD_1, PRE_SIGNED, true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatPreConfigure p(FormatConfigure{CHANNEL_2 | c.type | RATE_44100_X64}, 0);
        EXPECT_EQ(p.getPreFormat(), c.cls);
        EXPECT_EQ(p.isPCM(), c.isPCM);
        EXPECT_EQ(p.isSigned(), c.isSigned);
        EXPECT_EQ(p.isFloat(), c.isFloat);
        EXPECT_EQ(p.isDSD(), c.isDSD);
        EXPECT_EQ(p.isDSD1(), c.isDSD1);
        EXPECT_EQ(p.isDSD4(), c.isDSD4);
    }
}

TEST(FormatPreConfigureTest, WordLayout) {
    struct Case {
        const char* name;
        FormatID format;
        unsigned short latency;
        uint64_t word;
    };
    // For example stereo PCM_16 at 44100 with latency 0x1234 becomes CHANNEL_2 | 0x100 |
    // 0x12340000 plus the unchanged rate field.
    const Case cases[] = {
        {"stereo PCM_16 44100", CHANNEL_2 | PCM_16 | RATE_44100_X1, 0x1234,
         CHANNEL_2 | PRE_SIGNED | (0x1234ULL << 16) | RATE_44100_X1},
        {"6 channels float 96000", CHANNEL_6 | PCM_FLOAT32 | RATE_48000 | MULTI_2, 0,
         CHANNEL_6 | PRE_FLOAT | RATE_48000 | MULTI_2},
        // DSD order and word size are dropped; the top bits travel along.
        {"DSD with top bits", CHANNEL_16 | DSD1_MSB_BIG_32 | RATE_44100_X64 | (0xABCDULL << 48),
         0xFFFF, CHANNEL_16 | PRE_DSD4 | 0xFFFF0000ULL | RATE_44100_X64 | (0xABCDULL << 48)},
        {"unused channel bits copied", 0xC1 | PCM_8, 1, 0xC1 | PRE_SIGNED | (1ULL << 16)},
        {"empty", 0, 0, PRE_DSD1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatPreConfigure p(FormatConfigure{c.format}, c.latency);
        EXPECT_EQ(p.id, c.word);
        EXPECT_EQ(p.getLatency(), c.latency);
    }
}

TEST(FormatPreConfigureTest, CompareWithFormat) {
    const FormatID pcm = CHANNEL_2 | PCM_16 | RATE_44100_X1;
    const FormatID dsd = CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100_X64;
    struct Case {
        const char* name;
        FormatID announced;
        unsigned short latency;
        FormatID format;
        bool equal;
    };
    // Equality needs channel byte, class, rate field and top bits to match; PCM_16 and PCM_24
    // share PRE_SIGNED and DSD_1 and DSD_4 share PRE_DSD4, so those pairs compare equal, and DSD
    // order bits never enter the word.
    const Case cases[] = {
        {"same format", pcm, 100, pcm, true},
        {"latency never compared", pcm, 0xFFFF, pcm, true},
        {"same signed class", pcm, 100, CHANNEL_2 | PCM_24 | RATE_44100_X1, true},
        {"other class", pcm, 100, CHANNEL_2 | PCM_FLOAT32 | RATE_44100_X1, false},
        {"other channel byte", pcm, 100, CHANNEL_1 | PCM_16 | RATE_44100_X1, false},
        {"other base", pcm, 100, CHANNEL_2 | PCM_16 | RATE_48000 | MULTI_1, false},
        {"other multiplier", pcm, 100, CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_2, false},
        {"other top bits", pcm, 100, pcm | (1ULL << 63), false},
        {"DSD order ignored", dsd, 7, CHANNEL_2 | DSD1_MSB_BIG_32 | RATE_44100_X64, true},
        {"DSD_1 and DSD_4 share a class", dsd, 7,
         CHANNEL_2 | DSD_4 | DSD_LSB | DSD_LITTLE | DSD_WORD32 | RATE_44100_X64, true},
        {"DSD against PCM", dsd, 7, CHANNEL_2 | PCM_16 | RATE_44100_X64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatPreConfigure p(FormatConfigure{c.announced}, c.latency);
        EXPECT_EQ(p == FormatConfigure{c.format}, c.equal);
    }
}

TEST(FormatPreConfigureTest, AnnouncementsDifferingOnlyInLatencyCompareEqual) {
    const FormatConfigure c{CHANNEL_8 | PCM_FLOAT64 | RATE_48000 | MULTI_4};
    const FormatPreConfigure early(c, 10);
    const FormatPreConfigure late(c, 5000);
    // The ids differ only in bits 16-31 yet both compare equal, so == cannot tell two latencies
    // apart; id or getLatency can.
    EXPECT_NE(early.id, late.id);
    EXPECT_TRUE(early == c);
    EXPECT_TRUE(late == c);
}

TEST(FormatPreConfigureTest, SetLatencyTouchesOnlyItsField) {
    const unsigned short latencies[] = {0, 1, 0x00FF, 0x8000, 0xFFFF};
    const uint64_t others = ~0xFFFF0000ULL;
    for (const unsigned short latency : latencies) {
        SCOPED_TRACE(latency);
        // Every bit outside the latency field is set and the old latency is nonzero, so the setter
        // has to clear the old value and leave bits 0-15 and 32-63 alone.
        FormatPreConfigure p(others | 0x5A5A0000ULL);
        p.setLatency(latency);
        EXPECT_EQ(p.getLatency(), latency);
        EXPECT_EQ(p.id, others | (static_cast<uint64_t>(latency) << 16));
    }
}

TEST(FormatPreConfigureTest, SetPreFormatReplacesClass) {
    struct Case {
        const char* name;
        FormatPreID pre;
    };
    const Case cases[] = {
        {"PRE_SIGNED", PRE_SIGNED},
        {"PRE_FLOAT", PRE_FLOAT},
        {"PRE_DSD1", PRE_DSD1},
        {"PRE_DSD4", PRE_DSD4},
    };
    const uint64_t others = ~0xFF00ULL;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start with every bit of the class byte set, so a setter that only ORs shows.
        FormatPreConfigure p(~0ULL);
        p.setPreFormat(c.pre);
        EXPECT_EQ(p.getPreFormat(), static_cast<uint64_t>(c.pre));
        // The whole class byte is replaced by the single class bit, e.g. all ones with PRE_SIGNED
        // becomes 0xFFFFFFFFFFFF01FF.
        EXPECT_EQ(p.id, others | c.pre);
    }
}

TEST(FormatPreConfigureTest, ClassValuesMatchWireFormat) {
    // One bit each at positions 8, 9, 10 and 11 of the class byte.
    EXPECT_EQ(static_cast<uint64_t>(PRE_SIGNED), 0x100u);
    EXPECT_EQ(static_cast<uint64_t>(PRE_FLOAT), 0x200u);
    EXPECT_EQ(static_cast<uint64_t>(PRE_DSD1), 0x400u);
    EXPECT_EQ(static_cast<uint64_t>(PRE_DSD4), 0x800u);
}

} // namespace
} // namespace SORVANI
