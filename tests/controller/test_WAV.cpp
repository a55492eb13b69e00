// WAVE and AIFF: files written by sox, hand-made chunk layouts, widening and refusals; the
// bytes every reader (DSF and DSDIFF too) delivers over many layouts and read schedules, held
// against hashes of a recorded run.
#include "controller/WAV.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"
#include "controller/helpers/TrackReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using testhelpers::LogCapture;
using VantorelleController::WAV;

namespace {

// One frame of the upload format times `frames`.
unsigned long framesOf(const WAV& wav, unsigned long frames) {
    // Counts bytes in the format the reader hands out: the widened send format when `convert` is
    // set, otherwise the file's own format. For a widened 16-bit stereo file, `sendFormat` is
    // 32-bit stereo, so 1000 frames come to 4 x 2 x 1000 = 8000 bytes.
    const FormatConfigure& f = wav.convert ? wav.sendFormat : wav.fileFormat;
    return f.getWid() * f.getChannel() * frames;
}

// A different tone per channel, so a swapped or dropped channel shows.
std::string tones(unsigned channels) {
    // Builds the sox synth arguments one channel at a time. For example, 2 channels give " sine
    // 330 sine 440", and 4 channels add 550 and 660.
    std::string s;
    for (unsigned c = 0; c < channels; ++c) {
        s += " sine " + std::to_string(330 + 110 * c);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Files written by sox: every reader delivers exactly what sox itself decodes from them.

struct SoxCaseSt {
    // Used both as the test name suffix and inside the temporary file names, so it must be a valid
    // identifier.
    const char* name;
    const char* ext;      // ".wav" or ".aiff"
    // Pasted into the sox command line as is.
    const char* encoding; // sox -e and -b options of the file
    unsigned channels;
    unsigned long rate;
    // Passed to `open` as its second argument, which allows widening.
    bool convertAllowed;
    FormatID type; // expected sample type of fileFormat
    bool widened;  // expected convert
};

// Test listings name the case instead of dumping its bytes.
void PrintTo(const SoxCaseSt& c, std::ostream* os) {
    *os << c.name;
}

// Widening is expected only for 8-, 16- and 24-bit files with one or two channels when it is
// allowed. The 32-bit, float and four-channel cases allow it but still expect `convert` to stay
// false.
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

// Parameterised over `SOX_CASES`; each case writes its own sox file and raw reference.
class WAVSoxTest : public ::testing::TestWithParam<SoxCaseSt> {};

// sox writes the file and also decodes it into raw little-endian samples. The reader's output must
// match that decode byte for byte and arrive in the expected number of pieces.
TEST_P(WAVSoxTest, DeliversTheSamplesSoxDecodes) {
    const SoxCaseSt& c = GetParam();
    const std::string file = tempPath(std::string("sox_") + c.name + c.ext);
    const std::string raw = tempPath(std::string("sox_") + c.name + ".raw");
    // 0.1 s plus an odd frame, so that 8-bit mono and 24-bit mono chunks need a pad byte.
    ASSERT_TRUE(run("sox -n -r " + std::to_string(c.rate) + " " + c.encoding + " -c " +
                    std::to_string(c.channels) + " " + file + " synth 4411s" + tones(c.channels)));
    // Picks the raw encoding the reader is expected to deliver. Widened files come out as 32-bit
    // signed, float stays float, and everything else keeps its own bit width as signed integers,
    // so unsigned 8-bit WAVE is compared in signed form.
    std::string options;
    if (c.widened) {
        options = "-e signed-integer -b 32";
    } else if (c.type == SORVANI::PCM_FLOAT32) {
        options = "-e floating-point -b 32";
    } else {
        options = "-e signed-integer -b " + std::to_string(makeFormat(c.type, 1, 44100).getBits());
    }
    // `-L` forces little-endian and `-D` turns off dithering, so the reference is an exact
    // conversion. Widened output is always stereo, so a widened mono file is duplicated into both
    // channels with "remix 1 1".
    ASSERT_TRUE(run("sox " + file + " -t raw " + options + " -L -D " + raw +
                    (c.widened && c.channels == 1 ? " remix 1 1" : "")));
    // An empty reference means sox produced nothing, and comparing against it would prove nothing.
    const Bytes expected = readFile(raw);
    ASSERT_FALSE(expected.empty());

    WAV wav;
    // The file is opened with the case's own permission to widen.
    ASSERT_TRUE(wav.open(file, c.convertAllowed));
    // The kind follows the container actually found in the file, here matching the extension sox
    // was given.
    EXPECT_EQ(wav.kind, std::string(c.ext) == ".wav" ? WAV::KIND_WAVE : WAV::KIND_AIFF);
    // Formats are compared through their `id`, built from the expected type, channel count and
    // rate.
    EXPECT_EQ(wav.fileFormat.id, makeFormat(c.type, c.channels, c.rate).id);
    EXPECT_EQ(wav.convert, c.widened);
    if (c.widened) {
        // A widened file is always sent as 32-bit stereo at the file's own rate, whatever its
        // channel count.
        EXPECT_EQ(wav.sendFormat.id, makeFormat(SORVANI::PCM_32, 2, c.rate).id);
    } else {
        EXPECT_EQ(wav.sendFormat.id, wav.fileFormat.id);
    }
    // The title comes out as the file name given to `tempPath`, without the extension.
    EXPECT_EQ(wav.title, std::string("sox_") + c.name);

    // Each read asks for 1000 frames of the send format.
    const TrackReadSt got = readTrack(wav, framesOf(wav, 1000));
    EXPECT_TRUE(got.lastResult);
    EXPECT_TRUE(wav.finished);
    // The frame count comes from the reference size and the per-frame size of the send format. For
    // 4411 frames this gives (4411 + 999) / 1000 = 5 pieces, the last one holding 411 frames.
    const unsigned long frames = expected.size() / framesOf(wav, 1);
    EXPECT_EQ(static_cast<unsigned long>(got.pieces), (frames + 999) / 1000);
    // Sizes are asserted first, so a length mismatch is reported before the byte comparison.
    ASSERT_EQ(got.bytes.size(), expected.size());
    EXPECT_TRUE(got.bytes == expected);
}

// The name generator gives each instantiated test the case name instead of an index.
INSTANTIATE_TEST_SUITE_P(SoxFiles, WAVSoxTest, ::testing::ValuesIn(SOX_CASES),
                         [](const ::testing::TestParamInfo<SoxCaseSt>& p) {
                             return std::string(p.param.name);
                         });

// sox writes float only in the plain layout; an extensible header with the float sub-format
// around sox's own float samples must be read as float, not as 32-bit integers.
TEST(WAVTest, ExtensibleFloatIsDeliveredAsFloat) {
    // 1000 stereo frames of 4-byte floats, so exactly 8000 bytes are expected.
    const std::string raw = tempPath("extfloat.raw");
    ASSERT_TRUE(run("sox -n -r 48000 -e floating-point -b 32 -c 2 -t raw " + raw +
                    " synth 1000s sine 440 sine 660"));
    const Bytes samples = readFile(raw);
    ASSERT_EQ(samples.size(), 8000u);
    const Bytes floatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The 16-byte base `fmt` is followed by cbSize 22, covering the 2 + 4 + 16 bytes after it,
    // giving a 40-byte extensible `fmt` body.
    const Bytes fmt = Builder()
                          .bytes(waveFmt(0xFFFE, 2, 48000, 4))
                          .le16(22) // cbSize
                          .le16(32) // valid bits
                          .le32(3)  // channel mask
                          .bytes(floatGuid)
                          .data;
    const std::string file = tempPath("extfloat.wav");
    // A `fact` chunk with the frame count sits between `fmt ` and `data`, so the reader must pass
    // over it.
    ASSERT_TRUE(writeFile(file, riffWave(Builder()
                                             .bytes(riffChunk("fmt ", fmt))
                                             .bytes(riffChunk("fact", Builder().le32(1000).data))
                                             .bytes(riffChunk("data", samples))
                                             .data)));
    WAV wav;
    ASSERT_TRUE(wav.open(file, true));
    // The sub-format decides the sample type, even though the format tag is the extensible one.
    EXPECT_EQ(wav.fileFormat.id, makeFormat(SORVANI::PCM_FLOAT32, 2, 48000).id);
    // Float is not widened even when widening is allowed.
    EXPECT_FALSE(wav.convert);
    // Each read asks for 300 frames of 8 bytes.
    const TrackReadSt got = readTrack(wav, 8 * 300);
    EXPECT_TRUE(got.bytes == samples);
}

// ---------------------------------------------------------------------------------------------
// Refused files: each logs its reason and fails the open.

struct RefusalCaseSt {
    // Used in `SCOPED_TRACE` and in the temporary file name.
    const char* name;
    Bytes file;
    // A substring the captured log must contain after the failed open.
    const char* log;
};

// Each case is written to disk and opened with widening allowed. The open must fail and the log
// must contain the case's message. The cases cover a `fmt ` that is not first, short or truncated
// `fmt ` chunks, unsupported channel counts, rates, widths and encodings, AIFC and COMM-less AIFF,
// an AIFF rate whose extended number overflows, and unknown, empty or two-byte files.
TEST(WAVTest, RefusesFilesItCannotDeliver) {
    // Sixteen bytes of plain sample data, enough to follow any of the refused headers.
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
    // A `LogCapture` is created per case before the `WAV`, so only that case's open is checked.
    for (const RefusalCaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("refused_") + c.name + ".wav");
        ASSERT_TRUE(writeFile(file, c.file));
        LogCapture log;
        WAV wav;
        // Widening is allowed here, so refusals cannot come from a format that would only be
        // refused without widening.
        EXPECT_FALSE(wav.open(file, true));
        // Only the unknown-magic message has the file path appended. Its expected text is built
        // from the path of this case's file, so an `open` that fails for another reason does not
        // match it.
        const std::string expected =
            std::string(c.log) == "Not a RIFF format " ? c.log + file : std::string(c.log);
        EXPECT_TRUE(log.has(expected)) << log.dump();
    }
}

// A path that does not exist fails at the open itself, before any header is parsed.
TEST(WAVTest, MissingFileIsAnOpenError) {
    LogCapture log;
    WAV wav;
    EXPECT_FALSE(wav.open(tempPath("no_such_file.wav"), false));
    EXPECT_TRUE(log.has("file open error")) << log.dump();
}

// A real AIFC file from sox is refused with the same message as the hand-built AIFC with its FVER
// chunk.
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
    // Each frame is four bytes: v, v, ~v, ~v. The two little-endian samples are therefore 0xvvvv
    // and its complement, so a swapped channel or shifted byte changes the data. `frames16(2, 5)`
    // gives 05 05 FA FA 06 06 F9 F9.
    Builder b;
    for (int i = 0; i < count; ++i) {
        const auto v = static_cast<uint8_t>(first + i);
        b.u8(v).u8(v).u8(static_cast<uint8_t>(~v)).u8(static_cast<uint8_t>(~v));
    }
    return b.data;
}

// An 18-byte `fmt ` with cbSize 0, an odd `junk` chunk with its pad byte, and a LIST/INFO block
// all come before `data`. They must be skipped while INFO still supplies the title and the track
// number.
TEST(WAVTest, FindsDataBehindOtherChunksAndHonoursPadBytes) {
    const Bytes data = frames16(10, 1);
    // 16 bytes from `waveFmt` plus a zero cbSize give a `fmt ` longer than 16, which is still
    // accepted.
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
    // The INAM text is stored with a trailing NUL byte; the title compares equal to "Song A"
    // without it.
    EXPECT_EQ(wav.title, "Song A");
    // The track number is taken from the little-endian value 9 in ITRK.
    EXPECT_EQ(wav.index, 9);
    // Asking for 3 frames (12 bytes) at a time splits 10 frames into 3 + 3 + 3 + 1, hence 4
    // pieces.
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
    // One call never spans two `data` chunks. Asking for 100 bytes still yields two pieces, one
    // per non-empty chunk, and the empty chunk gives no piece.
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
    // The whole 8-byte chunk fits in one call, yet `finished` is only set by a later call.
    ASSERT_TRUE(wav.readPCM(out, 1000));
    EXPECT_EQ(out.size(), 8u);
    EXPECT_FALSE(wav.finished);
    // The buffer is filled with junk first, to show that the end call empties it rather than
    // leaving old bytes.
    out.assign(3, 0xAB);
    // At the end the call returns true with an empty buffer and sets `finished`.
    EXPECT_TRUE(wav.readPCM(out, 1000));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wav.finished);
}

