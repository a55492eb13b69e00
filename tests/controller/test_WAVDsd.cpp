// DSF and DSDIFF readers and the word repacker, against a bit-level model of the samples.
#include "controller/WAV.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"
#include "controller/helpers/TrackReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using SORVANI::FormatConfigure;
using testhelpers::LogCapture;
using VantorelleController::WAV;

namespace {

// Samples per second per channel at DSD64 (64 × 44100). In a stereo stream it gives 2822400 / 32 =
// 88200 words per channel, or 705600 bytes per second.
constexpr uint32_t DSD64 = 2822400;

// Builds one DsdBits per channel, each holding `count` samples of 0 or 1 taken from the low bit of
// a seeded mt19937. The same seed always yields the same samples, so a failing case can be
// reproduced.
std::vector<DsdBits> randomSamples(unsigned channels, uint64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<DsdBits> samples(channels);
    for (DsdBits& channel : samples) {
        for (uint64_t i = 0; i < count; ++i) {
            channel.push_back(static_cast<uint8_t>(random() & 1));
        }
    }
    return samples;
}

// The upload stream the model expects: for every 32 samples one word per channel, earliest
// sample in bit 31, words little-endian in channel order. With `flush`, a last partial word
// topped up with the mute pattern 0x96.
Bytes modelWords(const std::vector<DsdBits>& channels, bool flush) {
    Bytes out;
    const size_t count = channels[0].size();
    // With `flush` the count is rounded up, without it down. For example, 405 samples give 13
    // words with `flush`: 12 full words and one of 21 samples plus 11 filler bits. Without `flush`
    // they give 12.
    const size_t words = flush ? (count + 31) / 32 : count / 32;
    for (size_t w = 0; w < words; ++w) {
        for (const DsdBits& samples : channels) {
            uint32_t word = 0;
            for (size_t k = 0; k < 32; ++k) {
                const size_t at = w * 32 + k;
                // Past the last sample, the filler bit is bit (31 - k) of 0x96969696. The filler
                // therefore continues the 0x96 byte pattern aligned to the word, whatever the
                // sample count.
                const uint32_t bit = at < count ? samples[at] : (0x96969696u >> (31 - k)) & 1;
                // Bit k of the word is sample w*32+k, so the earliest sample of the word lands in
                // bit 31.
                word |= bit << (31 - k);
            }
            // The Builder's le32 gives the word's bytes in little-endian order; they are appended
            // channel after channel within each word slot.
            Builder b;
            b.le32(word);
            out.insert(out.end(), b.data.begin(), b.data.end());
        }
    }
    return out;
}

// The expected FormatConfigure for a DSD stream. A setter that fails is reported by EXPECT_TRUE,
// but the configuration is still returned, so the comparison that follows also runs.
FormatConfigure dsdFormat(unsigned channels, unsigned long rate) {
    FormatConfigure f;
    EXPECT_TRUE(f.setFormat(SORVANI::DSD1_MSB_LITTLE_32));
    EXPECT_TRUE(f.setChannel(channels));
    EXPECT_TRUE(f.setSpeed(rate));
    return f;
}

// Every piece of the track, then what `final` flushes.
Bytes readAllAndFlush(WAV& wav, unsigned long amount, WAV::ReadRese& rese, TrackReadSt* track) {
    // Reads the whole track in pieces of `amount` bytes. `final` then hands over the partial word
    // still held in the repacker, if any, topped up with the filler.
    TrackReadSt got = readTrack(wav, amount, &rese);
    NUVEL::Buffer last;
    rese.final(last);
    got.bytes.insert(got.bytes.end(), last.begin(), last.end());
    // `track` is optional: callers pass nullptr when they only need the bytes.
    if (track != nullptr) {
        *track = got;
    }
    return got.bytes;
}

// Copies the characters without any terminating zero; tests that want one append it themselves.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// DSF

struct DsfCaseSt {
    // Used both for SCOPED_TRACE and in the temporary file name, so it has to be unique within the
    // table.
    const char* name;
    unsigned channels;
    uint64_t samples;     // per channel
    uint32_t blockSize;   // bytes per channel block
    uint64_t surplus;     // block groups beyond those the samples need
    unsigned long amount; // bytes asked for per call
    bool tag;             // a bare ID3v2 tag behind the data
};

TEST(WAVDsdTest, DsfDeliversEverySampleInWords) {
    // Worked case: "SixChannelsOneSampleTail" has 1001 samples and 16-byte blocks, which hold 128
    // samples each. That makes (1001 + 127) / 128 = 8 groups, and its amount of 168 bytes is 7
    // words per channel. "SurplusGroupsEndAtTheSampleCount" needs 2 groups of 64 samples for its
    // 100 samples and gets 3 more filled with 0xFF.
    const DsfCaseSt cases[] = {
        // A 5-sample tail and a tag behind the data.
        {"StereoTailSmallPieces", 2, 8 * 50 + 5, 8, 0, 2 * 4 * 3, true},
        // One word per call: every call ends inside a block group, the last one included.
        {"StereoOneWordPieces", 2, 8 * 60 + 5, 8, 0, 2 * 4, true},
        {"MonoWholeGroups", 1, 8 * 4096 * 2, 4096, 0, 4 * 1000, false},
        {"SixChannelsOneSampleTail", 6, 8 * 125 + 1, 16, 0, 6 * 4 * 7, true},
        {"SurplusGroupsEndAtTheSampleCount", 2, 100, 8, 3, 2 * 4 * 100, true},
        {"SixteenChannelsSevenSampleTail", 16, 8 * 41 + 7, 4, 0, 16 * 4 * 2, false},
        {"EightChannelsBigPieces", 8, 8 * 1000, 4096, 0, 8 * 4 * 100000, true},
    };
    for (const DsfCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed is the channel count, so the two stereo cases read identical sample sequences.
        const std::vector<DsdBits> samples = randomSamples(c.channels, c.samples, c.channels);
        // A block of `blockSize` bytes holds 8 × blockSize one-bit samples. The group count is the
        // ceiling of samples over that, plus the surplus. For example, 405 samples in 8-byte
        // blocks give (405 + 63) / 64 = 7 groups.
        const uint64_t groups = (c.samples + 8 * c.blockSize - 1) / (8 * c.blockSize) + c.surplus;
        Bytes data = dsfData(samples, c.blockSize, groups);
        // Surplus groups hold junk, which must never be delivered.
        const size_t needed = (groups - c.surplus) * c.channels * c.blockSize;
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(needed), data.end(), 0xFF);
        // The UTF-16 title with a little-endian BOM and the "2/10" track number test the DSF tag
        // parsing alongside the sample path.
        const Bytes tag =
            c.tag ? id3Tag(3, 0,
                           concat({id3Frame("TIT2", 3,
                                            id3Text(1, concat({{0xFF, 0xFE},
                                                               utf16(u"DSD Title", false)}))),
                                   id3Frame("TRCK", 3, id3Text(0, text("2/10")))}))
                  : Bytes{};
        const std::string file = tempPath(std::string("dsf_") + c.name + ".dsf");
        ASSERT_TRUE(
            writeFile(file, dsfFile(c.channels, DSD64, 1, c.samples, c.blockSize, data, tag)));

        WAV wav;
        ASSERT_TRUE(wav.open(file, true));
        EXPECT_EQ(wav.kind, WAV::KIND_DSF);
        // `convert` stays false: the samples go out in the format the file declares, and that
        // format must equal the DSD1_MSB_LITTLE_32 configuration built by dsdFormat.
        EXPECT_FALSE(wav.convert);
        EXPECT_EQ(wav.fileFormat.id, dsdFormat(c.channels, DSD64).id);
        if (c.tag) {
            // The converted UTF-16 title is expected to keep a UTF-8 byte order mark in front of
            // the text.
            EXPECT_EQ(wav.title, "\xEF\xBB\xBF"
                                 "DSD Title");
            // Only the number before the slash of "2/10" becomes the index.
            EXPECT_EQ(wav.index, 2);
        }
        WAV::ReadRese rese(wav.fileFormat);
        TrackReadSt track;
        const Bytes got = readAllAndFlush(wav, c.amount, rese, &track);
        EXPECT_TRUE(track.lastResult);
        EXPECT_TRUE(wav.finished);
        // The model is flushed because every case's sample count leaves a partial last word,
        // except "MonoWholeGroups", where the flush adds nothing.
        const Bytes expected = modelWords(samples, true);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(WAVDsdTest, DsfStereoDsd64DeliversExactlyOneSecond) {
    // 800 samples more than a second per channel, so the file holds more than the single read asks
    // for and the read stops at the amount, not at the end of the data.
    const std::vector<DsdBits> samples = randomSamples(2, DSD64 + 8 * 100, 7);
    // With 4096-byte blocks a group holds 32768 samples per channel.
    const uint64_t groups = (samples[0].size() + 8 * 4096 - 1) / (8 * 4096);
    const std::string file = tempPath("dsf_second.dsf");
    ASSERT_TRUE(writeFile(
        file, dsfFile(2, DSD64, 1, samples[0].size(), 4096, dsfData(samples, 4096, groups))));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    WAV::ReadRese rese(wav.fileFormat);
    NUVEL::Buffer out;
    // 705600 bytes is exactly one second of stereo DSD64 words: 2822400 / 32 × 2 channels × 4
    // bytes.
    ASSERT_TRUE(wav.readDSF(out, 705600, rese));
    EXPECT_EQ(out.size(), 705600u);
    // One second is a whole number of 32-sample words, so no bits may be left waiting in the
    // repacker.
    EXPECT_EQ(rese.bits, 0);
    const Bytes expected = modelWords(samples, false);
    EXPECT_TRUE(Bytes(out.begin(), out.end()) ==
                Bytes(expected.begin(), expected.begin() + 705600));
}

TEST(WAVDsdTest, DsfEarliestSampleMovesToBit31) {
    // Channel 0's first byte is 0x01: its earliest sample is 1, the next seven are 0.
    Bytes data(2 * 8, 0);
    // DSF stores the earliest sample in the least significant bit of each byte. Here that is
    // sample 0 = 1 and samples 1 to 7 = 0.
    data[0] = 0x01;
    const std::string file = tempPath("dsf_bit31.dsf");
    ASSERT_TRUE(writeFile(file, dsfFile(2, DSD64, 1, 64, 8, data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    WAV::ReadRese rese(wav.fileFormat);
    NUVEL::Buffer out;
    // An amount of 8 bytes is one word per channel for the two channels.
    ASSERT_TRUE(wav.readDSF(out, 8, rese));
    ASSERT_EQ(out.size(), 8u);
    // The byte is bit-reversed (0x01 becomes 0x80) and placed in the top byte of the word, which
    // little-endian order puts at offset 3.
    EXPECT_EQ(out[3], 0x80); // most significant byte of the little-endian left word
    EXPECT_EQ(out[2], 0x00);
}

TEST(WAVDsdTest, DsfWithEightBitsPerSampleIsReadAsOneBit) {
    const std::vector<DsdBits> samples = randomSamples(2, 256, 3);
    const std::string file = tempPath("dsf_bits8.dsf");
    // The header declares 8 bits per sample. The file is still expected to open, with a logged
    // complaint, and to be read as one bit per sample.
    ASSERT_TRUE(writeFile(file, dsfFile(2, DSD64, 8, 256, 16, dsfData(samples, 16, 2))));
    LogCapture log;
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_TRUE(log.has("bit must be 1\n")) << log.dump();
    WAV::ReadRese rese(wav.fileFormat);
    EXPECT_TRUE(readAllAndFlush(wav, 64, rese, nullptr) == modelWords(samples, true));
}

TEST(WAVDsdTest, DsfHeadersThatAreRefused) {
    struct CaseSt {
        const char* name;
        Bytes file;
        const char* log;
    };
    // A valid stereo header. The cases below overwrite single bytes of it: the DSD chunk's size at
    // offset 4 (28 becomes 27), the fmt chunk's ID at 28, and its size at 32 (52 becomes 48).
    const Bytes good = dsfFile(2, DSD64, 1, 64, 8, Bytes(16, 0));
    auto patched = [&good](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes f = good;
        // The bytes are copied over the header in place; the file length does not change.
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
        return f;
    };
    // "BlockGroupLargerThanTheFile" asks for 2 × 4096 bytes per group while the data holds only
    // 16. "TruncatedFmt" cuts the file 60 bytes in, inside the fmt chunk.
    const CaseSt cases[] = {
        {"ChunkSizeNot28", patched(4, {27}), "chsize must be 28\n"},
        {"NoFmtChunk", patched(28, {'f', 'm', 'x'}), "Not a WAVEfmt format"},
        {"FmtSizeNot52", patched(32, {48}), "cfsize must be 52\n"},
        {"ThreeChannels", dsfFile(3, DSD64, 1, 64, 8, Bytes(24, 0)), "unsupported channel count 3"},
        {"RateOutsideTheFormatWord", dsfFile(2, 2000000, 1, 64, 8, Bytes(16, 0)),
         "unsupported sample rate 2000000"},
        {"BlockSizeZero", dsfFile(2, DSD64, 1, 64, 0, Bytes(16, 0)), "block size error 0"},
        {"BlockGroupLargerThanTheFile", dsfFile(2, DSD64, 1, 64, 4096, Bytes(16, 0)),
         "block size error 4096"},
        {"TruncatedFmt", Bytes(good.begin(), good.begin() + 60), "Read error"},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("dsf_refused_") + c.name + ".dsf");
        ASSERT_TRUE(writeFile(file, c.file));
        LogCapture log;
        WAV wav;
        EXPECT_FALSE(wav.open(file, false));
        EXPECT_TRUE(log.has(c.log)) << log.dump();
    }
}

TEST(WAVDsdTest, DsfDataEndingInsideABlockGroupEndsTheTrack) {
    // Two groups of 8-byte blocks are needed; the chunk holds one and a half.
    const std::vector<DsdBits> samples = randomSamples(2, 128, 5);
    // Two groups of 2 × 8 bytes are written, and the data is cut to 24 bytes: one whole group (16
    // bytes) and half of the next.
    Bytes data = dsfData(samples, 8, 2);
    data.resize(24);
    const std::string file = tempPath("dsf_cut.dsf");
    ASSERT_TRUE(writeFile(file, dsfFile(2, DSD64, 1, 128, 8, data)));
    LogCapture log;
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    WAV::ReadRese rese(wav.fileFormat);
    NUVEL::Buffer out;
    // The words of the first group still arrive; the track then ends with the error.
    EXPECT_TRUE(wav.readDSF(out, 2 * 4 * 10, rese));
    EXPECT_TRUE(wav.finished);
    EXPECT_TRUE(log.has("Read error")) << log.dump();
    // The model of what arrives covers just those first 64 samples, so no partial word is flushed.
    const std::vector<DsdBits> first = {DsdBits(samples[0].begin(), samples[0].begin() + 64),
                                        DsdBits(samples[1].begin(), samples[1].begin() + 64)};
    EXPECT_TRUE(Bytes(out.begin(), out.end()) == modelWords(first, false));
    // A call that has nothing at all to deliver reports the error with an empty piece.
    WAV again;
    ASSERT_TRUE(again.open(file, false));
    WAV::ReadRese other(again.fileFormat);
    // A 16-byte request takes exactly the complete group; the next request finds only the cut
    // group and fails.
    ASSERT_TRUE(again.readDSF(out, 2 * 4 * 2, other));
    EXPECT_FALSE(again.readDSF(out, 2 * 4 * 2, other));
    EXPECT_TRUE(out.empty());
}

TEST(WAVDsdTest, DsfRefusesAmountsThatAreNotWholeWords) {
    const std::string file = tempPath("dsf_amount.dsf");
    ASSERT_TRUE(writeFile(file, dsfFile(2, DSD64, 1, 64, 8, Bytes(16, 0))));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    WAV::ReadRese rese(wav.fileFormat);
    // The buffer is pre-filled so the test can see that a refused read clears it.
    NUVEL::Buffer out(5, 1);
    // Six bytes is not a multiple of one word per channel (2 × 4 = 8 bytes).
    EXPECT_FALSE(wav.readDSF(out, 6, rese));
    EXPECT_TRUE(out.empty());
    // A repacker built for another channel count is refused as well.
    FormatConfigure mono = dsdFormat(1, DSD64);
    WAV::ReadRese monoRese(mono);
    EXPECT_FALSE(wav.readDSF(out, 8, monoRese));
}

// ---------------------------------------------------------------------------------------------
// DSDIFF

struct DffCaseSt {
    const char* name;
    unsigned channels;
    // DSDIFF interleaves whole bytes per channel, so each channel's samples must fill whole bytes.
    uint64_t samples; // per channel, a multiple of 8
    unsigned long amount;
    bool leadingTag; // an ID3v2 tag in front of "FRM8"
};

TEST(WAVDsdTest, DffDeliversEverySampleInWords) {
    const DffCaseSt cases[] = {
        {"StereoSmallPieces", 2, 8 * 61, 2 * 4 * 3, false},
        {"MonoOnePiece", 1, 8 * 1000, 4 * 100000, false},
        {"SixChannels", 6, 8 * 77, 6 * 4 * 5, true},
        {"SixteenChannels", 16, 8 * 33, 16 * 4 * 4, false},
    };
    for (const DffCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeds start at 11 + channels, so they differ from the DSF cases' seeds.
        const std::vector<DsdBits> samples = randomSamples(c.channels, c.samples, 11 + c.channels);
        const Bytes id3 =
            id3Tag(3, 0,
                   concat({id3Frame("TIT2", 3, id3Text(0, concat({text("Dff Song"), {0}}))),
                           id3Frame("TRCK", 3, id3Text(3, text("8")))}),
                   12);
        // Besides sound, the form holds a version chunk, an odd-length comment that forces a pad
        // byte, a DIIN chunk, and the ID3 chunk behind the sound. The reader must step over each
        // of these and still find the tag after the sound data.
        const Bytes form = dffForm(concat({dffChunk("FVER", Builder().be32(0x01050000).data),
                                           dffProp(DSD64, static_cast<uint16_t>(c.channels)),
                                           dffChunk("COMT", Bytes(5, 0x20)), // odd: pad byte
                                           dffChunk("DSD ", dffSound(samples)),
                                           dffChunk("DIIN", Bytes(8, 0)), dffChunk("ID3 ", id3)}));
        // A leading ID3 tag in front of "FRM8" must be skipped before the form is recognised.
        const Bytes lead = c.leadingTag ? id3Tag(3, 0, {}, 10) : Bytes{};
        const std::string file = tempPath(std::string("dff_") + c.name + ".dff");
        ASSERT_TRUE(writeFile(file, concat({lead, form})));

        LogCapture log;
        WAV wav;
        ASSERT_TRUE(wav.open(file, true)) << log.dump();
        EXPECT_EQ(wav.kind, WAV::KIND_DFF);
        EXPECT_FALSE(wav.convert);
        EXPECT_EQ(wav.fileFormat.id, dsdFormat(c.channels, DSD64).id);
        // The trailing zero byte of the Latin-1 title is not part of the expected title.
        EXPECT_EQ(wav.title, "Dff Song");
        EXPECT_EQ(wav.index, 8);
        WAV::ReadRese rese(wav.fileFormat);
        TrackReadSt track;
        const Bytes got = readAllAndFlush(wav, c.amount, rese, &track);
        EXPECT_TRUE(track.lastResult);
        EXPECT_TRUE(wav.finished);
        EXPECT_TRUE(got == modelWords(samples, true));
    }
}

TEST(WAVDsdTest, DffBytesBecomeWordsWithoutBitReversal) {
    // L0 R0 L1 R1 L2 R2 L3 R3 give the left word L0 L1 L2 L3 (L0 on top), stored L3 L2 L1 L0.
    const Bytes sound = {0x10, 0x20, 0x11, 0x21, 0x12, 0x22, 0x13, 0x23};
    const std::string file = tempPath("dff_order.dff");
    ASSERT_TRUE(writeFile(file, dffForm(concat({dffProp(DSD64, 2), dffChunk("DSD ", sound)}))));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    WAV::ReadRese rese(wav.fileFormat);
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readDFF(out, 8, rese));
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{0x13, 0x12, 0x11, 0x10, 0x23, 0x22, 0x21, 0x20}));
    // At the end of the sound data a read succeeds with an empty piece; compare the DSF cut, where
    // an empty piece comes with a failure.
    ASSERT_TRUE(wav.readDFF(out, 8, rese));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wav.finished);
}

