// The target's stream files: WAVE as sox reads it, DSF from each of the four DSD word orders.

#include "target/StreamFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using VantorelleTarget::StreamFile;

// soxi is expected to report 96000, which is 48000 times 2; DSD64 likewise gives 44100 × 64 =
// 2822400, the frequency checked in the DSF header.
constexpr SORVANI::FormatID RATE_96K = SORVANI::RATE_48000 | SORVANI::MULTI_2;
constexpr SORVANI::FormatID DSD64 = SORVANI::RATE_44100 | SORVANI::MULTI_64;

// mkstemp serves only to find a unique name. That file is removed again and the extension
// appended, so StreamFile creates the file itself.
std::string tempPath(const char* ext) {
    char name[] = "/tmp/vt-file-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
        ::close(fd);
        std::remove(name);
    }
    return std::string(name) + ext;
}

// A missing file gives an empty vector, so a comparison fails instead of the test crashing.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Top byte of each state. The callers pass different seeds, so swapped or mixed channels show up
// as a mismatch.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// Reads `bytes` bytes at `at` as a little-endian number, taking the highest byte first: {0x10,
// 0x00, 0x00, 0x00} gives 16.
uint64_t le(const std::vector<uint8_t>& v, size_t at, int bytes) {
    uint64_t x = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        x = x << 8 | v[at + static_cast<size_t>(i)];
    }
    return x;
}

// Feeds the bytes in pieces of 1, 2, 3, ... bytes so that frames are split anywhere.
void writePieces(StreamFile& f, const std::vector<uint8_t>& bytes) {
    // Piece sizes run 2, 3, ... 1500, then wrap to 1, 2, ...; the last piece is clipped to what
    // remains. A failing write ends only this helper, and the test then goes on to its close
    // check.
    size_t at = 0;
    for (size_t piece = 1; at < bytes.size(); ++piece) {
        const size_t n = std::min(piece % 1500 + 1, bytes.size() - at);
        ASSERT_TRUE(f.write(NUVEL::BufferCS_const(bytes.data() + at, n)));
        at += n;
    }
}

TEST(StreamFileTest, PcmBecomesWaveThatSoxReadsBackUnchanged) {
    struct Case {
        const char* name;
        SORVANI::FormatID type;
        const char* bits;
    };
    const Case cases[] = {{"16-bit", SORVANI::PCM_16, "16"},
                          {"24-bit", SORVANI::PCM_24, "24"},
                          {"32-bit", SORVANI::PCM_32, "32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SORVANI::FormatConfigure f{SORVANI::CHANNEL_2 | c.type | RATE_96K};
        const std::vector<uint8_t> audio = pattern(f.getWid() * 2 * 9601, 7);
        const std::string path = tempPath(".wav");
        {
            StreamFile file;
            ASSERT_TRUE(file.open(path, f));
            writePieces(file, audio);
            EXPECT_TRUE(file.close());
            EXPECT_EQ(file.audioBytes(), audio.size());
        }
        const std::string raw = path + ".raw";
        // sox converts the WAVE to headerless raw samples. Getting back the same bytes shows that
        // the header declares the sample layout that was written and that the data length is
        // right.
        ASSERT_EQ(std::system(("sox " + path + " -t raw " + raw + " 2>/dev/null").c_str()), 0);
        EXPECT_EQ(readAll(raw), audio) << "sox decodes exactly the bytes written";
        // soxi prints rate, bits and channels one per line; tr joins them with spaces, giving
        // "96000 16 2 " with a trailing space.
        FILE* p = ::popen(("(soxi -r " + path + "; soxi -b " + path + "; soxi -c " + path +
                           ") 2>/dev/null | tr '\\n' ' '")
                              .c_str(),
                          "r");
        char info[64] = {};
        ASSERT_NE(p, nullptr);
        ASSERT_NE(std::fgets(info, sizeof info, p), nullptr);
        ::pclose(p);
        EXPECT_EQ(std::string(info), std::string("96000 ") + c.bits + " 2 ");
        std::remove(raw.c_str());
        std::remove(path.c_str());
    }
}

// Mirrors the bit order within a byte: 0x01 becomes 0x80, and 0x0B (00001011) becomes 0xD0
// (11010000).
uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    }
    return r;
}

// DSF bytes d0..d3 of one channel (time order, earliest bit in bit 0) as the stream's word.
void packWord(SORVANI::FormatID order, const uint8_t* d, std::vector<uint8_t>& out) {
    // LSB little keeps the DSF bytes as they are, and LSB big reverses their order. MSB little
    // reverses both the byte order and the bits in each byte. The default keeps the byte order and
    // reverses the bits.
    switch (order) {
    case SORVANI::DSD1_LSB_LITTLE_32:
        out.insert(out.end(), {d[0], d[1], d[2], d[3]});
        break;
    case SORVANI::DSD1_LSB_BIG_32:
        out.insert(out.end(), {d[3], d[2], d[1], d[0]});
        break;
    case SORVANI::DSD1_MSB_LITTLE_32:
        out.insert(out.end(), {reversed(d[3]), reversed(d[2]), reversed(d[1]), reversed(d[0])});
        break;
    // Serves DSD1_MSB_BIG_32, the only other order the test passes.
    default:
        out.insert(out.end(), {reversed(d[0]), reversed(d[1]), reversed(d[2]), reversed(d[3])});
        break;
    }
}

