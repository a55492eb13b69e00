// The files of the decoding libraries (FFmpeg; libwavpack for WavPack), made by the reference
// encoders (ffmpeg, wavpack) from sox's noise: lossless ones held bit for bit against the source
// samples, lossy ones against ffmpeg's own decoding to 24 bits, tags and cover, refusals and
// damaged files.
#include "controller/FFDecode.h"

#include "controller/TrackStore.h"
#include "controller/WAV.h"
#include "controller/helpers/TrackReader.h"
#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using SORVANI::FormatConfigure;
using SORVANI::FormatID;
using testhelpers::LogCapture;
using VantorelleController::FFDecode;
using VantorelleController::TrackStore;
using VantorelleController::WAV;

namespace {

// `seconds` of pink noise (one independent channel each) as a WAVE file by sox.
std::string noiseWave(const std::string& name, unsigned bits, unsigned channels, unsigned long rate,
                      double seconds) {
    const std::string wav = tempPath(name + ".wav");
    EXPECT_TRUE(run("sox -R -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) +
                    " -c " + std::to_string(channels) + " " + wav + " synth " +
                    std::to_string(seconds) + " pinknoise vol 0.7"));
    return wav;
}

// The samples of a WAVE file as sox reads them: interleaved little-endian signed integers.
Bytes rawOf(const std::string& wav, unsigned bits) {
    const std::string raw = wav + ".raw";
    EXPECT_TRUE(
        run("sox " + wav + " -t raw -e signed-integer -b " + std::to_string(bits) + " -L " + raw));
    return readFile(raw);
}

// Reads the whole track one second of its upload format at a time, as the upload does.
Bytes readAll(WAV& wav, bool* lastResult = nullptr) {
    const unsigned long second = TrackStore::uploadFormat(wav).get1secSize();
    const TrackReadSt got = readTrack(wav, second);
    if (lastResult != nullptr) {
        *lastResult = got.lastResult;
    }
    return got.bytes;
}

struct LosslessCaseSt {
    const char* name;
    const char* ext;
    const char* encode; // shell command with {IN} and {OUT}
    unsigned bits;      // of the source
    unsigned channels;
    unsigned long rate;
    FormatID type; // what the reader delivers, unwidened
    int kind;      // the reader's
};

std::string expand(std::string command, const std::string& in, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{IN}", in}, {"{OUT}", out}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) {
            command.replace(at, key.size(), value);
        }
    }
    return command;
}

const LosslessCaseSt LOSSLESS[] = {
    {"Alac16Stereo", "m4a", "ffmpeg -v error -y -i {IN} -c:a alac {OUT}", 16, 2, 44100,
     SORVANI::PCM_16, WAV::KIND_DECODED},
    {"Alac24Stereo96k", "m4a", "ffmpeg -v error -y -i {IN} -c:a alac {OUT}", 24, 2, 96000,
     SORVANI::PCM_24, WAV::KIND_DECODED},
    {"Alac24Mono", "m4a", "ffmpeg -v error -y -i {IN} -c:a alac {OUT}", 24, 1, 48000,
     SORVANI::PCM_24, WAV::KIND_DECODED},
    {"WavPack16", "wv", "wavpack -q -y {IN} -o {OUT}", 16, 2, 44100, SORVANI::PCM_16,
     WAV::KIND_WAVPACK},
    {"WavPack24High", "wv", "wavpack -q -y -hh {IN} -o {OUT}", 24, 2, 88200, SORVANI::PCM_24,
     WAV::KIND_WAVPACK},
    {"WavPack32", "wv", "wavpack -q -y {IN} -o {OUT}", 32, 2, 48000, SORVANI::PCM_32,
     WAV::KIND_WAVPACK},
    {"Tta24", "tta", "ffmpeg -v error -y -i {IN} -c:a tta {OUT}", 24, 2, 44100, SORVANI::PCM_24,
     WAV::KIND_DECODED},
    {"Tta16Mono", "tta", "ffmpeg -v error -y -i {IN} -c:a tta {OUT}", 16, 1, 44100, SORVANI::PCM_16,
     WAV::KIND_DECODED},
    {"Rf64Wave24", "rf64.wav", "ffmpeg -v error -y -i {IN} -c:a pcm_s24le -rf64 always {OUT}", 24,
     2, 48000, SORVANI::PCM_24, WAV::KIND_DECODED},
};

class FFDecodeLossless : public ::testing::TestWithParam<LosslessCaseSt> {};

} // namespace