TEST(WAVDsdTest, DffWithDstSoundOpensButDeliversNothing) {
    // DST-compressed sound is found in a "DST " chunk with frame-rate and frame sub-chunks.
    // Opening succeeds, but no samples are produced.
    const Bytes dst = dffChunk("DST ", concat({dffChunk("FRTE", Builder().be32(1).be16(75).data),
                                               dffChunk("DSTF", Bytes(33, 0x5A))}));
    const std::string file = tempPath("dff_dst.dff");
    ASSERT_TRUE(writeFile(file, dffForm(concat({dffProp(DSD64, 2), dst}))));
    LogCapture log;
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_TRUE(log.has("DST compressed sound is not played")) << log.dump();
    WAV::ReadRese rese(wav.fileFormat);
    // Pre-filled so the test sees the buffer cleared on a successful but empty read.
    NUVEL::Buffer out(4, 0);
    EXPECT_TRUE(wav.readDFF(out, 8, rese));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wav.finished);
}

TEST(WAVDsdTest, DffSoundChunkLongerThanTheFileDeliversWhatIsThere) {
    const std::vector<DsdBits> samples = randomSamples(2, 8 * 20, 21);
    const Bytes sound = dffSound(samples);
    // The chunk (and the form) claim 100 bytes more than the file holds.
    const Bytes prop = dffProp(DSD64, 2);
    // The form size is the 4-byte form type, the PROP chunk, the 12-byte sound chunk header and
    // the sound, plus 100 bytes that are absent.
    const Bytes file = concat(
        {Builder().text("FRM8").be64(4 + prop.size() + 12 + sound.size() + 100).text("DSD ").data,
         prop, Builder().text("DSD ").be64(sound.size() + 100).data, sound});
    const std::string path = tempPath("dff_short.dff");
    ASSERT_TRUE(writeFile(path, file));
    LogCapture log;
    WAV wav;
    ASSERT_TRUE(wav.open(path, false));
    WAV::ReadRese rese(wav.fileFormat);
    const Bytes got = readAllAndFlush(wav, 2 * 4 * 1000, rese, nullptr);
    // 160 samples per channel are exactly 5 words, so nothing is flushed; every sample that is
    // present must arrive despite the short chunk.
    EXPECT_TRUE(got == modelWords(samples, true));
    EXPECT_TRUE(log.has("Read error")) << log.dump();
    EXPECT_TRUE(wav.finished);
}

