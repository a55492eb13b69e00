/*
 * Pins down the 64-bit format word held by FormatConfigure: where each named constant sits, how
 * the type, order, channel and rate queries decode the word, which words isValid accepts, the
 * derived byte rate and mute byte, and how the setters rewrite fields. Each test builds words from
 * the named constants or raw bits, wraps them in a FormatConfigure, and compares query results or
 * the stored id against table rows, with SCOPED_TRACE naming the failing row. Setter tests start
 * from words with every unrelated bit set, so any write outside the target field changes id and
 * fails the exact comparison. Tests share no state.
 */
#include "format/FormatConfigure.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <type_traits>

namespace SORVANI {
namespace {

// The word travels inside 64-bit message options, so it must stay one plain word.
static_assert(sizeof(FormatConfigure) == sizeof(FormatID));
static_assert(std::is_trivially_copyable_v<FormatConfigure>);

// Rate field values, bits 32-47 shifted down.
constexpr FormatID rateField(FormatID word) {
    // Example: RATE_44100 | MULTI_1 sets bits 33 and 35, which shift down to 0x2 | 0x8 = 0x000A,
    // the value listed for 44100 in RATE_TABLE.
    return (word >> 32) & 0xFFFF;
}

constexpr FormatID STEREO_PCM16 = CHANNEL_2 | PCM_16;
constexpr FormatID RATE_44100_X1 = RATE_44100 | MULTI_1;
constexpr FormatID RATE_44100_X32 = RATE_44100 | MULTI_32;
constexpr FormatID RATE_44100_X64 = RATE_44100 | MULTI_64;
constexpr FormatID RATE_48000_X64 = RATE_48000 | MULTI_64;

TEST(FormatConfigureTest, DefaultWordIsZero) {
    const FormatConfigure c;
    // A default-constructed word has no channel bit and no type, which the IsValid rows reject, so
    // a setter or setFormat must fill it before use.
    EXPECT_EQ(c.id, 0u);
}

// The bit positions are a wire format shared with every peer.
TEST(FormatConfigureTest, BitPositionsMatchWireFormat) {
    struct Case {
        const char* name;
        FormatID constant;
        FormatID expected;
    };
    // DSD_WORD32 is the value 2 in the byte at bits 24-31 rather than a single bit, and each
    // DSD1_*_32 constant is DSD_1 plus one bit-order bit, one byte-order bit and that code; for
    // example 0x02510000 is 0x02000000 | DSD_LITTLE (bit 22) | DSD_LSB (bit 20) | DSD_1 (bit 16).
    // Bits 6, 7, 15, 18, 19 and 31 have no name.
    const Case cases[] = {
        {"CHANNEL_1", CHANNEL_1, 0x01},
        {"CHANNEL_2", CHANNEL_2, 0x02},
        {"CHANNEL_4", CHANNEL_4, 0x04},
        {"CHANNEL_6", CHANNEL_6, 0x08},
        {"CHANNEL_8", CHANNEL_8, 0x10},
        {"CHANNEL_16", CHANNEL_16, 0x20},
        {"PCM_8", PCM_8, 1ULL << 8},
        {"PCM_16", PCM_16, 1ULL << 9},
        {"PCM_24", PCM_24, 1ULL << 10},
        {"PCM_32", PCM_32, 1ULL << 11},
        {"PCM_64", PCM_64, 1ULL << 12},
        {"PCM_FLOAT32", PCM_FLOAT32, 1ULL << 13},
        {"PCM_FLOAT64", PCM_FLOAT64, 1ULL << 14},
        {"DSD_1", DSD_1, 1ULL << 16},
        {"DSD_4", DSD_4, 1ULL << 17},
        {"DSD_LSB", DSD_LSB, 1ULL << 20},
        {"DSD_MSB", DSD_MSB, 1ULL << 21},
        {"DSD_LITTLE", DSD_LITTLE, 1ULL << 22},
        {"DSD_BIG", DSD_BIG, 1ULL << 23},
        {"DSD_WORD32", DSD_WORD32, 0x02000000},
        {"RATE_8000", RATE_8000, 1ULL << 32},
        {"RATE_44100", RATE_44100, 1ULL << 33},
        {"RATE_48000", RATE_48000, 1ULL << 34},
        {"MULTI_1", MULTI_1, 1ULL << 35},
        {"MULTI_2", MULTI_2, 1ULL << 36},
        {"MULTI_4", MULTI_4, 1ULL << 37},
        {"MULTI_8", MULTI_8, 1ULL << 38},
        {"MULTI_16", MULTI_16, 1ULL << 39},
        {"MULTI_32", MULTI_32, 1ULL << 40},
        {"MULTI_64", MULTI_64, 1ULL << 41},
        {"MULTI_128", MULTI_128, 1ULL << 42},
        {"MULTI_256", MULTI_256, 1ULL << 43},
        {"MULTI_512", MULTI_512, 1ULL << 44},
        {"MULTI_1024", MULTI_1024, 1ULL << 45},
        {"MULTI_2048", MULTI_2048, 1ULL << 46},
        {"MULTI_4096", MULTI_4096, 1ULL << 47},
        {"DSD1_LSB_LITTLE_32", DSD1_LSB_LITTLE_32, 0x02510000},
        {"DSD1_LSB_BIG_32", DSD1_LSB_BIG_32, 0x02910000},
        {"DSD1_MSB_LITTLE_32", DSD1_MSB_LITTLE_32, 0x02610000},
        {"DSD1_MSB_BIG_32", DSD1_MSB_BIG_32, 0x02A10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, c.expected);
    }
}

TEST(FormatConfigureTest, SampleTypeQueries) {
    struct Case {
        const char* name;
        FormatID word;
        bool isPCM;
        bool isSigned;
        bool isFloat;
        bool isDSD;
        bool isDSD1; // isDSD4 answers the same
        uint32_t wid;
        uint32_t bits;
    };
    // The rows encode these rules: isPCM is set by any bit 8-15, including unnamed bit 15; isDSD
    // is set by any bit 16-19; isSigned, isFloat, getWid and getBits give a type-specific answer
    // only when exactly one PCM type bit is set, or exactly one of DSD_1 and DSD_4 with no PCM
    // bit, and otherwise fall back to false, 2 bytes and 16 bits.
    const Case cases[] = {
        {"PCM_8", PCM_8, true, true, false, false, false, 1, 8},
        {"PCM_16", PCM_16, true, true, false, false, false, 2, 16},
        {"PCM_24", PCM_24, true, true, false, false, false, 3, 24},
        {"PCM_32", PCM_32, true, true, false, false, false, 4, 32},
        {"PCM_64", PCM_64, true, true, false, false, false, 8, 64},
        {"PCM_FLOAT32", PCM_FLOAT32, true, false, true, false, false, 4, 32},
        {"PCM_FLOAT64", PCM_FLOAT64, true, false, true, false, false, 8, 64},
        {"PCM_8 ignores word code", PCM_8 | DSD_WORD32, true, true, false, false, false, 1, 8},
        {"DSD_1 32-bit words", DSD_1 | DSD_WORD32, false, false, false, true, true, 4, 1},
        {"DSD_1 16-bit words", DSD_1, false, false, false, true, true, 2, 1},
        {"DSD_1 word code 3", DSD_1 | 0x03000000, false, false, false, true, true, 2, 1},
        {"DSD_1 word code 0x12", DSD_1 | 0x12000000, false, false, false, true, true, 2, 1},
        {"DSD_4 32-bit words", DSD_4 | DSD_WORD32, false, false, false, true, true, 4, 4},
        {"DSD_4 16-bit words", DSD_4, false, false, false, true, true, 2, 4},
        {"no type", 0, false, false, false, false, false, 2, 16},
        {"bit 15", 1ULL << 15, true, false, false, false, false, 2, 16},
        {"two PCM types", PCM_16 | PCM_24, true, false, false, false, false, 2, 16},
        {"two float types", PCM_FLOAT32 | PCM_FLOAT64, true, false, false, false, false, 2, 16},
        {"PCM and DSD", PCM_16 | DSD_1, true, false, false, true, false, 2, 16},
        {"both DSD types", DSD_1 | DSD_4 | DSD_WORD32, false, false, false, true, false, 2, 16},
        {"bit 18", 1ULL << 18, false, false, false, true, false, 2, 16},
        {"bit 19", 1ULL << 19, false, false, false, true, false, 2, 16},
        {"order bits only", DSD_LSB | DSD_BIG, false, false, false, false, false, 2, 16},
    };
    // Channel, rate and top bits never change the type queries.
    const FormatID surroundings[] = {0, CHANNEL_16 | RATE_48000 | MULTI_4096 | MASK_TOP};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const FormatID around : surroundings) {
            const FormatConfigure f{c.word | around};
            EXPECT_EQ(f.isPCM(), c.isPCM);
            EXPECT_EQ(f.isSigned(), c.isSigned);
            EXPECT_EQ(f.isFloat(), c.isFloat);
            EXPECT_EQ(f.isDSD(), c.isDSD);
            EXPECT_EQ(f.isDSD1(), c.isDSD1);
            EXPECT_EQ(f.isDSD4(), c.isDSD1);
            // For DSD, getWid is 4 only when the byte at bits 24-31 equals the DSD_WORD32 code 2;
            // codes 0, 3 and 0x12 all give 2, so the whole byte is compared rather than its low
            // bits, and PCM words ignore that byte.
            EXPECT_EQ(f.getWid(), c.wid);
            EXPECT_EQ(f.getBits(), c.bits);
        }
    }
}