TEST(WAVTest, ADataChunkLongerThanTheFileDeliversWhatIsThere) {
    // The chunk claims 1000 bytes; the file holds 10 frames and half of another.
    Bytes data = frames16(10, 1);
    // Two extra bytes are half a 4-byte frame, so 42 bytes of samples follow the header that
    // claims 1000.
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
    // The first 16 bytes are present, so they come back without any read error being logged.
    ASSERT_TRUE(wav.readPCM(out, 16));
    EXPECT_EQ(out.size(), 16u);
    EXPECT_FALSE(log.has("Read error"));
    // The next call gets the remaining 6 whole frames, which is bytes 16 to 40. It drops the
    // trailing half frame, logs "Read error", and marks the track finished.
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

// A 13-byte chunk holds 3 frames plus one stray byte. The stray byte and the chunk's pad byte are
// skipped, and reading goes on with the next `data` chunk's frame.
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

// One row per widening case: a `data` chunk in file order and the 32-bit stereo bytes it must
// become.
struct WideningCaseSt {
    const char* name;
    FormatID type;
    unsigned channels;
    uint16_t width;
    Bytes stored;   // the "data" chunk, WAVE byte order
    Bytes expected; // 32-bit stereo words, little-endian
};

// Widening turns each sample into a 32-bit little-endian word with the sample in the top bytes and
// zeros below. Mono is duplicated into both channels. Unsigned 8-bit first has 0x80 flipped, so
// 0x80, 0xFF and 0x00 become top bytes 0x00, 0x7F and 0x80.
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
        // All three widths widen when allowed, so `convert` must be set before the output can be
        // checked.
        ASSERT_TRUE(wav.convert);
        EXPECT_EQ(wav.fileFormat.id, makeFormat(c.type, c.channels, 44100).id);
        const TrackReadSt got = readTrack(wav, 800);
        EXPECT_EQ(got.bytes, c.expected);
    }
}