TEST(WAVDsdTest, DffReadingRefusesCountsThatAreNotMultiples) {
    const std::string odd = tempPath("dff_odd.dff");
    // Three sound bytes cannot be split evenly between two channels.
    ASSERT_TRUE(writeFile(odd, dffForm(concat({dffProp(DSD64, 2), dffChunk("DSD ", {1, 2, 3})}))));
    WAV wav;
    ASSERT_TRUE(wav.open(odd, false));
    WAV::ReadRese rese(wav.fileFormat);
    NUVEL::Buffer out(3, 0);
    EXPECT_FALSE(wav.readDFF(out, 8, rese));
    EXPECT_TRUE(out.empty());

    const std::string even = tempPath("dff_even.dff");
    ASSERT_TRUE(
        writeFile(even, dffForm(concat({dffProp(DSD64, 2), dffChunk("DSD ", Bytes(8, 0))}))));
    WAV other;
    ASSERT_TRUE(other.open(even, false));
    // The `rese` built for the first stereo file is reused, since it has the same channel count;
    // the 6-byte amount is what gets refused.
    EXPECT_FALSE(other.readDFF(out, 6, rese));
    EXPECT_TRUE(out.empty());
}

TEST(WAVDsdTest, DffHeadersThatAreRefused) {
    struct CaseSt {
        const char* name;
        Bytes file;
        const char* log; // nullptr: refused without a message
    };
    const Bytes sound = dffChunk("DSD ", Bytes(8, 0));
    // The cases have to do with sizes: a chunk claiming 64 bytes in a 16-byte form, a form size of
    // 2, a 10-byte chunk header, a PROP body shorter than "SND ", CHNL and FS bodies too short for
    // their values, and an FS claiming 40 bytes. The ID3 chunks also fail when they are shorter
    // than a tag header or hold a tag or frame larger than what contains it.
    const CaseSt cases[] = {
        {"ChunkLargerThanTheForm",
         concat({Builder().text("FRM8").be64(4 + 12).text("DSD ").data,
                 Builder().text("COMT").be64(64).data}),
         nullptr},
        {"FormSizeBelowFour", Builder().text("FRM8").be64(2).text("DSD ").data, nullptr},
        {"TruncatedChunkHeader",
         concat({Builder().text("FRM8").be64(4 + 10).text("DSD ").data, text("COMT"), Bytes(6, 0)}),
         nullptr},
        {"PropTooSmall", dffForm(dffChunk("PROP", text("SN"))), nullptr},
        {"ChannelCountTooShort",
         dffForm(dffChunk("PROP", concat({text("SND "), dffChunk("CHNL", {2})}))), nullptr},
        {"RateTooShort",
         dffForm(dffChunk("PROP", concat({text("SND "), dffChunk("FS  ", {0, 1})}))), nullptr},
        {"SubChunkLargerThanProp",
         dffForm(dffChunk(
             "PROP", concat({text("SND "), Builder().text("FS  ").be64(40).be32(DSD64).data}))),
         nullptr},
        {"ThreeChannels", dffForm(concat({dffProp(DSD64, 3), sound})),
         "unsupported channel count 3"},
        {"NoChannelChunk",
         dffForm(concat({dffChunk("PROP", concat({text("SND "),
                                                  dffChunk("FS  ", Builder().be32(DSD64).data)})),
                         sound})),
         "unsupported channel count 0"},
        {"RateOutsideTheFormatWord", dffForm(concat({dffProp(1000000, 2), sound})),
         "unsupported sample rate 1000000"},
        {"Id3ChunkTooSmall", dffForm(concat({dffProp(DSD64, 2), dffChunk("ID3 ", {'I', 'D'})})),
         nullptr},
        {"Id3TagLargerThanTheChunk",
         dffForm(concat(
             {dffProp(DSD64, 2),
              dffChunk("ID3 ", concat({text("ID3"), {3, 0, 0}, Builder().syncSafe(100).data}))})),
         nullptr},
        {"Id3FrameLargerThanTheTag",
         dffForm(concat(
             {dffProp(DSD64, 2),
              dffChunk("ID3 ", id3Tag(3, 0, Builder().text("TIT2").be32(50).le16(0).u8(0).data))})),
         nullptr},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("dff_refused_") + c.name + ".dff");
        ASSERT_TRUE(writeFile(file, c.file));
        LogCapture log;
        WAV wav;
        // Each malformed file is refused at open. A message is checked only where the table gives
        // one.
        EXPECT_FALSE(wav.open(file, false));
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log)) << log.dump();
        }
    }
}