TEST(FormatConfigureTest, DsdOrderQueries) {
    struct Case {
        const char* name;
        FormatID word;
        bool lsb;
        bool msb;
        bool little;
        bool big;
    };
    // Each query reads its own bit alone: all four order bits make every query true, and every bit
    // except those four, both DSD types and the word code included, makes every query false, so
    // none of them needs a DSD type or a single order.
    const Case cases[] = {
        {"none", DSD_1, false, false, false, false},
        {"bit 20", DSD_1 | DSD_LSB, true, false, false, false},
        {"bit 21", DSD_1 | DSD_MSB, false, true, false, false},
        {"bit 22", DSD_1 | DSD_LITTLE, false, false, true, false},
        {"bit 23", DSD_1 | DSD_BIG, false, false, false, true},
        {"all four", DSD_1 | MASK_DSD_ORDER, true, true, true, true},
        {"everything else set", ~MASK_DSD_ORDER, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatConfigure f{c.word};
        EXPECT_EQ(f.isDSDlsb(), c.lsb);
        EXPECT_EQ(f.isDSDmsb(), c.msb);
        EXPECT_EQ(f.isDSDlittle(), c.little);
        EXPECT_EQ(f.isDSDbig(), c.big);
    }
}

// Every channel byte: the six channel bits map to their counts, all else (0, 3, 64...) to 2.
TEST(FormatConfigureTest, GetChannelOfEveryChannelByte) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        uint32_t expected = 2;
        // Byte 2 takes the default branch and still expects 2, so CHANNEL_2 and every unrecognised
        // byte give the same count; the six bits stand in order for 1, 2, 4, 6, 8 and 16 channels,
        // which is why byte 8 maps to 6 and byte 16 to 8.
        switch (byte) {
        case 1:
            expected = 1;
            break;
        case 4:
            expected = 4;
            break;
        case 8:
            expected = 6;
            break;
        case 16:
            expected = 8;
            break;
        case 32:
            expected = 16;
            break;
        default:
            break;
        }
        const FormatConfigure plain{byte};
        EXPECT_EQ(plain.getChannel(), expected);
        const FormatConfigure full{byte | PCM_24 | RATE_48000 | MULTI_2 | MASK_TOP};
        EXPECT_EQ(full.getChannel(), expected);
    }
}