// 1.5 s of 16-bit stereo at 44100 Hz is 66150 frames, 264600 file bytes. Widened to 8 bytes per
// frame, that is 529200 bytes to deliver.
TEST(WAVTest, WideningReadsHalfAsManyFileBytesFor16BitStereo) {
    const std::string file = tempPath("second.wav");
    ASSERT_TRUE(run("sox -n -r 44100 -b 16 -c 2 " + file + " synth 1.5 sine 440 sine 660"));
    WAV wav;
    ASSERT_TRUE(wav.open(file, true));
    NUVEL::Buffer out;
    // 352800 bytes is one second of widened output (44100 x 8), built from 176400 file bytes.
    ASSERT_TRUE(wav.readPCM(out, 352800));
    EXPECT_EQ(out.size(), 352800u);
    // Only 529200 - 352800 = 176400 widened bytes remain, so the second call returns that many.
    ASSERT_TRUE(wav.readPCM(out, 352800));
    EXPECT_EQ(out.size(), 176400u);
}

// ---------------------------------------------------------------------------------------------
// AIFF specifics.

TEST(WAVTest, AiffSoundDataHonoursItsOffsetAndComesOutLittleEndian) {
    // One row per AIFF width: the big-endian samples as stored and the little-endian bytes
    // expected.
    struct CaseSt {
        const char* name;
        uint16_t bits;
        unsigned channels;
        Bytes samples; // big-endian, as stored
        Bytes expected;
    };
    // Each sample has its bytes reversed. 8-bit samples pass through unchanged, with no 0x80 flip,
    // unlike unsigned 8-bit WAVE.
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
        // A 3-byte ANNO chunk needs a pad byte, and SSND comes before COMM. The reader must
        // therefore find COMM after the sound data and still start at SSND's offset.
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
    // Rates are given as integers; `aiffComm` stores them as the extended number, which the reader
    // converts back.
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
        // The rate read back must equal the integer that was stored.
        EXPECT_EQ(wav.fileFormat.getSpeed(), rate);
    }
}