TEST(WAVDsdTest, DffId3ChunkForms) {
    struct CaseSt {
        const char* name;
        Bytes chunk;       // body of the "ID3 " chunk
        const char* title; // nullptr: the file's stem
    };
    const Bytes frames = id3Frame("TIT2", 3, id3Text(0, text("Tagged")));
    // Version 4 tags, tags with the extended-header flag 0x40, chunks that are not tags at all,
    // and UTF-16 titles all leave the title as the file's stem.
    const CaseSt cases[] = {
        {"Padded", id3Tag(3, 0, frames, 40), "Tagged"},
        {"Unpadded", id3Tag(3, 0, frames), "Tagged"},
        {"Version4NotWalked", id3Tag(4, 0, frames), nullptr},
        {"ExtendedHeaderNotWalked", id3Tag(3, 0x40, frames), nullptr},
        {"NotAnId3Tag", text("XYZ whatever"), nullptr},
        {"Utf16NotTaken",
         id3Tag(3, 0, id3Frame("TIT2", 3, id3Text(1, concat({{0xFF, 0xFE}, utf16(u"U", false)})))),
         nullptr},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = std::string("dff_id3_") + c.name;
        const std::string file = tempPath(stem + ".dff");
        ASSERT_TRUE(writeFile(file, dffForm(concat({dffProp(DSD64, 2), dffChunk("ID3 ", c.chunk),
                                                    dffChunk("DSD ", Bytes(8, 0x69))}))));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.title, c.title != nullptr ? c.title : stem);
        WAV::ReadRese rese(wav.fileFormat);
        // Eight bytes of sound are 32 samples per channel, one word each, so the track must still
        // deliver 8 bytes whatever happened to the tag.
        EXPECT_EQ(readTrack(wav, 8, &rese).bytes.size(), 8u);
    }
}