// Stored as a directory track would be: the source's samples, bit for bit; as a single file:
// widened to 32-bit stereo like a WAVE file of the same samples.
TEST_P(FFDecodeLossless, SamplesAsStored) {
    const LosslessCaseSt& c = GetParam();
    const std::string source =
        noiseWave(std::string("ff_") + c.name, c.bits, c.channels, c.rate, 1.7);
    const std::string file = tempPath(std::string("ff_") + c.name + "." + c.ext);
    ASSERT_TRUE(run(expand(c.encode, source, file)));

    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_EQ(wav.kind, c.kind);
    EXPECT_EQ(wav.fileFormat.id, makeFormat(c.type, c.channels, c.rate).id);
    EXPECT_FALSE(wav.convert);
    EXPECT_FALSE(wav.lossy);
    bool last = false;
    const Bytes stored = readAll(wav, &last);
    EXPECT_TRUE(last);
    EXPECT_TRUE(wav.finished);
    ASSERT_EQ(stored.size(), rawOf(source, c.bits).size());
    EXPECT_TRUE(stored == rawOf(source, c.bits));

    // The same file alone: 32-bit stereo, as the WAVE reader widens the source itself.
    WAV single;
    ASSERT_TRUE(single.open(file, true));
    WAV reference;
    ASSERT_TRUE(reference.open(source, true));
    EXPECT_EQ(single.convert, c.bits < 32);
    EXPECT_EQ(TrackStore::uploadFormat(single).id, TrackStore::uploadFormat(reference).id);
    EXPECT_TRUE(readAll(single) == readAll(reference));
}

INSTANTIATE_TEST_SUITE_P(Files, FFDecodeLossless, ::testing::ValuesIn(LOSSLESS),
                         [](const auto& p) { return std::string(p.param.name); });

namespace {

struct LossyCaseSt {
    const char* name;
    const char* ext;
    const char* codec;
    unsigned channels;
    unsigned long rate;     // of the source
    unsigned long fileRate; // of the decoded audio
};

const LossyCaseSt LOSSY[] = {
    {"Mp3", "mp3", "libmp3lame -b:a 192k", 2, 44100, 44100},
    {"Aac", "m4a", "aac -b:a 160k", 2, 48000, 48000},
    {"Vorbis", "ogg", "libvorbis -q:a 5", 2, 44100, 44100},
    {"OpusAt48k", "opus", "libopus -b:a 128k", 2, 44100, 48000},
    {"Mp3Mono", "mp3", "libmp3lame -b:a 96k", 1, 48000, 48000},
};

class FFDecodeLossy : public ::testing::TestWithParam<LossyCaseSt> {};

// 24-bit little-endian samples to numbers.
std::vector<int32_t> samples24(const Bytes& b) {
    std::vector<int32_t> out(b.size() / 3);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t u = b[3 * i] | b[3 * i + 1] << 8 | uint32_t{b[3 * i + 2]} << 16;
        out[i] = static_cast<int32_t>(u << 8) >> 8;
    }
    return out;
}

} // namespace

// Decoded at the file's rate to 24 bits, nearest and clipped: within one step of ffmpeg's
// own decoding to 24 bits, sample for sample, and just as long.
TEST_P(FFDecodeLossy, NearFfmpegDecoding) {
    const LossyCaseSt& c = GetParam();
    const std::string source = noiseWave(std::string("ff_") + c.name, 16, c.channels, c.rate, 1.3);
    const std::string file = tempPath(std::string("ff_") + c.name + "." + c.ext);
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + source + " -c:a " + c.codec + " " + file));
    const std::string ref = file + ".s24";
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + file + " -f s24le -c:a pcm_s24le " + ref));

    WAV wav;
    ASSERT_TRUE(wav.open(file, false));
    EXPECT_EQ(wav.kind, WAV::KIND_DECODED);
    EXPECT_TRUE(wav.lossy);
    EXPECT_EQ(wav.fileFormat.id, makeFormat(SORVANI::PCM_24, c.channels, c.fileRate).id);
    const std::vector<int32_t> got = samples24(readAll(wav));
    const std::vector<int32_t> want = samples24(readFile(ref));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    size_t worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(got[i] - want[i]) > std::abs(got[worst] - want[worst])) {
            worst = i;
        }
    }
    EXPECT_LE(std::abs(got[worst] - want[worst]), 1) << "sample " << worst;

    // Alone, the 24-bit samples are widened like those of any 24-bit file.
    WAV single;
    ASSERT_TRUE(single.open(file, true));
    EXPECT_TRUE(single.convert);
    EXPECT_EQ(TrackStore::uploadFormat(single).id, makeFormat(SORVANI::PCM_32, 2, c.fileRate).id);
}

INSTANTIATE_TEST_SUITE_P(Files, FFDecodeLossy, ::testing::ValuesIn(LOSSY),
                         [](const auto& p) { return std::string(p.param.name); });

