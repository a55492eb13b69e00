#include "stream/SSync.h"

#include "foundation/ByteShuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using NUVEL::ByteShuffle;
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
    unsigned operations; // the ByteShuffle conversion it stands for
};

constexpr unsigned COMPLEMENT = ByteShuffle::COMPLEMENT;
constexpr unsigned SWAP = ByteShuffle::SWAP_BYTES;
constexpr unsigned REVERSE = ByteShuffle::REVERSE_BITS;

const CopyCase COPY_CASES[] = {
    {"memcpySyncOrg",
     SSync::memcpySyncOrg,
     {0x01, 0x02, 0x04, 0x80, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD},
     0},
    {"memcpySyncAntiPhase",
     SSync::memcpySyncAntiPhase,
     {0xFE, 0xFD, 0xFB, 0x7F, 0xED, 0xCB, 0xA9, 0x87, 0x54, 0x32},
     COMPLEMENT},
    {"memcpySyncByteSwap32",
     SSync::memcpySyncByteSwap32,
     {0x80, 0x04, 0x02, 0x01, 0x78, 0x56, 0x34, 0x12, UNTOUCHED, UNTOUCHED},
     SWAP},
    {"memcpySyncByteSwap32AntiPhase",
     SSync::memcpySyncByteSwap32AntiPhase,
     {0x7F, 0xFB, 0xFD, 0xFE, 0x87, 0xA9, 0xCB, 0xED, UNTOUCHED, UNTOUCHED},
     SWAP | COMPLEMENT},
    {"memcpySyncBitSwap32",
     SSync::memcpySyncBitSwap32,
     {0x01, 0x20, 0x40, 0x80, 0x1E, 0x6A, 0x2C, 0x48, UNTOUCHED, UNTOUCHED},
     SWAP | REVERSE},
    {"memcpySyncBitSwap32AntiPhase",
     SSync::memcpySyncBitSwap32AntiPhase,
     {0xFE, 0xDF, 0xBF, 0x7F, 0xE1, 0x95, 0xD3, 0xB7, UNTOUCHED, UNTOUCHED},
     SWAP | REVERSE | COMPLEMENT},
    {"memcpySyncBitByteSwap32",
     SSync::memcpySyncBitByteSwap32,
     {0x80, 0x40, 0x20, 0x01, 0x48, 0x2C, 0x6A, 0x1E, UNTOUCHED, UNTOUCHED},
     REVERSE},
    {"memcpySyncBitByteSwap32AntiPhase",
     SSync::memcpySyncBitByteSwap32AntiPhase,
     {0x7F, 0xBF, 0xDF, 0xFE, 0xB7, 0xD3, 0x95, 0xE1, UNTOUCHED, UNTOUCHED},
     REVERSE | COMPLEMENT},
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

// The byte-at-a-time conversion with the two tables: what every code path must reproduce.
void tableCopy(unsigned operations, uint8_t* dst, const uint8_t* src, unsigned long n) {
    if ((operations & (SWAP | REVERSE)) == 0) {
        for (unsigned long i = 0; i < n; ++i) {
            dst[i] = (operations & COMPLEMENT) != 0 ? static_cast<uint8_t>(~src[i]) : src[i];
        }
        return;
    }
    const auto& table = (operations & COMPLEMENT) != 0 ? SSync::swapBitsTableAntiPhase
                                                       : SSync::swapBitsTable;
    for (unsigned long g = 0; g + 4 <= n; g += 4) {
        for (unsigned k = 0; k < 4; ++k) {
            const uint8_t b = src[g + ((operations & SWAP) != 0 ? 3 - k : k)];
            if ((operations & REVERSE) != 0) {
                dst[g + k] = table[b];
            } else {
                dst[g + k] = (operations & COMPLEMENT) != 0 ? static_cast<uint8_t>(~b) : b;
            }
        }
    }
}

// Every code path this CPU runs (a level above it falls back to the best one), then the SSync
// functions themselves, each under the name it is reported by.
struct Path {
    std::string name;
    unsigned operations;
    SSync::CopyFunction function;
};

std::vector<Path> everyPath() {
    std::vector<Path> paths;
    for (const CopyCase& c : COPY_CASES) {
        for (unsigned level = 0; level <= ByteShuffle::bestLevel(); ++level) {
            paths.push_back({std::string(c.name) + " level " + std::to_string(level),
                             c.operations,
                             ByteShuffle::function(c.operations,
                                                   static_cast<ByteShuffle::Level>(level))});
        }
        paths.push_back({c.name, c.operations, c.function});
    }
    return paths;
}

TEST(SSyncCopyTest, EveryPathMatchesTheTablesForEveryByteValue) {
    // 256 values at each of the four places of a group, so every value meets every byte of
    // the swap and both nibble lookups.
    std::vector<uint8_t> in(1024 + 3);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i / 4 + (i % 4) * 64);
    }
    for (const Path& p : everyPath()) {
        SCOPED_TRACE(p.name);
        std::vector<uint8_t> want(in.size(), UNTOUCHED);
        std::vector<uint8_t> got(in.size(), UNTOUCHED);
        tableCopy(p.operations, want.data(), in.data(), in.size());
        p.function(got.data(), in.data(), in.size());
        ASSERT_EQ(got, want);
    }
}

TEST(SSyncCopyTest, EveryPathMatchesTheTablesForAnyLengthAndAlignment) {
    // Lengths across every vector width and its tails, odd ones included, from and to
    // addresses on and off every alignment; guard bytes around dst must stay untouched, as
    // must the bytes of an incomplete last group.
    std::vector<unsigned long> lengths;
    for (unsigned long n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (unsigned long n : {255ul, 256ul, 257ul, 1431ul, 1432ul, 1433ul, 1435ul, 4099ul}) {
        lengths.push_back(n);
    }
    constexpr size_t GUARD = 64;
    constexpr unsigned long SRC_OFFSETS[] = {0, 1, 3, 17};
    constexpr unsigned long DST_OFFSETS[] = {0, 1, 2, 3, 4, 30, 60, 63};
    std::vector<uint8_t> in(4099 + 64);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 167 + 13);
    }
    std::vector<uint8_t> want(in.size() + 2 * GUARD);
    std::vector<uint8_t> got(want.size());
    for (const Path& p : everyPath()) {
        SCOPED_TRACE(p.name);
        for (unsigned long n : lengths) {
            for (unsigned long from : SRC_OFFSETS) {
                for (unsigned long to : DST_OFFSETS) {
                    std::fill(want.begin(), want.end(), UNTOUCHED);
                    std::fill(got.begin(), got.end(), UNTOUCHED);
                    tableCopy(p.operations, want.data() + GUARD + to, in.data() + from, n);
                    p.function(got.data() + GUARD + to, in.data() + from, n);
                    ASSERT_EQ(got, want) << "n=" << n << " src+" << from << " dst+" << to;
                }
            }
        }
    }
}

TEST(SSyncCopyTest, LevelsBeyondTheCpuFallBackToTheBest) {
    const ByteShuffle::Level best = ByteShuffle::bestLevel();
    RecordProperty("bestLevel", static_cast<int>(best));
    for (unsigned operations = 0; operations < ByteShuffle::OPERATIONS; ++operations) {
        EXPECT_EQ(ByteShuffle::function(operations, ByteShuffle::LEVELS),
                  ByteShuffle::function(operations, best));
        EXPECT_EQ(ByteShuffle::function(operations), ByteShuffle::function(operations, best));
    }
}

} // namespace