// ---------------------------------------------------------------------------------------------
// The repacker across tracks.

TEST(WAVDsdTest, RepackerCarriesBitsIntoTheNextTrack) {
    // The first track leaves 24 bits per channel: 7 bytes are one word and 3 bytes.
    const std::vector<DsdBits> first = randomSamples(2, 8 * 7, 31);
    const std::vector<DsdBits> second = randomSamples(2, 8 * 13 + 3, 32);
    const std::string dff = tempPath("carry_1.dff");
    ASSERT_TRUE(
        writeFile(dff, dffForm(concat({dffProp(DSD64, 2), dffChunk("DSD ", dffSound(first))}))));
    const std::string dsf = tempPath("carry_2.dsf");
    // 107 samples per channel need two 64-sample groups at 8-byte blocks.
    ASSERT_TRUE(writeFile(dsf, dsfFile(2, DSD64, 1, second[0].size(), 8, dsfData(second, 8, 2))));

    WAV one;
    ASSERT_TRUE(one.open(dff, false));
    // One repacker serves both tracks, so the 24 leftover bits per channel are prepended to the
    // second track's samples.
    WAV::ReadRese rese(one.fileFormat);
    const TrackReadSt a = readTrack(one, 2 * 4 * 1000, &rese);
    EXPECT_EQ(a.bytes.size(), 8u);
    EXPECT_EQ(rese.bits, 24);
    WAV two;
    ASSERT_TRUE(two.open(dsf, false));
    Bytes all = a.bytes;
    // Only the second track is flushed. 56 + 107 = 163 samples per channel give 5 full words and 3
    // bits topped up with the filler, matching the model of the joined samples.
    const Bytes b = readAllAndFlush(two, 2 * 4 * 1000, rese, nullptr);
    all.insert(all.end(), b.begin(), b.end());

    std::vector<DsdBits> joined = first;
    for (unsigned c = 0; c < 2; ++c) {
        joined[c].insert(joined[c].end(), second[c].begin(), second[c].end());
    }
    EXPECT_TRUE(all == modelWords(joined, true));
}