namespace {

struct TagCaseSt {
    const char* name;
    const char* ext;
    const char* encode; // {IN}, {OUT}; {COVER} for the picture
    bool cover;
};

const TagCaseSt TAGS[] = {
    {"Alac", "m4a",
     "ffmpeg -v error -y -i {IN} -i {COVER} -map 0 -map 1 -c:a alac -c:v copy -disposition:v "
     "attached_pic -metadata title='Tagged Song' -metadata artist='The Band' -metadata "
     "album='First Album' -metadata track=3/12 {OUT}",
     true},
    {"Mp3Id3", "mp3",
     "ffmpeg -v error -y -i {IN} -i {COVER} -map 0 -map 1 -c:a libmp3lame -c:v copy -id3v2_version "
     "3 "
     "-metadata title='Tagged Song' -metadata artist='The Band' -metadata "
     "album='First Album' -metadata track=3/12 {OUT}",
     true},
    {"VorbisComments", "ogg",
     "ffmpeg -v error -y -i {IN} -c:a libvorbis -metadata title='Tagged Song' -metadata "
     "artist='The Band' -metadata album='First Album' -metadata track=3 {OUT}",
     false},
    {"WavPackApe", "wv",
     "wavpack -q -y -w 'Title=Tagged Song' -w 'Artist=The Band' -w 'Album=First Album' -w "
     "Track=3/12 --write-binary-tag 'Cover Art (Front)=@{COVER}' {IN} -o {OUT}",
     true},
};

} // namespace

// Title, artist, album, track number and the front cover come from the library's tag reading.
TEST(FFDecodeTest, TagsAndCover) {
    const std::string source = noiseWave("ff_tags", 16, 2, 44100, 0.5);
    const std::string cover = tempPath("ff_cover.png");
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + cover));
    const Bytes picture = readFile(cover);
    ASSERT_FALSE(picture.empty());
    for (const TagCaseSt& c : TAGS) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("ff_tags_") + c.name + "." + c.ext);
        std::string command = expand(c.encode, source, file);
        for (size_t at; (at = command.find("{COVER}")) != std::string::npos;) {
            command.replace(at, 7, cover);
        }
        ASSERT_TRUE(run(command));
        WAV wav;
        ASSERT_TRUE(wav.open(file, false));
        EXPECT_EQ(wav.title, "Tagged Song");
        EXPECT_EQ(wav.artist, "The Band");
        EXPECT_EQ(wav.album, "First Album");
        EXPECT_EQ(wav.index, 3);
        if (c.cover) {
            EXPECT_EQ(wav.coverType, "image/png");
            EXPECT_TRUE(wav.cover == picture);
        } else {
            EXPECT_TRUE(wav.cover.empty());
        }
    }
}

// What the host cannot take is refused at the open, with the readers' kind of message.
TEST(FFDecodeTest, RefusesWhatTheHostCannotTake) {
    struct CaseSt {
        const char* name;
        const char* make; // {OUT}
        const char* message;
    };
    const CaseSt cases[] = {
        {"SixChannels.m4a",
         "ffmpeg -v error -y -f lavfi -i anoisesrc=d=0.3:r=48000 -af pan='5.1|c0=c0|c1=c0|c2=c0|"
         "c3=c0|c4=c0|c5=c0' -c:a alac {OUT}",
         "unsupported channel count 6"},
        {"Rate22050.mp3",
         "ffmpeg -v error -y -f lavfi -i anoisesrc=d=0.3:r=22050 -c:a libmp3lame {OUT}",
         "unsupported sample rate 22050"},
        {"Ac3.m4a", "ffmpeg -v error -y -f lavfi -i anoisesrc=d=0.3:r=48000 -c:a ac3 {OUT}",
         "unsupported codec ac3"},
        {"VideoOnly.mkv",
         "ffmpeg -v error -y -f lavfi -i color=c=blue:s=16x16:d=0.2 -c:v ffv1 {OUT}",
         "Not a RIFF format "},
        // A list naming other files (or URLs) is not followed, though the file it names plays.
        {"Concat.ffconcat",
         "ffmpeg -v error -y -f lavfi -i anoisesrc=d=0.3:r=44100 -c:a libmp3lame {OUT}.mp3 && "
         "printf 'ffconcat version 1.0\\nfile %s\\n' {OUT}.mp3 > {OUT}",
         "Not a RIFF format "},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("ff_refuse_") + c.name);
        ASSERT_TRUE(run(expand(c.make, "", file)));
        LogCapture log;
        WAV wav;
        EXPECT_FALSE(wav.open(file, true));
        EXPECT_TRUE(log.has(c.message, false)) << log.dump();
    }
}