// Opening a second file on the same object must reset the kind, `convert`, `finished`, title and
// index left by the first.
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
    // The AIFF is opened with widening allowed and read part way before the second open.
    ASSERT_TRUE(wav.open(aiff, true));
    NUVEL::Buffer out;
    ASSERT_TRUE(wav.readAIFF(out, 8));
    // The WAVE is opened without widening, so `convert` must come back false.
    ASSERT_TRUE(wav.open(wave, false));
    EXPECT_EQ(wav.kind, WAV::KIND_WAVE);
    EXPECT_FALSE(wav.convert);
    EXPECT_FALSE(wav.finished);
    // A file name beginning "03 " yields index 3. The title still keeps the full name "03 reopen".
    EXPECT_EQ(wav.index, 3);
    EXPECT_EQ(wav.title, "03 reopen");
    const TrackReadSt got = readTrack(wav, 100);
    EXPECT_EQ(got.bytes, (Bytes{9, 8}));
}

// ---------------------------------------------------------------------------------------------
// Recorded output: every read of every reader over a table of files and read schedules, hashed
// together with its size, result and `finished`. The hashes were taken from a reader known to be
// right (it matches the bit models and sox above), so that any change to how the readers move
// bytes shows here, however rare the layout or the read size that exposes it.

// FNV-1a, 64 bits.
class ReadHash {
public:
    // Each byte is XORed into the state and then multiplied by the FNV prime. The multiplication
    // wraps modulo 2^64, which unsigned arithmetic guarantees.
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            value = (value ^ p[i]) * 0x100000001B3ULL;
        }
    }
    // Numbers are hashed as eight little-endian bytes, so a size or flag hashes the same whatever
    // its C++ type.
    void addNumber(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        add(b, sizeof b);
    }
    // The standard FNV-1a 64-bit starting value.
    uint64_t value = 0xCBF29CE484222325ULL;
};

// A fixed seed gives the same bytes on every run, which the recorded hashes depend on.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (uint8_t& x : b) {
        x = static_cast<uint8_t>(random());
    }
    return b;
}

