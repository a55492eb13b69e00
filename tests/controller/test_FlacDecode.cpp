// FLAC through libFLAC: files written by flac, checked against flac's own raw decoding.
#include "controller/FlacDecode.h"

#include "controller/WAV.h"
#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"
#include "controller/helpers/TrackReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using testhelpers::LogCapture;
using VantorelleController::OurDecoder;
using VantorelleController::WAV;

namespace {

// Builds the sox synth arguments with one sine per channel, each 110 Hz above the last, so that
// every channel carries its own tone; for three channels it gives " sine 330 sine 440 sine 550".
std::string tones(unsigned channels) {
    std::string s;
    for (unsigned c = 0; c < channels; ++c) {
        s += " sine " + std::to_string(330 + 110 * c);
    }
    return s;
}

// flac's own decoding as interleaved little-endian signed samples; with `widen`, made 32-bit
// stereo by sox from that decoding.
Bytes flacRaw(const std::string& flac, unsigned bits, unsigned channels, unsigned long rate,
              bool widen) {
    const std::string raw = flac + ".raw";
    // With --force-raw-format flac writes bare interleaved samples at the stream's own bits per
    // sample, with no header, so the result can be compared byte for byte with what the reader
    // delivers.
    EXPECT_TRUE(run("flac -d --silent -f --force-raw-format --endian=little --sign=signed -o " +
                    raw + " " + flac));
    if (!widen) {
        return readFile(raw);
    }
    const std::string wide = flac + ".wide";
    // sox rereads the raw samples at the given rate, bits and channels, then writes them as 32-bit
    // little-endian with dither off (-D), so the widening is exact; "remix 1 1" puts the one mono
    // channel on both sides to make stereo.
    EXPECT_TRUE(run("sox -t raw -r " + std::to_string(rate) + " -e signed-integer -b " +
                    std::to_string(bits) + " -c " + std::to_string(channels) + " " + raw +
                    " -t raw -e signed-integer -b 32 -L -D " + wide +
                    (channels == 1 ? " remix 1 1" : "")));
    return readFile(wide);
}

// convertAllowed is passed to open as its second argument, type is the sample type expected in
// fileFormat, and widened says whether the reader should convert to the 32-bit stereo send format.
struct FlacCaseSt {
    const char* name;
    unsigned bits;
    unsigned channels;
    unsigned long rate;
    bool convertAllowed;
    FormatID type;
    bool widened;
};

// Test listings name the case instead of dumping its bytes.
void PrintTo(const FlacCaseSt& c, std::ostream* os) {
    *os << c.name;
}

// The six-channel case allows conversion yet expects none: convert stays false and the upload
// keeps the file's own 16-bit six-channel format.
const FlacCaseSt FLAC_CASES[] = {
    {"Flac16Stereo", 16, 2, 44100, false, SORVANI::PCM_16, false},
    {"Flac16StereoWidened", 16, 2, 44100, true, SORVANI::PCM_16, true},
    {"Flac24Mono", 24, 1, 96000, false, SORVANI::PCM_24, false},
    {"Flac24MonoWidened", 24, 1, 48000, true, SORVANI::PCM_24, true},
    {"Flac24StereoWidened", 24, 2, 176400, true, SORVANI::PCM_24, true},
    {"Flac8Mono", 8, 1, 44100, false, SORVANI::PCM_8, false},
    {"Flac8MonoWidened", 8, 1, 44100, true, SORVANI::PCM_8, true},
    {"Flac16SixChannelsNotWidened", 16, 6, 48000, true, SORVANI::PCM_16, false},
};

class FlacDecodeFileTest : public ::testing::TestWithParam<FlacCaseSt> {};

TEST_P(FlacDecodeFileTest, DeliversWhatFlacDecodes) {
    const FlacCaseSt& c = GetParam();
    const std::string wav = tempPath(std::string("flac_") + c.name + ".wav");
    const std::string flac = tempPath(std::string("flac_") + c.name + ".flac");
    // "9001s" is 9001 sample frames, so reads of 1000 frames take nine full pieces and one piece
    // of a single frame, which gives the ten pieces checked below.
    ASSERT_TRUE(run("sox -r " + std::to_string(c.rate) + " -n -b " + std::to_string(c.bits) +
                    " -c " + std::to_string(c.channels) + " " + wav + " synth 9001s" +
                    tones(c.channels)));
    // Comment names match whatever their case.
    ASSERT_TRUE(run("flac --silent -f -T title=Intro -T TrackNumber=3/12 -o " + flac + " " + wav));
    // flac's own decoding is taken first as the reference the reader must match exactly.
    const Bytes expected = flacRaw(flac, c.bits, c.channels, c.rate, c.widened);
    ASSERT_FALSE(expected.empty());

    WAV track;
    ASSERT_TRUE(track.open(flac, c.convertAllowed));
    EXPECT_EQ(track.kind, WAV::KIND_FLAC);
    EXPECT_EQ(track.title, "Intro");
    EXPECT_EQ(track.index, 3);
    EXPECT_EQ(track.fileFormat.id, makeFormat(c.type, c.channels, c.rate).id);
    EXPECT_EQ(track.convert, c.widened);
    // Nothing is decoded at open; samples fill only once reads begin.
    EXPECT_TRUE(track.flac.samples.empty());
    // The reader delivers in sendFormat when it converts and in the file's own format otherwise,
    // so piece sizes and the widened format are worked out from whichever one applies.
    const FormatConfigure& upload = track.convert ? track.sendFormat : track.fileFormat;
    if (c.widened) {
        EXPECT_EQ(upload.id, makeFormat(SORVANI::PCM_32, 2, c.rate).id);
    }
    // One piece is 1000 frames of the upload format, for example 4 * 2 * 1000 = 8000 bytes for a
    // widened track.
    const TrackReadSt got = readTrack(track, upload.getWid() * upload.getChannel() * 1000);
    EXPECT_TRUE(got.lastResult);
    EXPECT_TRUE(track.finished);
    EXPECT_EQ(got.pieces, 10);
    ASSERT_EQ(got.bytes.size(), expected.size());
    EXPECT_TRUE(got.bytes == expected);
    // The decoded audio is released once it is used up.
    EXPECT_EQ(track.flac.samples.capacity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FlacFiles, FlacDecodeFileTest, ::testing::ValuesIn(FLAC_CASES),
                         [](const ::testing::TestParamInfo<FlacCaseSt>& p) {
                             return std::string(p.param.name);
                         });

TEST(FlacDecodeTest, StreamWithoutTotalSampleCountIsDelivered) {
    // flac writing to a pipe cannot go back to fill in the total sample count.
    const std::string raw = tempPath("flac_pipe.raw");
    const std::string flac = tempPath("flac_pipe.flac");
    ASSERT_TRUE(run("sox -r 44100 -n -t raw -e signed-integer -b 16 -c 2 " + raw +
                    " synth 5000s sine 440 sine 550"));
    // Piping the samples through cat makes flac write to a pipe, so the stream keeps a total
    // sample count of zero.
    ASSERT_TRUE(run("cat " + raw +
                    " | flac --silent --force-raw-format --endian=little --sign=signed "
                    "--channels=2 --bps=16 --sample-rate=44100 -c - > " +
                    flac));
    WAV track;
    ASSERT_TRUE(track.open(flac, false));
    // A count of zero is the unknown-length case; the reader must still deliver every sample and
    // reach finished.
    EXPECT_EQ(VantorelleController::lastStreamInfo().totalSamples, 0u);
    // 4 * 4410 bytes is 4410 frames of 16-bit stereo, a tenth of a second per piece.
    const TrackReadSt got = readTrack(track, 4 * 4410);
    EXPECT_TRUE(got.bytes == readFile(raw));
    EXPECT_TRUE(track.finished);
}

TEST(FlacDecodeTest, RefusesStreamsTheFormatWordCannotHold) {
    struct CaseSt {
        const char* name;
        std::string make; // shell command writing the file
        const char* log;
    };
    const std::string twelve = tempPath("flac_12bit.wav");
    // A 12-bit extensible WAVE: flac keeps its 12 valid bits.
    Bytes samples;
    for (int i = 0; i < 400; ++i) {
        samples.push_back(static_cast<uint8_t>(i << 4));
        samples.push_back(static_cast<uint8_t>(i >> 2));
    }
    const Bytes guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The fmt chunk carries the extensible fields in their standard order: extension size 22, 12
    // valid bits, channel mask 4, then the subformat GUID.
    ASSERT_TRUE(writeFile(
        twelve, riffWave(Builder()
                             .bytes(riffChunk("fmt ", Builder()
                                                          .bytes(waveFmt(0xFFFE, 1, 44100, 2))
                                                          .le16(22)
                                                          .le16(12)
                                                          .le32(4)
                                                          .bytes(guid)
                                                          .data))
                             .bytes(riffChunk("data", samples))
                             .data)));
    // All three are streams flac writes without complaint; the refusal comes from the reader, and
    // it is checked through the logged message.
    const CaseSt cases[] = {
        {"TwelveBits", "flac --silent -f -o " + tempPath("flac_12bit.flac") + " " + twelve,
         "unsupported sample format"},
        {"ThreeChannels",
         "sox -r 44100 -n -b 16 -c 3 " + tempPath("flac_3ch.wav") +
             " synth 100s sine 300 sine 400 sine 500 && flac --silent -f --channel-map=none -o " +
             tempPath("flac_ThreeChannels.flac") + " " + tempPath("flac_3ch.wav"),
         "unsupported channel count 3"},
        {"Rate32000",
         "sox -r 32000 -n -b 16 -c 2 " + tempPath("flac_32k.wav") +
             " synth 100s sine 300 sine 400 && flac --silent -f -o " +
             tempPath("flac_Rate32000.flac") + " " + tempPath("flac_32k.wav"),
         "unsupported sample rate 32000"},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(c.make));
        // The twelve-bit file is written under a path that is not built from the case name, so its
        // path is chosen here by name.
        const std::string flac = std::string(c.name) == "TwelveBits"
                                     ? tempPath("flac_12bit.flac")
                                     : tempPath(std::string("flac_") + c.name + ".flac");
        LogCapture log;
        WAV track;
        // Conversion is allowed, and the open is still refused: widening does not cover these
        // formats.
        EXPECT_FALSE(track.open(flac, true));
        EXPECT_TRUE(log.has(c.log)) << log.dump();
    }
}

TEST(FlacDecodeTest, AFileThatIsNoFlacStreamIsRefused) {
    const std::string file = tempPath("flac_garbage.flac");
    // The file starts with the FLAC marker, but the 100 bytes after it hold no stream information
    // block, so the open must fail and log that.
    ASSERT_TRUE(writeFile(file, Builder().text("fLaC").bytes(Bytes(100, 0xEE)).data));
    LogCapture log;
    WAV track;
    EXPECT_FALSE(track.open(file, false));
    EXPECT_TRUE(log.has("FLAC stream information missing")) << log.dump();
}

TEST(FlacDecodeTest, OpenAndFirstReadEachPrintOneEmptyLine) {
    const std::string wav = tempPath("flac_lines.wav");
    const std::string flac = tempPath("flac_lines.flac");
    // 100 frames of 16-bit stereo make 400 bytes: reads of 240 bytes give 240 and then the last
    // 160.
    ASSERT_TRUE(run("sox -r 44100 -n -b 16 -c 2 " + wav + " synth 100s sine 300 sine 400"));
    ASSERT_TRUE(run("flac --silent -f -o " + flac + " " + wav));
    WAV track;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(track.open(flac, false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
    NUVEL::Buffer out;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(track.readFLAC(out, 4 * 60));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
    EXPECT_EQ(out.size(), 240u);
    ASSERT_TRUE(track.readFLAC(out, 4 * 60));
    EXPECT_EQ(out.size(), 160u);
    // The read that returns the last bytes does not set finished; only the following read, which
    // returns nothing, does.
    EXPECT_FALSE(track.finished);
    ASSERT_TRUE(track.readFLAC(out, 4 * 60));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(track.finished);
    // The title falls back to the file name.
    EXPECT_EQ(track.title, "flac_lines");
}

TEST(FlacDecodeTest, LeadingId3TagInFrontOfFlac) {
    const std::string wav = tempPath("flac_id3.wav");
    const std::string plain = tempPath("flac_id3_plain.flac");
    ASSERT_TRUE(run("sox -r 48000 -n -b 16 -c 1 " + wav + " synth 300s sine 300"));
    ASSERT_TRUE(run("flac --silent -f -T TITLE=Vorbis -o " + plain + " " + wav));
    // An ID3v2 tag with a TIT2 title is put in front of the FLAC marker, and the reader must skip
    // it to find the stream.
    Bytes file = id3Tag(3, 0, id3Frame("TIT2", 3, id3Text(0, Builder().text("Id3").data)));
    const Bytes body = readFile(plain);
    file.insert(file.end(), body.begin(), body.end());
    const std::string tagged = tempPath("flac_id3.flac");
    ASSERT_TRUE(writeFile(tagged, file));
    WAV track;
    ASSERT_TRUE(track.open(tagged, false));
    // The Vorbis comment of the stream is read after the leading tag.
    EXPECT_EQ(track.title, "Vorbis");
    // The audio must match plain.flac exactly, so the leading tag does not shift the samples.
    EXPECT_EQ(readTrack(track, 2 * 1000).bytes, flacRaw(plain, 16, 1, 48000, false));
}

TEST(FlacDecodeTest, WriteCallbackRefusesFramesThatDoNotMatchTheStream) {
    FormatConfigure format = makeFormat(SORVANI::PCM_16, 2, 44100);
    std::vector<uint8_t> samples;
    std::string title;
    int track = 0;
    // The decoder writes into the format, sample buffer, title and track number it is given, and
    // it checks each frame against that format.
    OurDecoder decoder(&format, &samples, &title, &track);
    const FLAC__int32 left[2] = {0x1234, -2};
    const FLAC__int32 right[2] = {0x5678, 0x7FFF};
    const FLAC__int32* const buffer[2] = {left, right};
    FLAC__Frame frame{};
    frame.header.blocksize = 2;
    frame.header.channels = 2;
    frame.header.bits_per_sample = 16;
    EXPECT_EQ(decoder.write_callback(&frame, buffer), FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE);
    // Channels are interleaved per frame, 16 bits little-endian: 0x1234 becomes 34 12, the right
    // channel's 0x5678 becomes 78 56, then -2 gives FE FF and 0x7FFF gives FF 7F.
    EXPECT_EQ(samples, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56, 0xFE, 0xFF, 0xFF, 0x7F}));

    struct CaseSt {
        const char* name;
        unsigned channels;
        unsigned bits;
    };
    const CaseSt cases[] = {
        {"FewerChannels", 1, 16}, {"MoreChannels", 3, 16}, {"OtherBits", 2, 24}};
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        frame.header.channels = c.channels;
        frame.header.bits_per_sample = c.bits;
        // A frame whose channel count or bit depth differs from the stream format aborts decoding
        // and appends nothing, so the buffer keeps its first 8 bytes.
        EXPECT_EQ(decoder.write_callback(&frame, buffer), FLAC__STREAM_DECODER_WRITE_STATUS_ABORT);
        EXPECT_EQ(samples.size(), 8u);
    }
}