// A file cut short or overwritten in the middle is refused at the open or ends its audio
// early: never a crash, never more audio than the whole file holds.
TEST(FFDecodeTest, DamagedFilesEndClearly) {
    struct KindSt {
        const char* name;
        const char* encode;
    };
    const KindSt kinds[] = {
        {"alac.m4a", "ffmpeg -v error -y -i {IN} -c:a alac -movflags +faststart {OUT}"},
        {"wavpack.wv", "wavpack -q -y {IN} -o {OUT}"},
        {"tta.tta", "ffmpeg -v error -y -i {IN} -c:a tta {OUT}"},
        {"mp3.mp3", "ffmpeg -v error -y -i {IN} -c:a libmp3lame {OUT}"},
        {"aac.m4a", "ffmpeg -v error -y -i {IN} -c:a aac -movflags +faststart {OUT}"},
        {"vorbis.ogg", "ffmpeg -v error -y -i {IN} -c:a libvorbis {OUT}"},
        {"opus.opus", "ffmpeg -v error -y -i {IN} -c:a libopus {OUT}"},
    };
    const std::string source = noiseWave("ff_damage", 16, 2, 48000, 1.0);
    for (const KindSt& k : kinds) {
        const std::string whole = tempPath(std::string("ff_whole_") + k.name);
        ASSERT_TRUE(run(expand(k.encode, source, whole)));
        const Bytes bytes = readFile(whole);
        WAV full;
        ASSERT_TRUE(full.open(whole, false)) << k.name;
        const size_t fullSize = readAll(full).size();

        struct DamageSt {
            const char* name;
            Bytes file;
        };
        Bytes overwritten = bytes;
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 400 && i < bytes.size(); ++i) {
            overwritten[i] = static_cast<uint8_t>(i * 37);
        }
        const DamageSt damages[] = {
            {"Header", Bytes(bytes.begin(), bytes.begin() + 40)},
            {"Half", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2))},
            {"Overwritten", overwritten},
        };
        for (const DamageSt& d : damages) {
            SCOPED_TRACE(std::string(k.name) + " " + d.name);
            const std::string file = tempPath(std::string("ff_") + d.name + "_" + k.name);
            ASSERT_TRUE(writeFile(file, d.file));
            LogCapture log;
            WAV wav;
            if (!wav.open(file, false)) {
                EXPECT_FALSE(log.messages().empty());
                continue;
            }
            const Bytes got = readAll(wav);
            if (wav.kind == 0) {
                // An M4A file whose audio is gone opens for its tags only, as one without.
                EXPECT_TRUE(got.empty());
                continue;
            }
            EXPECT_TRUE(wav.finished);
            EXPECT_LE(got.size(), fullSize + 8192);
        }
    }
}

// A directory of such files plays in track-number order, each as stored; an M4A file without
// audio in it is passed over.
TEST(FFDecodeTest, DirectoryInTrackOrder) {
    const std::string dir = tempPath("ff_album");
    ASSERT_TRUE(run("rm -rf " + dir + " && mkdir -p " + dir));
    const std::string a = noiseWave("ff_album_a", 24, 2, 48000, 0.6);
    const std::string b = noiseWave("ff_album_b", 24, 2, 48000, 0.4);
    ASSERT_TRUE(
        run("ffmpeg -v error -y -i " + a + " -c:a alac -metadata track=2 " + dir + "/a.m4a"));
    ASSERT_TRUE(run("wavpack -q -y -w Track=1 " + b + " -o " + dir + "/b.wv"));
    // An M4A file of tags without audio is passed over.
    Builder ftyp;
    ftyp.text("M4A ").be32(0);
    ASSERT_TRUE(
        writeFile(dir + "/c.m4a",
                  Builder().bytes(m4aAtom("ftyp", ftyp.data)).bytes(m4aAtom("moov", {})).data));
    {
        SCOPED_TRACE("the dry run decodes every track to its end");
        TrackStore tracks;
        ASSERT_TRUE(tracks.load(dir));
        EXPECT_TRUE(tracks.dryRun());
        for (WAV* track : tracks.order()) {
            EXPECT_FALSE(TrackStore::hasMore(*track)) << track->path;
        }
    }
    TrackStore tracks;
    ASSERT_TRUE(tracks.load(dir));
    EXPECT_EQ(tracks.format().id, makeFormat(SORVANI::PCM_24, 2, 48000).id);
    const std::vector<WAV*> order = tracks.order();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0]->path.filename(), "b.wv");
    EXPECT_EQ(order[1]->path.filename(), "a.m4a");
    EXPECT_TRUE(readAll(*order[0]) == rawOf(b, 24));
    EXPECT_TRUE(readAll(*order[1]) == rawOf(a, 24));
}