// Each entry is a single bit, 0 or 1. Channel 0 is drawn in full before channel 1, from one
// generator.
std::vector<DsdBits> randomDsd(unsigned channels, uint64_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<DsdBits> samples(channels);
    for (DsdBits& channel : samples) {
        for (uint64_t i = 0; i < count; ++i) {
            channel.push_back(static_cast<uint8_t>(random() & 1));
        }
    }
    return samples;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Takes the buffer by value and truncates the copy. A `keep` longer than the data leaves it whole.
Bytes cut(Bytes b, size_t keep) {
    b.resize(std::min(keep, b.size()));
    return b;
}

// DSF file of `samples` samples per channel in blocks of `blockSize`, with `surplus` block
// groups of junk beyond those the samples need.
Bytes dsfOf(unsigned channels, uint64_t samples, uint32_t blockSize, uint64_t surplus,
            unsigned seed) {
    const std::vector<DsdBits> bits = randomDsd(channels, samples, seed);
    // Rounds the sample count up to whole block groups of 8 x blockSize samples, then adds
    // `surplus` more. For 8 x 4096 x 2 + 5 samples in 4096-byte blocks: (65541 + 32767) / 32768 =
    // 3 groups.
    const uint64_t groups = (samples + 8 * blockSize - 1) / (8 * blockSize) + surplus;
    return dsfFile(channels, 2822400, 1, samples, blockSize, dsfData(bits, blockSize, groups));
}

Bytes dffOf(unsigned channels, uint64_t samples, unsigned seed) {
    // FVER and PROP come before the sound data, and a DIIN chunk follows it, so a reader must stop
    // at the end of `DSD `.
    return dffForm(joined({dffChunk("FVER", Builder().be32(0x01050000).data),
                           dffProp(2822400, static_cast<uint16_t>(channels)),
                           dffChunk("DSD ", dffSound(randomDsd(channels, samples, seed))),
                           dffChunk("DIIN", Bytes(8, 0))}));
}

// 16-bit-style plain PCM header at 44100 Hz, with `frames x channels x width` random data bytes.
Bytes waveOf(uint16_t channels, uint16_t width, size_t frames, unsigned seed) {
    return riffWave(joined({riffChunk("fmt ", waveFmt(1, channels, 44100, width)),
                            riffChunk("data", randomBytes(frames * channels * width, seed))}));
}

// SSND offset and block size are both 0, so samples start right after the 8-byte SSND header.
Bytes aiffOf(uint16_t channels, uint16_t width, size_t frames, unsigned seed) {
    return iffForm("AIFF",
                   joined({iffChunk("COMM", aiffComm(channels, static_cast<uint32_t>(frames),
                                                     static_cast<uint16_t>(8 * width), 44100)),
                           iffChunk("SSND", Builder()
                                                .be32(0)
                                                .be32(0)
                                                .bytes(randomBytes(frames * channels * width, seed))
                                                .data)}));
}

// One hash case: files read in turn, the widening flag, a repeating read schedule, and the hash
// that must come out.
struct ReadHashCaseSt {
    const char* name;
    std::vector<Bytes> files;            // tracks read in turn (DSD: through one repacker)
    bool convertAllowed;                 // PCM: widening allowed
    std::vector<unsigned long> schedule; // amounts asked for, in turn and then again
    unsigned long unit;                  // the amounts are counted in units of this many bytes
    uint64_t expected;                   // recorded hash
};

// Reads every track of the case the way the upload loop does and hashes what each call gave.
uint64_t hashReads(const ReadHashCaseSt& c, const std::string& stem) {
    ReadHash hash;
    // A single repacker serves every DSD track of the case.
    std::unique_ptr<WAV::ReadRese> rese;
    for (size_t t = 0; t < c.files.size(); ++t) {
        const std::string file = tempPath(stem + "_" + std::to_string(t));
        EXPECT_TRUE(writeFile(file, c.files[t]));
        WAV wav;
        const bool opened = wav.open(file, c.convertAllowed);
        // A failed open is hashed and its track skipped, so a file that stops opening changes the
        // hash.
        hash.addNumber(opened ? 1 : 0);
        if (!opened) {
            continue;
        }
        hash.addNumber(wav.convert ? 1 : 0);
        const bool dsd = wav.kind == WAV::KIND_DSF || wav.kind == WAV::KIND_DFF;
        // The repacker is built from the first DSD track's format and kept for later tracks, so
        // their words carry on from the bits the earlier track left.
        if (dsd && rese == nullptr) {
            rese = std::make_unique<WAV::ReadRese>(wav.fileFormat);
        }
        // The same buffer is reused for every call, so each read must replace its contents.
        NUVEL::Buffer piece;
        // The cap of 100000 calls bounds a reader that never sets `finished`.
        for (size_t call = 0; call < 100000 && !wav.finished; ++call) {
            // The schedule repeats. With `mixed` = {3, 7, 1, 250, 2} and unit 8, calls ask for 24,
            // 56, 8, 2000, 16, 24, ... bytes.
            const unsigned long amount = c.schedule[call % c.schedule.size()] * c.unit;
            bool result = false;
            switch (wav.kind) {
            case WAV::KIND_WAVE:
                result = wav.readPCM(piece, amount);
                break;
            case WAV::KIND_AIFF:
                result = wav.readAIFF(piece, amount);
                break;
            case WAV::KIND_DSF:
                result = wav.readDSF(piece, amount, *rese);
                break;
            case WAV::KIND_DFF:
                result = wav.readDFF(piece, amount, *rese);
                break;
            default:
                break;
            }
            hash.addNumber(result ? 1 : 0);
            hash.addNumber(wav.finished ? 1 : 0);
            hash.addNumber(piece.size());
            hash.add(piece.data(), piece.size());
            // An empty piece ends the track even without `finished`, after its result and size
            // have been hashed.
            if (piece.empty()) {
                break;
            }
        }
    }
    // After the last track, the leftover bit count and whatever `final` flushes are added, so bits
    // held back at the end are checked too.
    if (rese != nullptr) {
        hash.addNumber(static_cast<uint64_t>(rese->bits));
        NUVEL::Buffer last;
        rese->final(last);
        hash.addNumber(last.size());
        hash.add(last.data(), last.size());
    }
    return hash.value;
}

// Hashes each case independently. On a mismatch, the new value is printed in the same hex form as
// the tables, with the case's position and name.
void checkReadHashes(const std::vector<ReadHashCaseSt>& cases, const std::string& prefix) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReadHashCaseSt& c = cases[i];
        const uint64_t got = hashReads(c, prefix + c.name);
        char hex[32];
        // "0x" plus 16 hex digits and the NUL is 19 bytes, which fits the 32-byte buffer.
        std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected) << "case " << i << " (" << c.name << ", schedule of "
                                   << c.schedule.size() << ") now hashes to " << hex;
    }
}