// A file of many frames: 2 s of 24-bit stereo at 48 kHz in blocks of 4096 samples, with flac's
// own decoding beside it.
struct LongFlacSt {
    std::string path;
    Bytes raw;
};
const LongFlacSt& longFlac() {
    // Built once, when first used, and shared by the tests below, so sox and flac run once for all
    // of them.
    static const LongFlacSt file = [] {
        LongFlacSt f;
        const std::string wav = tempPath("flac_long.wav");
        f.path = tempPath("flac_long.flac");
        EXPECT_TRUE(run("sox -r 48000 -n -b 24 -c 2 " + wav + " synth 2 sine 300 pinknoise"));
        EXPECT_TRUE(run("flac --silent -f -b 4096 -o " + f.path + " " + wav));
        f.raw = flacRaw(f.path, 24, 2, 48000, false);
        return f;
    }();
    return file;
}
// One 4096-sample block of 24-bit stereo: 4096 * 2 * 3 = 24576 bytes; 2 s is 576000 bytes, a
// little over 23 frames.
constexpr size_t LONG_FRAME_BYTES = 4096 * 2 * 3;

TEST(FlacDecodeTest, ReadsOfAnySizeSplitTheDecodedStreamAndHoldAtMostOneFrameMore) {
    const LongFlacSt& file = longFlac();
    // More than 20 frames are needed so that reads of every size below cross many frame
    // boundaries.
    ASSERT_GT(file.raw.size(), 20 * LONG_FRAME_BYTES);
    struct CaseSt {
        const char* name;
        std::vector<unsigned long> amounts; // taken in turn
    };
    const CaseSt cases[] = {
        {"OneSecond", {288000}},
        {"SmallerThanAFrame", {1000}},
        {"Mixed", {0, 1, 7, 4095, 65537, 288000, 3 * 288000 + 5, 12}},
        {"AllAtOnce", {100000000}},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        WAV track;
        ASSERT_TRUE(track.open(file.path, false));
        Bytes got;
        // The amounts are taken in turn, wrapping round the list; the 10000 cap keeps a reader
        // that never finishes from looping forever.
        for (size_t i = 0; i < 10000 && !track.finished; ++i) {
            const unsigned long amount = c.amounts[i % c.amounts.size()];
            NUVEL::Buffer piece;
            ASSERT_TRUE(track.readFLAC(piece, amount));
            const size_t left = file.raw.size() - got.size();
            // Each read returns exactly what was asked for, or what is left, never less: 288000
            // bytes is one second of 24-bit stereo at 48 kHz, and 0 returns nothing.
            ASSERT_EQ(piece.size(), std::min<size_t>(amount, left)) << "read " << i;
            got.insert(got.end(), piece.begin(), piece.end());
            if (left == 0) {
                EXPECT_TRUE(track.finished);
            } else if (amount != 0) {
                // The rest of the last frame is all that is kept beyond the read.
                EXPECT_LT(track.flac.samples.size(), LONG_FRAME_BYTES) << "read " << i;
            }
        }
        EXPECT_TRUE(track.finished);
        EXPECT_TRUE(got == file.raw);
        // Once finished, the sample buffer has handed back its memory, not only been emptied.
        EXPECT_EQ(track.flac.samples.capacity(), 0u);
    }
}