TEST(FormatConfigureTest, SetChannel) {
    // Every other field is set, so a setter that touches more than the channel byte shows.
    const FormatID others = ~MASK_CHANNEL;
    // Counts 0 to 70 cover the six accepted counts and neighbours such as 3, 5, 32 and 64; byte
    // stays 0 for every count setChannel has to reject.
    for (unsigned n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        FormatID byte = 0;
        switch (n) {
        case 1:
            byte = 1;
            break;
        case 2:
            byte = 2;
            break;
        case 4:
            byte = 4;
            break;
        case 6:
            byte = 8;
            break;
        case 8:
            byte = 16;
            break;
        case 16:
            byte = 32;
            break;
        default:
            break;
        }
        // The starting byte 0x5A has several bits set, so an accepted call must replace the whole
        // channel byte with one bit rather than OR into it, and a rejected call must leave 0x5A
        // and all other bits as they were.
        FormatConfigure f{others | 0x5A};
        const bool accepted = f.setChannel(n);
        EXPECT_EQ(accepted, byte != 0);
        if (accepted) {
            EXPECT_EQ(f.id, others | byte);
            EXPECT_EQ(f.getChannel(), n);
        } else {
            EXPECT_EQ(f.id, others | 0x5A);
        }
    }
    FormatConfigure f{STEREO_PCM16};
    EXPECT_FALSE(f.setChannel(UINT_MAX));
    EXPECT_EQ(f.id, STEREO_PCM16);
}