TEST(StreamFileTest, DsdWordsOfEveryOrderBecomeDsfBlocks) {
    struct Case {
        const char* name;
        SORVANI::FormatID order;
    };
    const Case cases[] = {{"LSB little", SORVANI::DSD1_LSB_LITTLE_32},
                          {"LSB big", SORVANI::DSD1_LSB_BIG_32},
                          {"MSB little", SORVANI::DSD1_MSB_LITTLE_32},
                          {"MSB big", SORVANI::DSD1_MSB_BIG_32}};
    // Two whole blocks and a part of a third per channel.
    const size_t perChannel = 2 * StreamFile::DSF_BLOCK + 1000;
    const std::vector<uint8_t> left = pattern(perChannel, 1);
    const std::vector<uint8_t> right = pattern(perChannel, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> wire;
        // The stream interleaves one 4-byte word per channel, left before right, for each 4 bytes
        // of channel data.
        for (size_t at = 0; at < perChannel; at += 4) {
            packWord(c.order, left.data() + at, wire);
            packWord(c.order, right.data() + at, wire);
        }
        const SORVANI::FormatConfigure f{SORVANI::CHANNEL_2 | c.order | DSD64};
        const std::string path = tempPath(".dsf");
        {
            StreamFile file;
            ASSERT_TRUE(file.open(path, f));
            writePieces(file, wire);
            EXPECT_TRUE(file.close());
        }
        const std::vector<uint8_t> dsf = readAll(path);
        std::remove(path.c_str());
        // The two full blocks and the partial third, padded to a whole block, give 3 blocks; the
        // file is the 92-byte header plus 3 blocks for each of the 2 channels.
        const size_t blocks = 3;
        ASSERT_EQ(dsf.size(), 92 + blocks * 2 * StreamFile::DSF_BLOCK);
        EXPECT_EQ(std::string(dsf.begin(), dsf.begin() + 4), "DSD ");
        EXPECT_EQ(le(dsf, 12, 8), dsf.size()) << "total file size";
        EXPECT_EQ(std::string(dsf.begin() + 28, dsf.begin() + 32), "fmt ");
        EXPECT_EQ(le(dsf, 52, 4), 2u) << "channels";
        EXPECT_EQ(le(dsf, 56, 4), 2822400u) << "sampling frequency";
        EXPECT_EQ(le(dsf, 60, 4), 1u) << "bits per sample: earliest bit in bit 0";
        // Each byte holds eight one-bit samples, so the count is perChannel × 8, and the padding
        // is not counted.
        EXPECT_EQ(le(dsf, 64, 8), perChannel * 8) << "samples per channel";
        EXPECT_EQ(le(dsf, 72, 4), StreamFile::DSF_BLOCK);
        EXPECT_EQ(std::string(dsf.begin() + 80, dsf.begin() + 84), "data");
        // The data chunk size includes its own 12 bytes ("data" and the 8-byte size at 84), which
        // is why the audio starts at 80 + 12 = 92.
        EXPECT_EQ(le(dsf, 84, 8), 12 + blocks * 2 * StreamFile::DSF_BLOCK);
        // Blocks alternate by channel: block b of channel ch starts at 92 + (2b + ch) × DSF_BLOCK,
        // so block 1 of the left channel is at 92 + 2 × DSF_BLOCK.
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t ch = 0; ch < 2; ++ch) {
                const std::vector<uint8_t>& src = ch == 0 ? left : right;
                const size_t from = b * StreamFile::DSF_BLOCK;
                // In the last block only 1000 source bytes are copied, and the rest must stay
                // zero.
                std::vector<uint8_t> expected(StreamFile::DSF_BLOCK, 0); // zero padding
                std::copy(src.begin() + static_cast<std::ptrdiff_t>(from),
                          src.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(perChannel, from + StreamFile::DSF_BLOCK)),
                          expected.begin());
                const auto at = dsf.begin() + static_cast<std::ptrdiff_t>(
                                                  92 + (2 * b + ch) * StreamFile::DSF_BLOCK);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at))
                    << "block " << b << " channel " << ch;
            }
        }
    }
}

TEST(StreamFileTest, RefusesWhatItCannotWrite) {
    struct Case {
        const char* name;
        SORVANI::FormatID format;
    };
    const Case cases[] = {
        {"float PCM", SORVANI::CHANNEL_2 | SORVANI::PCM_FLOAT32 | RATE_96K},
        {"6 channels", SORVANI::CHANNEL_6 | SORVANI::PCM_16 | RATE_96K},
        {"DSD without word size", SORVANI::CHANNEL_2 | 0x00510000 | DSD64},
        {"no rate", SORVANI::CHANNEL_2 | SORVANI::PCM_16},
    };
    // For each unsupported format, open must fail and also leave the object closed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFile file;
        EXPECT_FALSE(file.open(tempPath(".x"), SORVANI::FormatConfigure{c.format}));
        EXPECT_FALSE(file.is_open());
    }
    // The format here is accepted, so only the file creation in a missing directory can make open
    // fail.
    StreamFile file;
    EXPECT_FALSE(
        file.open("/nonexistent-dir/x.wav",
                  SORVANI::FormatConfigure{SORVANI::CHANNEL_2 | SORVANI::PCM_16 | RATE_96K}));
}

} // namespace
