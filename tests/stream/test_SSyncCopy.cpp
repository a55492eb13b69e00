#include "stream/SSync.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using SORVANI::SSync;

// Ten source bytes: two whole 32-bit groups and a trailing pair that the 32-bit functions
// must leave alone.
constexpr std::array<uint8_t, 10> SOURCE = {0x01, 0x02, 0x04, 0x80, 0x12,
                                            0x34, 0x56, 0x78, 0xAB, 0xCD};
constexpr uint8_t UNTOUCHED = 0xEE;

struct CopyCase {
    const char* name;
    SSync::CopyFunction function;
    std::array<uint8_t, 10> expected;
};

const CopyCase COPY_CASES[] = {
    {"memcpySyncOrg",
     SSync::memcpySyncOrg,
     {0x01, 0x02, 0x04, 0x80, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD}},
    {"memcpySyncAntiPhase",
     SSync::memcpySyncAntiPhase,
     {0xFE, 0xFD, 0xFB, 0x7F, 0xED, 0xCB, 0xA9, 0x87, 0x54, 0x32}},
    {"memcpySyncByteSwap32",
     SSync::memcpySyncByteSwap32,
     {0x80, 0x04, 0x02, 0x01, 0x78, 0x56, 0x34, 0x12, UNTOUCHED, UNTOUCHED}},
    {"memcpySyncByteSwap32AntiPhase",
     SSync::memcpySyncByteSwap32AntiPhase,
     {0x7F, 0xFB, 0xFD, 0xFE, 0x87, 0xA9, 0xCB, 0xED, UNTOUCHED, UNTOUCHED}},
    {"memcpySyncBitSwap32",
     SSync::memcpySyncBitSwap32,
     {0x01, 0x20, 0x40, 0x80, 0x1E, 0x6A, 0x2C, 0x48, UNTOUCHED, UNTOUCHED}},
    {"memcpySyncBitSwap32AntiPhase",
     SSync::memcpySyncBitSwap32AntiPhase,
     {0xFE, 0xDF, 0xBF, 0x7F, 0xE1, 0x95, 0xD3, 0xB7, UNTOUCHED, UNTOUCHED}},
    {"memcpySyncBitByteSwap32",
     SSync::memcpySyncBitByteSwap32,
     {0x80, 0x40, 0x20, 0x01, 0x48, 0x2C, 0x6A, 0x1E, UNTOUCHED, UNTOUCHED}},
    {"memcpySyncBitByteSwap32AntiPhase",
     SSync::memcpySyncBitByteSwap32AntiPhase,
     {0x7F, 0xBF, 0xDF, 0xFE, 0xB7, 0xD3, 0x95, 0xE1, UNTOUCHED, UNTOUCHED}},
};

TEST(SSyncCopyTest, EveryFunctionConvertsKnownWords) {
    for (const CopyCase& c : COPY_CASES) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 10> out;
        out.fill(UNTOUCHED);
        c.function(out.data(), SOURCE.data(), SOURCE.size());
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SSyncCopyTest, ShortBlocksAndZeroLengthsWriteNothingBeyondTheirGroups) {
    // Fewer than four bytes form no group: the 32-bit functions write nothing at all, the
    // byte-wise ones write exactly n bytes.
    for (const CopyCase& c : COPY_CASES) {
        SCOPED_TRACE(c.name);
        for (unsigned long n : {0ul, 3ul}) {
            std::array<uint8_t, 10> out;
            out.fill(UNTOUCHED);
            c.function(out.data(), SOURCE.data(), n);
            const bool byteWise = c.expected[9] != UNTOUCHED;
            for (unsigned i = 0; i < out.size(); ++i) {
                const uint8_t want = byteWise && i < n ? c.expected[i] : UNTOUCHED;
                EXPECT_EQ(out[i], want) << "n=" << n << " byte " << i;
            }
        }
    }
}

TEST(SSyncCopyTest, BitTablesReverseAndComplement) {
    const uint8_t firstReversed[] = {0, 128, 64, 192};
    const uint8_t firstComplemented[] = {255, 127, 191, 63};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(SSync::swapBitsTable[i], firstReversed[i]);
        EXPECT_EQ(SSync::swapBitsTableAntiPhase[i], firstComplemented[i]);
    }
    for (unsigned i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SSync::swapBitsTable[SSync::swapBitsTable[i]], i);
        EXPECT_EQ(SSync::swapBitsTableAntiPhase[i], uint8_t(~SSync::swapBitsTable[i]));
    }
}

TEST(SSyncCopyTest, LargeBlocksMatchTheGroupRule) {
    // A block that is not a multiple of four: every whole group converted, the tail kept.
    std::vector<uint8_t> in(1027);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> out(in.size(), UNTOUCHED);
    SSync::memcpySyncBitSwap32(out.data(), in.data(), in.size());
    for (size_t g = 0; g + 4 <= in.size(); g += 4) {
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(out[g + k], SSync::swapBitsTable[in[g + 3 - k]]) << "byte " << g + k;
        }
    }
    EXPECT_EQ(out[1024], UNTOUCHED);
    EXPECT_EQ(out[1026], UNTOUCHED);
}

} // namespace