// Every DSD file is read with three schedules: one word per channel per call, a mixed cycle, and
// one huge request. Two extra cases pass a DSF and a DFF through one shared repacker in both
// orders.
TEST(WAVReadHashTest, DsdReadersDeliverTheRecordedBytes) {
    // Amounts in words per channel (4 x channels bytes each).
    const std::vector<unsigned long> tiny = {1};
    const std::vector<unsigned long> mixed = {3, 7, 1, 250, 2};
    const std::vector<unsigned long> large = {100000};
    std::vector<ReadHashCaseSt> cases;
    struct DsdFileSt {
        const char* name;
        unsigned channels;
        Bytes file;
    };
    // These two stereo files are reused by the cross-container cases at the end.
    const Bytes stereoDsf = dsfOf(2, 8 * 4096 * 3 + 3, 4096, 0, 11);
    const Bytes stereoDff = dffOf(2, 8 * 3000 + 5, 21);
    // Sample counts are chosen to end mid-block or exactly on a block, to use tiny blocks (13, 7),
    // to add surplus junk groups, or to cut the file short.
    const std::vector<DsdFileSt> files = {
        {"DsfMonoTail5", 1, dsfOf(1, 8 * 4096 * 2 + 5, 4096, 0, 1)},
        {"DsfStereoWhole", 2, dsfOf(2, 8 * 4096 * 3, 4096, 0, 2)},
        {"DsfStereoBlock13", 2, dsfOf(2, 8 * 13 * 41 + 3, 13, 0, 3)},
        {"DsfSixBlock7Surplus", 6, dsfOf(6, 8 * 7 * 60 + 7, 7, 2, 4)},
        {"DsfSixBlock4096Tail1", 6, dsfOf(6, 8 * 4096 + 8 * 1000 + 1, 4096, 0, 5)},
        {"DsfStereoTruncated", 2, cut(dsfOf(2, 8 * 4096 * 3, 4096, 0, 6), 92 + 2 * 4096 + 3000)},
        {"DffMono", 1, dffOf(1, 8 * 5000 + 3, 7)},
        {"DffStereoOdd", 2, dffOf(2, 8 * 4097 + 1, 8)},
        {"DffSix", 6, dffOf(6, 8 * 3001 + 7, 9)},
        {"DffStereoTruncated", 2, cut(dffOf(2, 8 * 6000, 10), 200 + 2 * 3333 + 1)},
        // Longer than one read of the file: a piece is made of several reads.
        {"DsfStereoLongSurplus", 2, dsfOf(2, 8 * 4096 * 37 + 5, 4096, 1, 12)},
        {"DsfSixBlock7Long", 6, dsfOf(6, 8 * 7 * 3001 + 3, 7, 0, 13)},
        {"DffStereoLong", 2, dffOf(2, 8 * 70001 + 3, 14)},
        {"DffSixLong", 6, dffOf(6, 8 * 30011 + 5, 15)},
    };
    // Row i belongs to `files[i]`, with columns for the tiny, mixed and large schedules.
    const uint64_t recorded[][3] = {
        {0xCE96C703C09E915DULL, 0xF087EFAF8E5269E5ULL, 0x30C4F004795262D9ULL},
        {0x06B5868854BC7A3FULL, 0x8EBB5010C64E8D35ULL, 0x2FBADD3ADEB0B9EFULL},
        {0xE21742F061A1E834ULL, 0xF821D8CAE5766749ULL, 0x8DB9D888109E2DD9ULL},
        {0xF8ED13C379658954ULL, 0x6D94585E614C9D70ULL, 0xCCDE866A3F4E302EULL},
        {0xC3B29DB9C82293D5ULL, 0x25417D2C53178AEDULL, 0xD3EC9CCB771C9C4CULL},
        {0x86A34E479A8352A9ULL, 0xBE1CD0CDB8179848ULL, 0xF3C957A3520C6F68ULL},
        {0x8871220D48DA9EE2ULL, 0xEC422E23F2BCE1C0ULL, 0x9B3A7D27806D41F2ULL},
        {0x913A7811C5276740ULL, 0xAB84F3D85D7F6849ULL, 0xE37AA21221EEED15ULL},
        {0x8FACCC7D871A2D04ULL, 0xACAE2F013CE41351ULL, 0x34567FE0639F461FULL},
        {0xABFA1A3F9F53B4E7ULL, 0xAF8863AE970E571CULL, 0x7E8B34BF9381DDA4ULL},
        {0xD0B67E00700DD378ULL, 0x2A733A3238EB5289ULL, 0x1FB51F3744A654C8ULL},
        {0x1AC930E302A74AE5ULL, 0xA3D800FD06632B5BULL, 0x77854E2E005BE9EDULL},
        {0xDC5B090FFF7DADF6ULL, 0x73035E20AEE0BFFEULL, 0x261E11D0C64ECCCBULL},
        {0x4AE11C045C626620ULL, 0x1B7CB023C4F2E865ULL, 0xFF8EA5305FBB7A37ULL},
    };
    // Compile-time count of recorded rows, paired with the runtime check on `files`, so neither
    // table can grow alone.
    static_assert(sizeof recorded / sizeof recorded[0] == 14);
    ASSERT_EQ(files.size(), 14u);
    for (size_t i = 0; i < files.size(); ++i) {
        const DsdFileSt& f = files[i];
        // One word per channel: 4 bytes each, so 24 bytes per unit for six channels.
        const unsigned long unit = 4ul * f.channels;
        cases.push_back({f.name, {f.file}, false, tiny, unit, recorded[i][0]});
        cases.push_back({f.name, {f.file}, false, mixed, unit, recorded[i][1]});
        cases.push_back({f.name, {f.file}, false, large, unit, recorded[i][2]});
    }
    // The repacker runs on across tracks and containers: the second track's words begin with
    // the bits the first one left.
    cases.push_back({"DsfThenDffThroughOneRepacker",
                     {stereoDsf, stereoDff},
                     false,
                     mixed,
                     8,
                     0x4A12AB30ED28BD51ULL});
    cases.push_back({"DffThenDsfThroughOneRepacker",
                     {stereoDff, stereoDsf},
                     false,
                     large,
                     8,
                     0x6F3FFAE24200CC80ULL});
    checkReadHashes(cases, "readhash_dsd_");
}