// Pairs a rate in hertz with its field value: field bits 0, 1 and 2 pick base 8000, 44100 or
// 48000, and bits 3-15 pick a multiplier from 1 to 4096; for example 196608000 = 48000 x 4096
// gives 0x4 | 0x8000 = 0x8004.
struct RateCase {
    unsigned long rate;
    FormatID field; // bits 32-47
};

// Every rate that setSpeed accepts, with the field value it stores.
constexpr RateCase RATE_TABLE[] = {
    {8000, 0x0001},     {44100, 0x000A},     {48000, 0x000C},     {88200, 0x0012},
    {96000, 0x0014},    {176400, 0x0022},    {192000, 0x0024},    {352800, 0x0042},
    {384000, 0x0044},   {705600, 0x0082},    {768000, 0x0084},    {1411200, 0x0102},
    {1536000, 0x0104},  {2822400, 0x0202},   {3072000, 0x0204},   {5644800, 0x0402},
    {6144000, 0x0404},  {11289600, 0x0802},  {12288000, 0x0804},  {22579200, 0x1002},
    {24576000, 0x1004}, {45158400, 0x2002},  {49152000, 0x2004},  {90316800, 0x4002},
    {98304000, 0x4004}, {180633600, 0x8002}, {196608000, 0x8004},
};

TEST(FormatConfigureTest, SetSpeedStoresTableField) {
    // Start from a malformed rate field and every other bit set: only bits 32-47 may change.
    const FormatID others = ~MASK_RATE;
    for (const RateCase& c : RATE_TABLE) {
        SCOPED_TRACE(c.rate);
        // This field holds two bases and two multipliers, so a setter that only ORs in its bits
        // would leave extra bits behind and fail the field comparison.
        FormatConfigure f{others | RATE_8000 | RATE_44100 | MULTI_2 | MULTI_4096};
        ASSERT_TRUE(f.setSpeed(c.rate));
        EXPECT_EQ(rateField(f.id), c.field);
        EXPECT_EQ(f.id & ~MASK_RATE, others);
        // The 8000 Hz word has no multiplier, so its getSpeed is 0 by definition.
        EXPECT_EQ(f.getSpeed(), c.rate == 8000 ? 0u : c.rate);
    }
}

TEST(FormatConfigureTest, GetSpeedReadsTableField) {
    for (const RateCase& c : RATE_TABLE) {
        SCOPED_TRACE(c.rate);
        // Shifting the table field back into bits 32-47 rebuilds the word setSpeed writes, making
        // this the inverse check: base times multiplier must give the rate back, e.g. 0x0014 is
        // 0x4 (48000) | 0x10 (x2) = 96000.
        const FormatConfigure f{STEREO_PCM16 | (c.field << 32)};
        if (c.rate == 8000) {
            EXPECT_EQ(f.getSpeedBase(), 8000u);
            EXPECT_EQ(f.getSpeedMulti(), 0u);
            EXPECT_EQ(f.getSpeed(), 0u);
        } else {
            EXPECT_EQ(f.getSpeed(), c.rate);
            EXPECT_EQ(static_cast<unsigned long>(f.getSpeedBase()) * f.getSpeedMulti(), c.rate);
        }
    }
}

TEST(FormatConfigureTest, SetSpeedRejectsOtherRates) {
    // The list mixes rates one off a table entry, common rates outside the table such as 11025 and
    // 32000, rates that would need a multiplier on 8000, and rates needing a multiplier above
    // 4096.
    const unsigned long rates[] = {
        0,
        1,
        7999,
        8001,
        11025,
        16000, // 8000 takes no multiplier
        22050,
        32000,
        44099,
        44101,
        64000,
        132300,
        361267200,           // 44100 x 8192: beyond the multiplier field
        393216000,           // 48000 x 8192
        44100 + (1UL << 32), // must not be taken as 44100 after truncation
        48000 + (1UL << 32),
        ULONG_MAX,
    };
    const FormatID start = STEREO_PCM16 | RATE_44100_X1 | MASK_TOP;
    for (const unsigned long rate : rates) {
        SCOPED_TRACE(rate);
        FormatConfigure f{start};
        EXPECT_FALSE(f.setSpeed(rate));
        EXPECT_EQ(f.id, start);
    }
}