TEST(WAVDsdTest, FinalTopsUpTheLastWordWithTheMuteByte) {
    FormatConfigure f = dsdFormat(2, DSD64);
    WAV::ReadRese rese(f);
    // On an empty repacker `final` just clears the buffer, shown by the three pre-filled bytes.
    NUVEL::Buffer out(3, 0);
    rese.final(out);
    EXPECT_TRUE(out.empty());

    // Channel 0 gets AB then CD, channel 1 gets 12 then 34.
    const uint64_t firstBytes[32] = {0xAB, 0x12};
    const uint64_t secondBytes[32] = {0xCD, 0x34};
    rese.appendByte(firstBytes);
    rese.appendByte(secondBytes);
    ASSERT_EQ(rese.bits, 16);
    rese.final(out);
    // Channel 0's word is 0xABCD9696: the first byte on top, then the second, then two filler
    // bytes. Written little-endian, that gives 96 96 CD AB.
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{0x96, 0x96, 0xCD, 0xAB, 0x96, 0x96, 0x34, 0x12}));
    // A second `final` yields nothing, so the first one must have emptied the repacker.
    rese.final(out);
    EXPECT_TRUE(out.empty());
}

TEST(WAVDsdTest, SwapBitsTableReversesEveryByte) {
    for (unsigned i = 0; i < 256; ++i) {
        // Entry i must be i with its bit order reversed, for example 0x01 becomes 0x80. That is
        // the mapping the DSF reader needs to move a byte's earliest sample from bit 0 to bit 7.
        const unsigned r = WAV::ReadRese::swapBitsTable[i];
        for (unsigned k = 0; k < 8; ++k) {
            EXPECT_EQ((r >> k) & 1, (i >> (7 - k)) & 1) << i;
        }
    }
}

} // namespace