// Every PCM file is read with three schedules, without and then with widening allowed. The amounts
// are in raw bytes (unit 1), so many requests are not whole frames.
TEST(WAVReadHashTest, PcmReadersDeliverTheRecordedBytes) {
    // Amounts in bytes of the upload format: whole frames, odd counts, less than a frame.
    const std::vector<unsigned long> small = {4096};
    // 999, 70001 and 6 do not divide evenly into any of the frame sizes used, and 12 is a whole
    // number of frames for only some of them.
    const std::vector<unsigned long> mixed = {999, 12, 70001, 6};
    const std::vector<unsigned long> large = {1ul << 20};
    struct PcmFileSt {
        const char* name;
        Bytes file;
    };
    // Frame counts are odd primes or close to them, so reads rarely end on a round boundary. The
    // truncated WAVE keeps its original `data` size while the bytes behind it stop short.
    const std::vector<PcmFileSt> files = {
        {"Wave8Mono", waveOf(1, 1, 30011, 31)},
        {"Wave8Stereo", waveOf(2, 1, 20011, 32)},
        {"Wave16Mono", waveOf(1, 2, 30011, 33)},
        {"Wave16Stereo", waveOf(2, 2, 20011, 34)},
        {"Wave24Mono", waveOf(1, 3, 30011, 35)},
        {"Wave24Stereo", waveOf(2, 3, 20011, 36)},
        {"Wave24StereoTruncated", cut(waveOf(2, 3, 20011, 37), 44 + 6 * 15000 + 4)},
        {"Wave32Stereo", waveOf(2, 4, 10007, 38)},
        {"Aiff8Mono", aiffOf(1, 1, 30011, 41)},
        {"Aiff8Stereo", aiffOf(2, 1, 20011, 42)},
        {"Aiff16Mono", aiffOf(1, 2, 30011, 43)},
        {"Aiff16Stereo", aiffOf(2, 2, 20011, 44)},
        {"Aiff24Mono", aiffOf(1, 3, 30011, 45)},
        {"Aiff24Stereo", aiffOf(2, 3, 20011, 46)},
        {"Aiff32Mono", aiffOf(1, 4, 10007, 47)},
        // Longer than one read of the file: a piece is made of several reads.
        {"Wave24StereoLong", waveOf(2, 3, 100003, 39)},
        {"Wave16MonoLong", waveOf(1, 2, 150001, 40)},
        {"Aiff24StereoLong", aiffOf(2, 3, 100003, 48)},
    };
    // Per file: {small, mixed, large} without and then with widening allowed.
    const uint64_t recorded[][6] = {
        {0x79CD15D30E928665ULL, 0x560494BA62130EABULL, 0x2605F379309BBDAAULL, 0xD2E6262945F3307FULL,
         0xA405D4048743876BULL, 0x534835A25367F154ULL},
        {0x9AB5E83364C5CAFDULL, 0x21BF330A5D0D9FC9ULL, 0xD510B92FBC8A3D4CULL, 0xD5D28834368F9459ULL,
         0xAB05C346952DB315ULL, 0x9C6A011231A2AC42ULL},
        {0x9A4F9638199C9974ULL, 0x40C3F11FA3549069ULL, 0xF87BAFE2E2BE810CULL, 0x48A6D18E4A6F7423ULL,
         0xA98B85F0A9558977ULL, 0x6ED73ED4DC121FB8ULL},
        {0x9C9175747B112ECEULL, 0x19C051CE7C24260CULL, 0x90F50835ADF0E81EULL, 0x6C0A620637C57D84ULL,
         0x1D0AFC44BF0D2B45ULL, 0x3653BD91391DA29FULL},
        {0x757845386FC04186ULL, 0x146C009D118C0845ULL, 0xC0E10BE434903BC1ULL, 0x6EA466B441AA1173ULL,
         0x2839D3F10579DB1BULL, 0xAAD098550D02FF80ULL},
        {0xB5D1C5E5F090C1C1ULL, 0xBCBF421650E0EE69ULL, 0xC14A9C77CB01A14CULL, 0xA14852524942463BULL,
         0x050A47301FDD2738ULL, 0xC28FDB141F607324ULL},
        {0xBFA87C384B3CE5B1ULL, 0x6D8CC24F7C9E35BCULL, 0xF24C23105B2349BCULL, 0x5F857B6327E77102ULL,
         0x2905D7F31A5BB01AULL, 0x33304C409DC26AFAULL},
        {0x128E3A69D6475A90ULL, 0x0DC7A4E39706BD87ULL, 0x75C51174585287B0ULL, 0x128E3A69D6475A90ULL,
         0x0DC7A4E39706BD87ULL, 0x75C51174585287B0ULL},
        {0xF360187EE97EBC07ULL, 0x250ED263F9D1A899ULL, 0x12FAF97CB14C99D8ULL, 0x7F82D28BA8DC5C5FULL,
         0xD2FBEA0260507EFBULL, 0x8E53E2D502195EF4ULL},
        {0x6FBA1C8C8D60E078ULL, 0x307D0E7E2D7B82A8ULL, 0x275615BB464E3045ULL, 0x0C2B74FA03E8EFD4ULL,
         0x16A3A98524105E02ULL, 0xB13A2BE3F5B767B3ULL},
        {0x125612F5ACF58269ULL, 0xC5C4E72D59C61E0CULL, 0x9CE3A6290ACBB789ULL, 0xA6E8BBA0CC82484FULL,
         0x15FDFDB4E5B7D307ULL, 0x0715C3521E28B48CULL},
        {0xD61990FD14A8C531ULL, 0x25EA84AE3B4A6BEFULL, 0x6876B3CBDE27F25DULL, 0xF8DF1D65451FDDEBULL,
         0xEB77663E68B1DE4CULL, 0xCF799DBFDCADC720ULL},
        {0x9576195A6C29803DULL, 0x97F8D7AF965ECF26ULL, 0x0CE3740410698E6EULL, 0x8D993CF335C61053ULL,
         0x04648F7FA568307BULL, 0xC61AC68B01795400ULL},
        {0x9A994C7E40F81AC6ULL, 0xAA5A36B36B138476ULL, 0x3913A15CFADD6EFFULL, 0xD0757D2054FD0ED6ULL,
         0xB461412717894F3AULL, 0x1F6E72C6A805D47DULL},
        {0x8DBE7984B003379EULL, 0x45DADACAF53216E6ULL, 0x8917D02AFD35DE37ULL, 0x8DBE7984B003379EULL,
         0x45DADACAF53216E6ULL, 0x8917D02AFD35DE37ULL},
        {0x99A986DF84B50725ULL, 0xA27AD0C0CA868CB6ULL, 0xA7FA9DC7B2238DABULL, 0xE088F64594BE8420ULL,
         0x643FDD87F647E82FULL, 0x80E046913A47ADB5ULL},
        {0xE6240F33A9DA9E4FULL, 0xC870D557E859D428ULL, 0x740A6F7744F9FCCEULL, 0x58B7E457E23C79B9ULL,
         0x14712D4727D7F34FULL, 0x62FA361C80B199C2ULL},
        {0x93561C6220D7F099ULL, 0x61F6DE2164BCF3A6ULL, 0x97FBE458DC65A803ULL, 0x54D4AA5DCE0A0EE6ULL,
         0x8509155598BC3EE1ULL, 0xEDA0052D3CA5E3DBULL},
    };
    // Compile-time count of recorded rows, paired with the runtime check on `files`, so neither
    // table can grow alone.
    static_assert(sizeof recorded / sizeof recorded[0] == 18);
    ASSERT_EQ(files.size(), 18u);
    std::vector<ReadHashCaseSt> cases;
    // Each row holds six hashes. `convert` picks the first three (no widening) or the last three.
    // For Wave32Stereo and Aiff32Mono both halves are equal, as 32-bit files are never widened.
    for (size_t i = 0; i < files.size(); ++i) {
        for (int convert = 0; convert < 2; ++convert) {
            const uint64_t* r = recorded[i] + 3 * convert;
            const bool on = convert != 0;
            cases.push_back({files[i].name, {files[i].file}, on, small, 1, r[0]});
            cases.push_back({files[i].name, {files[i].file}, on, mixed, 1, r[1]});
            cases.push_back({files[i].name, {files[i].file}, on, large, 1, r[2]});
        }
    }
    // All 108 PCM cases run; a mismatch reports each one with its new hash.
    checkReadHashes(cases, "readhash_pcm_");
}

} // namespace