TEST(FormatConfigureTest, RateFieldQueries) {
    struct Case {
        const char* name;
        FormatID rate;
        uint32_t base;
        uint32_t multi;
        uint32_t speed;
    };
    // The rows show the decoding rule: getSpeedBase gives 8000 only for the lone RATE_8000 bit
    // with no multiplier, 44100 or 48000 only when that base bit is alone among bits 32-34, and 0
    // otherwise; getSpeedMulti gives a value only when exactly one multiplier bit is set; getSpeed
    // multiplies the two, so any zero makes the speed 0.
    const Case cases[] = {
        {"empty", 0, 0, 0, 0},
        {"8000 word", RATE_8000, 8000, 0, 0},
        {"8000 with x1", RATE_8000 | MULTI_1, 0, 1, 0},
        {"8000 with x64", RATE_8000 | MULTI_64, 0, 64, 0},
        {"8000 with x4096", RATE_8000 | MULTI_4096, 0, 4096, 0},
        {"44100 without multiplier", RATE_44100, 44100, 0, 0},
        {"44100 x1", RATE_44100_X1, 44100, 1, 44100},
        {"44100 x64", RATE_44100_X64, 44100, 64, 2822400},
        {"48000 x4096", RATE_48000 | MULTI_4096, 48000, 4096, 196608000},
        {"44100 and 48000", RATE_44100 | RATE_48000 | MULTI_1, 0, 1, 0},
        {"8000 and 44100", RATE_8000 | RATE_44100 | MULTI_1, 0, 1, 0},
        {"all base bits", MASK_BASE | MULTI_2, 0, 2, 0},
        {"two multipliers", RATE_44100 | MULTI_1 | MULTI_2, 44100, 0, 0},
        {"highest and lowest multiplier", RATE_48000 | MULTI_1 | MULTI_4096, 48000, 0, 0},
        {"multiplier only", MULTI_2, 0, 2, 0},
        {"top bits not read", RATE_44100 | MULTI_2 | MASK_TOP, 44100, 2, 88200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatConfigure f{STEREO_PCM16 | c.rate};
        EXPECT_EQ(f.getSpeedBase(), c.base);
        EXPECT_EQ(f.getSpeedMulti(), c.multi);
        EXPECT_EQ(f.getSpeed(), c.speed);
    }
}

TEST(FormatConfigureTest, EveryMultiplierBit) {
    // k runs over the 13 multiplier bits 35-47; the largest case, 48000 << 12 = 196,608,000, still
    // fits in 32 bits.
    for (int k = 0; k <= 12; ++k) {
        SCOPED_TRACE(k);
        const FormatConfigure f{RATE_48000 | (MULTI_1 << k)};
        EXPECT_EQ(f.getSpeedMulti(), 1u << k);
        EXPECT_EQ(f.getSpeed(), 48000u << k);
    }
}

TEST(FormatConfigureTest, IsValid) {
    struct Case {
        const char* name;
        FormatID word;
        bool valid;
    };
    // The rows encode the rule: exactly one of the six channel bits; a PCM word has exactly one
    // PCM type, nothing in bits 16-31 and any rate field, even a malformed one; a DSD word has
    // exactly one of DSD_1 and DSD_4 with no PCM bit, exactly one of LSB and MSB, exactly one of
    // little and big, word code 2, and base 44100 or 48000 with one multiplier, where x64 and
    // x4096 pass and x32 fails. Top bits are allowed in both.
    const Case cases[] = {
        {"stereo PCM_16 44100", STEREO_PCM16 | RATE_44100_X1, true},
        {"stereo PCM_16 empty rate", STEREO_PCM16, true},
        {"stereo PCM_16 8000 word", STEREO_PCM16 | RATE_8000, true},
        {"stereo PCM_16 malformed rate", STEREO_PCM16 | MASK_RATE, true},
        {"PCM top bits", STEREO_PCM16 | RATE_44100_X1 | MASK_TOP, true},
        {"PCM_8", CHANNEL_1 | PCM_8, true},
        {"PCM_24", CHANNEL_4 | PCM_24, true},
        {"PCM_32", CHANNEL_6 | PCM_32, true},
        {"PCM_64", CHANNEL_8 | PCM_64, true},
        {"PCM_FLOAT32", CHANNEL_16 | PCM_FLOAT32, true},
        {"PCM_FLOAT64", CHANNEL_2 | PCM_FLOAT64, true},
        {"PCM with LSB bit", STEREO_PCM16 | DSD_LSB, false},
        {"PCM with MSB bit", STEREO_PCM16 | DSD_MSB, false},
        {"PCM with little bit", STEREO_PCM16 | DSD_LITTLE, false},
        {"PCM with big bit", STEREO_PCM16 | DSD_BIG, false},
        {"PCM with word code", STEREO_PCM16 | DSD_WORD32, false},
        {"PCM with bit 31", STEREO_PCM16 | (1ULL << 31), false},
        {"channel byte 0", PCM_16, false},
        {"channel byte 3", 3 | PCM_16, false},
        {"channel byte 64", 64 | PCM_16, false},
        {"channel byte 128", 128 | PCM_16, false},
        {"no type", CHANNEL_2, false},
        {"bit 15", CHANNEL_2 | (1ULL << 15), false},
        {"two PCM types", CHANNEL_2 | PCM_16 | PCM_24, false},
        {"PCM and DSD", CHANNEL_2 | PCM_16 | DSD_1, false},
        {"bit 18", CHANNEL_2 | (1ULL << 18) | DSD1_LSB_LITTLE_32 | RATE_44100_X64, false},
        {"bit 19", CHANNEL_2 | (1ULL << 19), false},
        {"DSD lsb little x64", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100_X64, true},
        {"DSD lsb big x64", CHANNEL_2 | DSD1_LSB_BIG_32 | RATE_44100_X64, true},
        {"DSD msb little x64", CHANNEL_2 | DSD1_MSB_LITTLE_32 | RATE_44100_X64, true},
        {"DSD msb big x64", CHANNEL_2 | DSD1_MSB_BIG_32 | RATE_44100_X64, true},
        {"DSD 48000 x64", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_48000_X64, true},
        {"DSD 44100 x4096", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100 | MULTI_4096, true},
        {"DSD top bits", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100_X64 | MASK_TOP, true},
        {"DSD_4", CHANNEL_2 | DSD_4 | DSD_MSB | DSD_BIG | DSD_WORD32 | RATE_44100_X64, true},
        {"DSD x32", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100_X32, false},
        {"DSD 48000 x32", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_48000 | MULTI_32, false},
        {"DSD empty rate", CHANNEL_2 | DSD1_LSB_LITTLE_32, false},
        {"DSD 8000 with x4096", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_8000 | MULTI_4096, false},
        {"DSD two multipliers", CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100 | MULTI_64 | MULTI_128,
         false},
        {"DSD no bit order", CHANNEL_2 | DSD_1 | DSD_LITTLE | DSD_WORD32 | RATE_44100_X64, false},
        {"DSD both bit orders",
         CHANNEL_2 | DSD_1 | DSD_LSB | DSD_MSB | DSD_LITTLE | DSD_WORD32 | RATE_44100_X64, false},
        {"DSD no byte order", CHANNEL_2 | DSD_1 | DSD_LSB | DSD_WORD32 | RATE_44100_X64, false},
        {"DSD both byte orders",
         CHANNEL_2 | DSD_1 | DSD_LSB | DSD_LITTLE | DSD_BIG | DSD_WORD32 | RATE_44100_X64, false},
        {"DSD word code 0", CHANNEL_2 | DSD_1 | DSD_LSB | DSD_LITTLE | RATE_44100_X64, false},
        {"DSD word code 3", CHANNEL_2 | DSD_1 | DSD_LSB | DSD_LITTLE | 0x03000000 | RATE_44100_X64,
         false},
        {"DSD word code 0x82",
         CHANNEL_2 | DSD_1 | DSD_LSB | DSD_LITTLE | 0x82000000 | RATE_44100_X64, false},
        {"both DSD types", CHANNEL_2 | DSD1_LSB_LITTLE_32 | DSD_4 | RATE_44100_X64, false},
        {"DSD bad channel byte", 3 | DSD1_LSB_LITTLE_32 | RATE_44100_X64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatConfigure{c.word}.isValid(), c.valid);
    }
}

TEST(FormatConfigureTest, IsValidChecksEveryChannelByte) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const bool channelBit =
            byte == 1 || byte == 2 || byte == 4 || byte == 8 || byte == 16 || byte == 32;
        // Each byte is tried in a valid PCM word and a valid DSD word, so a byte passes only if it
        // is one of the six single channel bits, and bytes such as 0, 3, 64 and 128 fail in both.
        EXPECT_EQ(FormatConfigure{byte | PCM_16 | RATE_44100_X1}.isValid(), channelBit);
        EXPECT_EQ(FormatConfigure{byte | DSD1_MSB_BIG_32 | RATE_44100_X64}.isValid(), channelBit);
    }
}