TEST(FlacDecodeTest, ATrackMovedOrReopenedWhileDecodingReadsOn) {
    const LongFlacSt& file = longFlac();
    WAV track;
    // Opened, with one read: its decoder is running.
    const auto start = [&] {
        NUVEL::Buffer piece;
        EXPECT_TRUE(track.open(file.path, false));
        EXPECT_TRUE(track.readFLAC(piece, 5000));
        return Bytes(piece.begin(), piece.end());
    };
    Bytes got = start();
    // The decoder writes into the fields of whichever object holds it now.
    VantorelleController::FlacDecode moved(std::move(track.flac));
    // Resetting the field and then moving the decoder back tests move assignment as well as the
    // move constructor, while a decoder is running.
    track.flac = VantorelleController::FlacDecode{};
    track.flac = std::move(moved);
    const TrackReadSt rest = readTrack(track, 7000);
    got.insert(got.end(), rest.bytes.begin(), rest.bytes.end());
    EXPECT_TRUE(track.finished);
    EXPECT_TRUE(got == file.raw);

    // Opening the next file drops the running decoder (a leak shows under the sanitizer).
    static_cast<void>(start());
    ASSERT_TRUE(track.open(file.path, false));
    EXPECT_TRUE(readTrack(track, 288000).bytes == file.raw);
}

TEST(FlacDecodeTest, StreamCutShortDeliversTheFramesBeforeTheCut) {
    const LongFlacSt& file = longFlac();
    const Bytes whole = readFile(file.path);
    const std::string cut = tempPath("flac_cut.flac");
    // Only the first half of the file's bytes are kept, so the stream ends partway through a
    // frame.
    ASSERT_TRUE(writeFile(cut, Bytes(whole.begin(), whole.begin() + whole.size() / 2)));
    WAV track;
    ASSERT_TRUE(track.open(cut, false));
    const TrackReadSt got = readTrack(track, 10000);
    EXPECT_TRUE(got.lastResult);
    EXPECT_TRUE(track.finished);
    ASSERT_GT(got.bytes.size(), 0u);
    ASSERT_LT(got.bytes.size(), file.raw.size());
    // Only frames decoded in full are delivered, so the length is a whole number of 24576-byte
    // frames and a prefix of flac's own decoding.
    EXPECT_EQ(got.bytes.size() % LONG_FRAME_BYTES, 0u) << "whole frames only";
    EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), file.raw.begin()));
}

} // namespace
