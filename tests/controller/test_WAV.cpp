// WAVE and AIFF: files written by sox, hand-made chunk layouts, widening and refusals.
#include "controller/WAV.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"
#include "controller/helpers/TrackReader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using testhelpers::LogCapture;
using VantorelleController::WAV;

namespace {

FormatConfigure makeFormat(FormatID type, unsigned channels, unsigned long rate) {
    FormatConfigure f;
    EXPECT_TRUE(f.setFormat(type));
    EXPECT_TRUE(f.setChannel(channels));
    EXPECT_TRUE(f.setSpeed(rate));
    return f;
}

// One frame of the upload format times `frames`.
unsigned long framesOf(const WAV& wav, unsigned long frames) {
    const FormatConfigure& f = wav.convert ? wav.sendFormat : wav.fileFormat;
    return f.getWid() * f.getChannel() * frames;
}

// A different tone per channel, so a swapped or dropped channel shows.
std::string tones(unsigned channels) {
    std::string s;
    for (unsigned c = 0; c < channels; ++c) {
        s += " sine " + std::to_string(330 + 110 * c);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Files written by sox: every reader delivers exactly what sox itself decodes from them.

struct SoxCaseSt {
    const char* name;
    const char* ext;      // ".wav" or ".aiff"
    const char* encoding; // sox -e and -b options of the file
    unsigned channels;
    unsigned long rate;
    bool convertAllowed;
    FormatID type; // expected sample type of fileFormat
    bool widened;  // expected convert
};

// Test listings name the case instead of dumping its bytes.
void PrintTo(const SoxCaseSt& c, std::ostream* os) {
    *os << c.name;
}

const SoxCaseSt SOX_CASES[] = {
    {"Wave8Mono", ".wav", "-e unsigned-integer -b 8", 1, 44100, false, SORVANI::PCM_8, false},
    {"Wave8MonoWidened", ".wav", "-e unsigned-integer -b 8", 1, 44100, true, SORVANI::PCM_8, true},
    {"Wave16Stereo", ".wav", "-e signed-integer -b 16", 2, 44100, false, SORVANI::PCM_16, false},
    {"Wave16StereoWidened", ".wav", "-e signed-integer -b 16", 2, 48000, true, SORVANI::PCM_16,
     true},
    {"Wave16MonoWidened", ".wav", "-e signed-integer -b 16", 1, 44100, true, SORVANI::PCM_16, true},
    {"Wave24MonoExtensible", ".wav", "-e signed-integer -b 24", 1, 96000, false, SORVANI::PCM_24,
     false},
    {"Wave24StereoWidened", ".wav", "-e signed-integer -b 24", 2, 88200, true, SORVANI::PCM_24,
     true},
    {"Wave32MonoNeverWidened", ".wav", "-e signed-integer -b 32", 1, 48000, true, SORVANI::PCM_32,
     false},
    {"WaveFloatStereoNeverWidened", ".wav", "-e floating-point -b 32", 2, 44100, true,
     SORVANI::PCM_FLOAT32, false},
    {"Wave16FourChannelsNotWidened", ".wav", "-e signed-integer -b 16", 4, 44100, true,
     SORVANI::PCM_16, false},
    {"Aiff8Mono", ".aiff", "-e signed-integer -b 8", 1, 44100, false, SORVANI::PCM_8, false},
    {"Aiff16Stereo", ".aiff", "-e signed-integer -b 16", 2, 44100, false, SORVANI::PCM_16, false},
    {"Aiff16StereoWidened", ".aiff", "-e signed-integer -b 16", 2, 44100, true, SORVANI::PCM_16,
     true},
    {"Aiff24Mono", ".aiff", "-e signed-integer -b 24", 1, 48000, false, SORVANI::PCM_24, false},
    {"Aiff24MonoWidened", ".aiff", "-e signed-integer -b 24", 1, 48000, true, SORVANI::PCM_24,
     true},
    {"Aiff32Stereo", ".aiff", "-e signed-integer -b 32", 2, 44100, true, SORVANI::PCM_32, false},
};

class WAVSoxTest : public ::testing::TestWithParam<SoxCaseSt> {};

TEST_P(WAVSoxTest, DeliversTheSamplesSoxDecodes) {
    const SoxCaseSt& c = GetParam();
    const std::string file = tempPath(std::string("sox_") + c.name + c.ext);
    const std::string raw = tempPath(std::string("sox_") + c.name + ".raw");
    // 0.1 s plus an odd frame, so that 8-bit mono and 24-bit mono chunks need a pad byte.
    ASSERT_TRUE(run("sox -n -r " + std::to_string(c.rate) + " " + c.encoding + " -c " +
                    std::to_string(c.channels) + " " + file + " synth 4411s" + tones(c.channels)));
    std::string options;
    if (c.widened) {
        options = "-e signed-integer -b 32";
    } else if (c.type == SORVANI::PCM_FLOAT32) {
        options = "-e floating-point -b 32";
    } else {
        options = "-e signed-integer -b " + std::to_string(makeFormat(c.type, 1, 44100).getBits());
    }
    ASSERT_TRUE(run("sox " + file + " -t raw " + options + " -L -D " + raw +
                    (c.widened && c.channels == 1 ? " remix 1 1" : "")));
    const Bytes expected = readFile(raw);
    ASSERT_FALSE(expected.empty());

    WAV wav;
    ASSERT_TRUE(wav.open(file, c.convertAllowed));
    EXPECT_EQ(wav.kind, std::string(c.ext) == ".wav" ? WAV::KIND_WAVE : WAV::KIND_AIFF);
    EXPECT_EQ(wav.fileFormat.id, makeFormat(c.type, c.channels, c.rate).id);
    EXPECT_EQ(wav.convert, c.widened);
    if (c.widened) {
        EXPECT_EQ(wav.sendFormat.id, makeFormat(SORVANI::PCM_32, 2, c.rate).id);
    } else {
        EXPECT_EQ(wav.sendFormat.id, wav.fileFormat.id);
    }
    EXPECT_EQ(wav.title, std::string("sox_") + c.name);

    const TrackReadSt got = readTrack(wav, framesOf(wav, 1000));
    EXPECT_TRUE(got.lastResult);
    EXPECT_TRUE(wav.finished);
    const unsigned long frames = expected.size() / framesOf(wav, 1);
    EXPECT_EQ(static_cast<unsigned long>(got.pieces), (frames + 999) / 1000);
    ASSERT_EQ(got.bytes.size(), expected.size());
    EXPECT_TRUE(got.bytes == expected);
}

INSTANTIATE_TEST_SUITE_P(SoxFiles, WAVSoxTest, ::testing::ValuesIn(SOX_CASES),
                         [](const ::testing::TestParamInfo<SoxCaseSt>& p) {
                             return std::string(p.param.name);
                         });

// sox writes float only in the plain layout; an extensible header with the float sub-format
// around sox's own float samples must be read as float, not as 32-bit integers.
TEST(WAVTest, ExtensibleFloatIsDeliveredAsFloat) {
    const std::string raw = tempPath("extfloat.raw");
    ASSERT_TRUE(run("sox -n -r 48000 -e floating-point -b 32 -c 2 -t raw " + raw +
                    " synth 1000s sine 440 sine 660"));
    const Bytes samples = readFile(raw);
    ASSERT_EQ(samples.size(), 8000u);
    const Bytes floatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const Bytes fmt = Builder()
                          .bytes(waveFmt(0xFFFE, 2, 48000, 4))
                          .le16(22) // cbSize
                          .le16(32) // valid bits
                          .le32(3)  // channel mask
                          .bytes(floatGuid)
                          .data;
    const std::string file = tempPath("extfloat.wav");
    ASSERT_TRUE(writeFile(file, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", fmt))
                                             .bytes(riffChunk("fact", Builder().le32(1000).data))
                                             .bytes(riffChunk("data", samples))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, true));
    EXPECT_EQ(wav.fileFormat.id, makeFormat(SORVANI::PCM_FLOAT32, 2, 48000).id);
    EXPECT_FALSE(wav.convert);
    const TrackReadSt got = readTrack(wav, 8 * 300);
    EXPECT_TRUE(got.bytes == samples);
}

// ---------------------------------------------------------------------------------------------
// Refused files: each logs its reason and fails the open.

struct RefusalCaseSt {
    const char* name;
    Bytes file;
    const char* log;
};

TEST(WAVTest, RefusesFilesItCannotDeliver) {
    const Bytes pcm = Bytes(16, 1);
    const RefusalCaseSt cases[] = {
        {"ChunkBeforeFmt",
         riffWave(Builder()
                      .bytes(riffChunk("LIST", Builder().text("INFO").data))
                      .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                      .bytes(riffChunk("data", pcm))
                      .data),
         "Not a WAVEfmt format"},
        {"FmtShorterThan16",
         riffWave(
             Builder().bytes(riffChunk("fmt ", Bytes(14, 0))).bytes(riffChunk("data", pcm)).data),
         "Length of WAVEfmt must be 16\n"},
        {"ThreeChannels",
         riffWave(Builder()
                      .bytes(riffChunk("fmt ", waveFmt(1, 3, 44100, 2)))
                      .bytes(riffChunk("data", pcm))
                      .data),
         "unsupported channel count 3"},
        {"NoChannels",
         riffWave(Builder()
                      .bytes(riffChunk("fmt ", waveFmt(1, 0, 44100, 2)))
                      .bytes(riffChunk("data", pcm))
                      .data),
         "unsupported channel count 0"},
        {"RateOutsideTheFormatWord",
         riffWave(
             Builder()
                 .bytes(riffChunk("fmt ", waveFmt(1, 2, 22050, 2)))
                 .bytes(riffChunk("data", pcm))
                 .data),
         "unsupported sample rate 22050"},
        // The format word holds 8000 Hz but gives it no speed, so no second could be sized.
        {"Rate8000",
         riffWave(
             Builder()
                 .bytes(riffChunk("fmt ", waveFmt(1, 2, 8000, 2)))
                 .bytes(riffChunk("data", pcm))
                 .data),
         "unsupported sample rate 8000"},
        {"ALaw",
         riffWave(
             Builder()
                 .bytes(riffChunk("fmt ", waveFmt(6, 1, 44100, 1)))
                 .bytes(riffChunk("data", pcm))
                 .data),
         "unsupported sample format"},
        {"FloatOf8Bytes",
         riffWave(
             Builder()
                 .bytes(riffChunk("fmt ", waveFmt(3, 1, 44100, 8)))
                 .bytes(riffChunk("data", pcm))
                 .data),
         "unsupported sample format"},
        {"FiveBytesPerSample",
         riffWave(
             Builder()
                 .bytes(riffChunk("fmt ", waveFmt(1, 1, 44100, 5)))
                 .bytes(riffChunk("data", pcm))
                 .data),
         "unsupported sample format"},
        {"TruncatedFmt", Builder().text("RIFF").le32(30).text("WAVEfmt ").le32(16).le16(1).data,
         "Read error"},
        {"Aifc",
         iffForm("AIFC", Builder()
                             .bytes(iffChunk("FVER", Builder().be32(0xA2805140).data))
                             .bytes(iffChunk("COMM", aiffComm(2, 4, 16, 44100)))
                             .data),
         "aiff CckID error"},
        {"AiffWithoutComm", iffForm("AIFF", iffChunk("SSND", Bytes(24, 0))), "aiff CckID error"},
        {"AiffTwentyBits",
         iffForm("AIFF", Builder()
                             .bytes(iffChunk("COMM", aiffComm(1, 4, 20, 44100)))
                             .bytes(iffChunk("SSND", Bytes(20, 0)))
                             .data),
         "unsupported sample format"},
        {"AiffRateOverflow",
         iffForm("AIFF", Builder()
                             .bytes(iffChunk("COMM", Builder()
                                                         .be16(2)
                                                         .be32(0)
                                                         .be16(16)
                                                         .be16(0x7FFF)
                                                         .be64(0xFFFFFFFFFFFFFFFFULL)
                                                         .data))
                             .data),
         "unsupported sample rate 0"},
        {"UnknownMagic", Builder().text("OggS").text("xxxxxxxxxxxx").data, "Not a RIFF format "},
        {"EmptyFile", Bytes{}, "Read error"},
        {"ShortFile", Builder().text("RI").data, "Read error"},
    };
    for (const RefusalCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("refused_") + c.name + ".wav");
        ASSERT_TRUE(writeFile(file, c.file));
        LogCapture log;
        WAV wav;
        EXPECT_FALSE(wav.open(file, true));
        const std::string expected =
            std::string(c.log) == "Not a RIFF format " ? c.log + file : std::string(c.log);
        EXPECT_TRUE(log.has(expected)) << log.dump();
    }
}

TEST(WAVTest, MissingFileIsAnOpenError) {
    LogCapture log;
    WAV wav;
    EXPECT_FALSE(wav.open(tempPath("no_such_file.wav"), false));
    EXPECT_TRUE(log.has("file open error")) << log.dump();
}

TEST(WAVTest, SoxAifcIsRefused) {
    const std::string file = tempPath("sox.aifc");
    ASSERT_TRUE(run("sox -n -t aifc -r 44100 -b 16 -c 2 " + file + " synth 100s sine 440"));
    LogCapture log;
    WAV wav;
    EXPECT_FALSE(wav.open(file, false));
    EXPECT_TRUE(log.has("aiff CckID error")) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Chunk layouts that encoders rarely write.

// 16-bit stereo frames 0x0101.., 0x0202.., ... as little-endian bytes.
Bytes frames16(int count, uint8_t first) {
    Builder b;
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint8_t>(first + i);
        b.u8(v).u8(v).u8(static_cast<uint8_t>(~v)).u8(static_cast<uint8_t>(~v));
    }
    return b.data;
}

TEST(WAVTest, FindsDataBehindOtherChunksAndHonoursPadBytes) {
    const Bytes data = frames16(10, 1);
    const Bytes fmt18 = Builder().bytes(waveFmt(1, 2, 44100, 2)).le16(0).data;
    const std::string file = tempPath("layout.wav");
    ASSERT_TRUE(writeFile(
        file,
        riffWave(Builder()
                     .bytes(riffChunk("fmt ", fmt18))
                     .bytes(riffChunk("junk", Bytes(3, 0xEE))) // odd: one pad byte
                     .bytes(riffChunk(
                         "LIST", Builder()
                                     .text("INFO")
                                     .bytes(riffChunk("IART", Builder().text("Artist").data))
                                     .bytes(riffChunk("INAM", Builder().text("Song A").u8(0).data))
                                     .bytes(riffChunk("ITRK", Builder().le16(9).data))
                                     .data))
                     .bytes(riffChunk("data", data))
                     .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_EQ(wav.title, "Song A");
    EXPECT_EQ(wav.index, 9);
    const TrackReadSt got = readTrack(wav, 4 * 3);
    EXPECT_TRUE(got.bytes == data);
    EXPECT_EQ(got.pieces, 4);
}

TEST(WAVTest, DeliversSeveralDataChunksInTurn) {
    // 8-bit mono: an odd "data" chunk is followed by its pad byte, an empty one is passed over.
    const Bytes first = {0x80, 0x81, 0x82};
    const Bytes second = {0x7F, 0x00, 0xFF, 0x10};
    const std::string file = tempPath("twodata.wav");
    ASSERT_TRUE(writeFile(file, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", waveFmt(1, 1, 44100, 1)))
                                             .bytes(riffChunk("data", first))
                                             .bytes(riffChunk("data", {}))
                                             .bytes(riffChunk("cue ", Bytes(5, 0xAA)))
                                             .bytes(riffChunk("data", second))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    const TrackReadSt got = readTrack(wav, 100);
    // Unsigned 8-bit WAVE leaves the reader signed.
    EXPECT_EQ(got.bytes, (Bytes{0x00, 0x01, 0x02, 0xFF, 0x80, 0x7F, 0x90}));
    EXPECT_EQ(got.pieces, 2);
    EXPECT_TRUE(got.lastResult);
    EXPECT_TRUE(wav.finished);
}

TEST(WAVTest, TheCallAfterTheLastBytesReportsTheEnd) {
    const std::string file = tempPath("end.wav");
    ASSERT_TRUE(writeFile(file, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                                             .bytes(riffChunk("data", frames16(2, 5)))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readPCM(out, 1000));
    EXPECT_EQ(out.size(), 8u);
    EXPECT_FALSE(wav.finished);
    out.assign(3, 0xAB);
    EXPECT_TRUE(wav.readPCM(out, 1000));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wav.finished);
}

TEST(WAVTest, ADataChunkLongerThanTheFileDeliversWhatIsThere) {
    // The chunk claims 1000 bytes; the file holds 10 frames and half of another.
    Bytes data = frames16(10, 1);
    data.push_back(0x55);
    data.push_back(0x66);
    Bytes file = riffWave(Builder()
                              .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                              .text("data")
                              .le32(1000)
                              .bytes(data)
                              .data);
    const std::string path = tempPath("longdata.wav");
    ASSERT_TRUE(writeFile(path, file));
    LogCapture log;
    WAV wav;
    ASSERT_TRUE(wav.open(path, false));
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readPCM(out, 16));
    EXPECT_EQ(out.size(), 16u);
    EXPECT_FALSE(log.has("Read error"));
    ASSERT_TRUE(wav.readPCM(out, 400));
    EXPECT_TRUE(Bytes(out.begin(), out.end()) == Bytes(data.begin() + 16, data.end() - 2));
    EXPECT_TRUE(wav.finished);
    EXPECT_TRUE(log.has("Read error")) << log.dump();

    // Nothing at all behind the chunk header: false and empty.
    const std::string bare = tempPath("baredata.wav");
    ASSERT_TRUE(writeFile(bare, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                                             .text("data")
                                             .le32(1000)
                                             .data)));
    WAV empty;
    ASSERT_TRUE(empty.open(bare, false));
    EXPECT_FALSE(empty.readPCM(out, 400));
    EXPECT_TRUE(out.empty());
}

TEST(WAVTest, APartialFrameAtTheEndOfAChunkIsPassedOver) {
    Bytes data = frames16(3, 1);
    data.push_back(0x77); // one byte of a fourth frame: the chunk size is odd
    const std::string file = tempPath("partial.wav");
    ASSERT_TRUE(writeFile(file, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
                                             .bytes(riffChunk("data", data))
                                             .bytes(riffChunk("data", frames16(1, 9)))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    const TrackReadSt got = readTrack(wav, 400);
    Bytes expected = frames16(3, 1);
    const Bytes tail = frames16(1, 9);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(got.bytes == expected);
}

struct WideningCaseSt {
    const char* name;
    FormatID type;
    unsigned channels;
    uint16_t width;
    Bytes stored;   // the "data" chunk, WAVE byte order
    Bytes expected; // 32-bit stereo words, little-endian
};

TEST(WAVTest, WideningPutsEachSampleInTheTopBits) {
    const WideningCaseSt cases[] = {
        {"Stereo16",
         SORVANI::PCM_16,
         2,
         2,
         {0x34, 0x12, 0xCD, 0xAB},
         {0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xCD, 0xAB}},
        {"Mono24",
         SORVANI::PCM_24,
         1,
         3,
         {0x56, 0x34, 0x12},
         {0x00, 0x56, 0x34, 0x12, 0x00, 0x56, 0x34, 0x12}},
        {"Mono8Recentred", SORVANI::PCM_8, 1, 1, {0x80, 0xFF, 0x00}, {0, 0,    0, 0x00, 0, 0,
                                                                      0, 0x00, 0, 0,    0, 0x7F,
                                                                      0, 0,    0, 0x7F, 0, 0,
                                                                      0, 0x80, 0, 0,    0, 0x80}},
    };
    for (const WideningCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("widen_") + c.name + ".wav");
        ASSERT_TRUE(writeFile(
            file,
            riffWave(Builder()
                         .bytes(riffChunk(
                             "fmt ", waveFmt(1, static_cast<uint16_t>(c.channels), 44100, c.width)))
                         .bytes(riffChunk("data", c.stored))
                         .data)));
        WAV wav;
        ASSERT_TRUE(wav.open(file, true));
        ASSERT_TRUE(wav.convert);
        EXPECT_EQ(wav.fileFormat.id, makeFormat(c.type, c.channels, 44100).id);
        const TrackReadSt got = readTrack(wav, 800);
        EXPECT_EQ(got.bytes, c.expected);
    }
}

TEST(WAVTest, WideningReadsHalfAsManyFileBytesFor16BitStereo) {
    const std::string file = tempPath("second.wav");
    ASSERT_TRUE(run("sox -n -r 44100 -b 16 -c 2 " + file + " synth 1.5 sine 440 sine 660"));
    WAV wav;
    ASSERT_TRUE(wav.open(file, true));
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readPCM(out, 352800));
    EXPECT_EQ(out.size(), 352800u);
    ASSERT_TRUE(wav.readPCM(out, 352800));
    EXPECT_EQ(out.size(), 176400u);
}

// ---------------------------------------------------------------------------------------------
// AIFF specifics.

TEST(WAVTest, AiffSoundDataHonoursItsOffsetAndComesOutLittleEndian) {
    struct CaseSt {
        const char* name;
        uint16_t bits;
        unsigned channels;
        Bytes samples; // big-endian, as stored
        Bytes expected;
    };
    const CaseSt cases[] = {
        {"Stereo16", 16, 2, {0x12, 0x34, 0xAB, 0xCD}, {0x34, 0x12, 0xCD, 0xAB}},
        {"Mono24", 24, 1, {0x12, 0x34, 0x56}, {0x56, 0x34, 0x12}},
        {"Stereo32", 32, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        {"Mono8", 8, 1, {0x80, 0x7F, 0x01}, {0x80, 0x7F, 0x01}},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        // SSND: offset 4, block size 0, 4 bytes of alignment, then the samples.
        const Bytes ssnd =
            Builder().be32(4).be32(0).bytes({0xEE, 0xEE, 0xEE, 0xEE}).bytes(c.samples).data;
        const std::string file = tempPath(std::string("aiff_") + c.name + ".aiff");
        ASSERT_TRUE(writeFile(
            file,
            iffForm("AIFF", Builder()
                                .bytes(iffChunk("ANNO", Builder().text("odd").data))
                                .bytes(iffChunk("SSND", ssnd))
                                .bytes(iffChunk("COMM", aiffComm(static_cast<uint16_t>(c.channels),
                                                                 1, c.bits, 44100)))
                                .data)));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.kind, WAV::KIND_AIFF);
        const TrackReadSt got = readTrack(wav, 400);
        EXPECT_EQ(got.bytes, c.expected);
        EXPECT_TRUE(wav.finished);
    }
}

TEST(WAVTest, AiffRateIsReadFromTheExtendedNumber) {
    const unsigned long rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 384000};
    for (const unsigned long rate : rates) {
        SCOPED_TRACE(rate);
        const std::string file = tempPath("rate_" + std::to_string(rate) + ".aiff");
        ASSERT_TRUE(writeFile(
            file, iffForm("AIFF", Builder()
                                      .bytes(iffChunk(
                                          "COMM", aiffComm(2, 1, 16, static_cast<uint32_t>(rate))))
                                      .bytes(iffChunk("SSND", Bytes(12, 0)))
                                      .data)));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.fileFormat.getSpeed(), rate);
    }
}

TEST(WAVTest, ReopeningForgetsThePreviousFile) {
    const std::string aiff = tempPath("reopen.aiff");
    ASSERT_TRUE(writeFile(
        aiff, iffForm("AIFF", Builder()
                                  .bytes(iffChunk("COMM", aiffComm(2, 1, 16, 44100)))
                                  .bytes(iffChunk(
                                      "SSND", Builder().be32(0).be32(0).bytes({1, 2, 3, 4}).data))
                                  .data)));
    const std::string wave = tempPath("03 reopen.wav");
    ASSERT_TRUE(writeFile(wave, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", waveFmt(1, 1, 48000, 2)))
                                             .bytes(riffChunk("data", {9, 8}))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(aiff, true));
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readAIFF(out, 8));
    ASSERT_TRUE(wav.open(wave, false));
    EXPECT_EQ(wav.kind, WAV::KIND_WAVE);
    EXPECT_FALSE(wav.convert);
    EXPECT_FALSE(wav.finished);
    EXPECT_EQ(wav.index, 3);
    EXPECT_EQ(wav.title, "03 reopen");
    const TrackReadSt got = readTrack(wav, 100);
    EXPECT_EQ(got.bytes, (Bytes{9, 8}));
}

} // namespace