TEST(FormatConfigureTest, FourDsdWords) {
    struct Case {
        const char* name;
        FormatID word;
        bool lsb;
        bool little;
        uint8_t mute;
    };
    // Bit order alone selects the mute byte: LSB-first words give 0x69 and MSB-first words 0x96,
    // whatever the byte order.
    const Case cases[] = {
        {"LSB first, little-endian", DSD1_LSB_LITTLE_32, true, true, 0x69},
        {"LSB first, big-endian", DSD1_LSB_BIG_32, true, false, 0x69},
        {"MSB first, little-endian", DSD1_MSB_LITTLE_32, false, true, 0x96},
        {"MSB first, big-endian", DSD1_MSB_BIG_32, false, false, 0x96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormatConfigure f{CHANNEL_2 | c.word | RATE_44100_X64};
        EXPECT_TRUE(f.isValid());
        EXPECT_TRUE(f.isDSD());
        EXPECT_TRUE(f.isDSD1());
        EXPECT_FALSE(f.isPCM());
        EXPECT_EQ(f.isDSDlsb(), c.lsb);
        EXPECT_EQ(f.isDSDmsb(), !c.lsb);
        EXPECT_EQ(f.isDSDlittle(), c.little);
        EXPECT_EQ(f.isDSDbig(), !c.little);
        EXPECT_EQ(f.getWid(), 4u);
        EXPECT_EQ(f.getBits(), 1u);
        // At 44100 x 64 = 2,822,400 one-bit values per channel per second, two channels need
        // 2,822,400 x 2 / 8 = 705,600 bytes per second.
        EXPECT_EQ(f.getSpeed(), 2822400u);
        EXPECT_EQ(f.getMuteByte(), c.mute);
        EXPECT_EQ(f.get1secSize(), 705600u);
    }
}

TEST(FormatConfigureTest, GetMuteByte) {
    struct Case {
        const char* name;
        FormatID word;
        uint8_t mute;
    };
    // Words without a DSD bit give 0; any bit 16-19 with DSD_LSB gives 0x69 even when DSD_MSB is
    // also set; a DSD word without DSD_LSB gives 0x96, so DSD_MSB itself is never required.
    const Case cases[] = {
        {"PCM", STEREO_PCM16 | RATE_44100_X1, 0},
        {"PCM with LSB bit", STEREO_PCM16 | DSD_LSB, 0},
        {"no type", 0, 0},
        {"DSD LSB first", DSD_1 | DSD_LSB, 0x69},
        {"DSD MSB first", DSD_1 | DSD_MSB, 0x96},
        {"DSD without order", DSD_1, 0x96},
        {"DSD both bit orders", DSD_1 | DSD_LSB | DSD_MSB, 0x69},
        {"DSD_4 LSB first", DSD_4 | DSD_LSB, 0x69},
        {"bit 18 LSB first", (1ULL << 18) | DSD_LSB, 0x69},
        {"bit 19 MSB first", (1ULL << 19) | DSD_MSB, 0x96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatConfigure{c.word}.getMuteByte(), c.mute);
    }
}

TEST(FormatConfigureTest, Get1secSize) {
    struct Case {
        const char* name;
        FormatID word;
        uint32_t bytes;
    };
    // The sizes follow channels x rate x bits / 8: stereo PCM_16 at 44100 is 2 x 44100 x 16 / 8 =
    // 176,400, and stereo DSD_4 at x64 is 2 x 2,822,400 x 4 / 8 = 2,822,400; the default count of
    // 2 and a zero getSpeed (8000 word, two bases) carry straight through.
    const Case cases[] = {
        {"stereo PCM_16 44100", STEREO_PCM16 | RATE_44100_X1, 176400},
        {"mono PCM_8 48000", CHANNEL_1 | PCM_8 | RATE_48000 | MULTI_1, 48000},
        {"6 channels PCM_24 96000", CHANNEL_6 | PCM_24 | RATE_48000 | MULTI_2, 1728000},
        {"8 channels float 384000", CHANNEL_8 | PCM_FLOAT32 | RATE_48000 | MULTI_8, 12288000},
        {"stereo PCM_64 192000", CHANNEL_2 | PCM_64 | RATE_48000 | MULTI_4, 3072000},
        {"stereo DSD_4 x64", CHANNEL_2 | DSD_4 | RATE_44100_X64, 2822400},
        {"unknown channel byte counts 2", 0 | PCM_16 | RATE_44100_X1, 176400},
        {"8000 word", STEREO_PCM16 | RATE_8000, 0},
        {"malformed rate", STEREO_PCM16 | RATE_44100 | RATE_48000 | MULTI_1, 0},
        // 196,608,000 x 64 x 16 does not fit: the product wraps in 32-bit arithmetic.
        {"wraps in 32 bits", CHANNEL_16 | PCM_64 | RATE_48000 | MULTI_4096, 469762048},
    };
    // For the wrapping row, 196,608,000 x 64 x 16 = 201,326,592,000 reduces modulo 2^32 to
    // 3,758,096,384, and that divided by 8 is the expected 469,762,048, so the expected value
    // applies the division after the wrap.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatConfigure{c.word}.get1secSize(), c.bytes);
    }
}

TEST(FormatConfigureTest, SetFormat) {
    const FormatID top = 0x0001ULL << 48;
    const FormatID start = STEREO_PCM16 | RATE_44100_X1 | top;
    const FormatID startDsd = CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100_X64 | top;
    struct Case {
        const char* name;
        FormatID before;
        FormatID arg;
        bool accepted;
        FormatID after;
    };
    // The rows show the rule: the argument splits into the channel byte (bits 0-7), the type group
    // (bits 8-31) and the rate field (bits 32-47); each group that is nonzero in the argument
    // replaces that whole group, and empty groups leave theirs alone. Top bits 48-63 are ORed in
    // and never cleared, and an argument with nothing in the three groups is rejected with the
    // word unchanged.
    const Case cases[] = {
        {"zero", start, 0, false, start},
        {"top bits only", start, 0x8000ULL << 48, false, start},
        {"type only", start, PCM_32, true, CHANNEL_2 | PCM_32 | RATE_44100_X1 | top},
        {"DSD type fields", start, DSD1_MSB_LITTLE_32, true,
         CHANNEL_2 | DSD1_MSB_LITTLE_32 | RATE_44100_X1 | top},
        {"PCM replaces DSD order and word code", startDsd, PCM_24, true,
         CHANNEL_2 | PCM_24 | RATE_44100_X64 | top},
        {"bit 31 alone replaces the type group", start, 1ULL << 31, true,
         CHANNEL_2 | (1ULL << 31) | RATE_44100_X1 | top},
        {"channel only", start, CHANNEL_8, true, CHANNEL_8 | PCM_16 | RATE_44100_X1 | top},
        {"unused channel bits", start, 0xC0, true, 0xC0 | PCM_16 | RATE_44100_X1 | top},
        {"rate only", start, RATE_48000 | MULTI_2, true, STEREO_PCM16 | RATE_48000 | MULTI_2 | top},
        {"8000 word replaces multiplier", start, RATE_8000, true, STEREO_PCM16 | RATE_8000 | top},
        {"multiplier only replaces base", start, MULTI_4, true, STEREO_PCM16 | MULTI_4 | top},
        {"all three groups", start, CHANNEL_6 | PCM_FLOAT64 | RATE_48000 | MULTI_4, true,
         CHANNEL_6 | PCM_FLOAT64 | RATE_48000 | MULTI_4 | top},
        {"top bits ORed", start, CHANNEL_1 | (0x8000ULL << 48), true,
         CHANNEL_1 | PCM_16 | RATE_44100_X1 | top | (0x8000ULL << 48)},
        {"top bits never cleared", start | MASK_TOP, CHANNEL_4, true,
         CHANNEL_4 | PCM_16 | RATE_44100_X1 | MASK_TOP},
        {"into an empty word", 0, STEREO_PCM16 | RATE_44100_X1, true, STEREO_PCM16 | RATE_44100_X1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormatConfigure f{c.before};
        EXPECT_EQ(f.setFormat(c.arg), c.accepted);
        EXPECT_EQ(f.id, c.after);
    }
}

TEST(FormatConfigureTest, SetFormatOfDsdWordGivesValidDsd) {
    FormatConfigure f{STEREO_PCM16 | RATE_44100_X1};
    // setFormat brings in the DSD type, order and word code but keeps the x1 rate of the start
    // word; setSpeed then swaps in 44100 x 64 = 2,822,400, a multiplier the DSD rows of IsValid
    // accept.
    ASSERT_TRUE(f.setFormat(DSD1_MSB_BIG_32));
    ASSERT_TRUE(f.setSpeed(2822400));
    EXPECT_TRUE(f.isValid());
    EXPECT_TRUE(f.isDSDmsb());
    EXPECT_TRUE(f.isDSDbig());
    EXPECT_EQ(f.getMuteByte(), 0x96);
}

} // namespace
} // namespace SORVANI
