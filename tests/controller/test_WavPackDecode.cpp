// WavPack through libwavpack: DSD files made by wavpack from DSF files, read bit for bit as the
// DSF reader reads the DSF they came from; tags; damaged files. The PCM files are held against
// their sources with the other lossless files (test_FFDecode.cpp).
#include "controller/WavPackDecode.h"

#include "controller/TrackStore.h"
#include "controller/WAV.h"
#include "controller/helpers/TrackReader.h"
#include "helpers/FixtureBuilder.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace FixtureBuilder;
using testhelpers::LogCapture;
using VantorelleController::TrackStore;
using VantorelleController::WAV;

namespace {

constexpr uint32_t DSF_BLOCK = 4096;

// A DSF file of random DSD: `samples` per channel.
Bytes randomDsf(uint32_t channels, uint32_t rate, uint64_t samples, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<DsdBits> bits(channels, DsdBits(samples));
    for (DsdBits& c : bits) {
        for (uint8_t& b : c) {
            b = static_cast<uint8_t>(random() & 1);
        }
    }
    const uint64_t groups = (samples / 8 + DSF_BLOCK - 1) / DSF_BLOCK;
    return dsfFile(channels, rate, 1, samples, DSF_BLOCK, dsfData(bits, DSF_BLOCK, groups));
}

// Every word the track gives, asked for one second at a time, and the repacker's last word.
Bytes readDsd(WAV& wav, bool* lastResult = nullptr) {
    SORVANI::FormatConfigure f = TrackStore::uploadFormat(wav);
    WAV::ReadRese rese(f);
    const TrackReadSt got = readTrack(wav, f.get1secSize(), &rese);
    if (lastResult != nullptr) {
        *lastResult = got.lastResult;
    }
    Bytes all = got.bytes;
    NUVEL::Buffer rest;
    rese.final(rest);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

struct DsdCaseSt {
    const char* name;
    uint32_t channels;
    uint32_t rate;
    uint64_t samples; // per channel
    const char* options;
};

const DsdCaseSt CASES[] = {
    {"StereoDsd64", 2, 2822400, 2822400 + 8 * 1000, ""},
    {"MonoDsd128", 1, 5644800, 4 * DSF_BLOCK * 8 * 3, "-hh"},
    {"StereoFast", 2, 2822400, 8 * DSF_BLOCK * 5 + 8 * 12, "-f"},
};

class WavPackDecodeDsd : public ::testing::TestWithParam<DsdCaseSt> {};

} // namespace

// The DSD bits of the WavPack file are the DSF file's, word for word.
TEST_P(WavPackDecodeDsd, BitsOfTheDsf) {
    const DsdCaseSt& c = GetParam();
    const std::string dsf = tempPath(std::string("wvdsd_") + c.name + ".dsf");
    const std::string wv = tempPath(std::string("wvdsd_") + c.name + ".wv");
    ASSERT_TRUE(writeFile(dsf, randomDsf(c.channels, c.rate, c.samples, 7)));
    ASSERT_TRUE(run(std::string("wavpack -q -y ") + c.options + " " + dsf + " -o " + wv));

    WAV fromDsf;
    ASSERT_TRUE(fromDsf.open(dsf, true));
    WAV fromWv;
    ASSERT_TRUE(fromWv.open(wv, true));
    EXPECT_EQ(fromWv.kind, WAV::KIND_WAVPACK_DSD);
    EXPECT_FALSE(fromWv.convert);
    EXPECT_FALSE(fromWv.lossy);
    EXPECT_EQ(TrackStore::uploadFormat(fromWv).id, TrackStore::uploadFormat(fromDsf).id);
    bool last = false;
    const Bytes want = readDsd(fromDsf);
    const Bytes got = readDsd(fromWv, &last);
    EXPECT_TRUE(last);
    EXPECT_TRUE(fromWv.finished);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Files, WavPackDecodeDsd, ::testing::ValuesIn(CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// APEv2 tags of a DSD file: title, artist, album, track and the front cover.
TEST(WavPackDecodeTest, Tags) {
    const std::string dsf = tempPath("wvdsd_tags.dsf");
    const std::string wv = tempPath("wvdsd_tags.wv");
    const std::string cover = tempPath("wvdsd_cover.jpg");
    ASSERT_TRUE(writeFile(dsf, randomDsf(2, 2822400, 8 * DSF_BLOCK * 2, 3)));
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i color=c=green:s=16x16 -frames:v 1 " + cover));
    ASSERT_TRUE(run("wavpack -q -y -w 'Title=Deep Song' -w 'Artist=Quartet' -w 'Album=Live' -w "
                    "Track=7/9 --write-binary-tag 'Cover Art (Front)=@" +
                    cover + "' " + dsf + " -o " + wv));
    WAV wav;
    ASSERT_TRUE(wav.open(wv, false));
    EXPECT_EQ(wav.title, "Deep Song");
    EXPECT_EQ(wav.artist, "Quartet");
    EXPECT_EQ(wav.album, "Live");
    EXPECT_EQ(wav.index, 7);
    EXPECT_EQ(wav.coverType, "image/jpeg");
    EXPECT_TRUE(wav.cover == readFile(cover));
}

// A cut or overwritten DSD file is refused at the open or ends its words early, logged.
TEST(WavPackDecodeTest, DamagedFilesEndClearly) {
    const std::string dsf = tempPath("wvdsd_damage.dsf");
    const std::string wv = tempPath("wvdsd_damage.wv");
    ASSERT_TRUE(writeFile(dsf, randomDsf(2, 2822400, 8 * DSF_BLOCK * 40, 5)));
    ASSERT_TRUE(run("wavpack -q -y " + dsf + " -o " + wv));
    const Bytes bytes = readFile(wv);
    WAV whole;
    ASSERT_TRUE(whole.open(wv, false));
    const size_t wholeSize = readDsd(whole).size();

    Bytes overwritten = bytes;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i) {
        overwritten[i] ^= 0x5A;
    }
    struct CaseSt {
        const char* name;
        Bytes file;
        bool opens;
    };
    const CaseSt cases[] = {
        {"Header", Bytes(bytes.begin(), bytes.begin() + 20), false},
        {"Half", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)), true},
        {"Overwritten", overwritten, true},
    };
    for (const CaseSt& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tempPath(std::string("wvdsd_") + c.name + ".wv");
        ASSERT_TRUE(writeFile(file, c.file));
        LogCapture log;
        WAV wav;
        ASSERT_EQ(wav.open(file, false), c.opens) << log.dump();
        if (!c.opens) {
            EXPECT_TRUE(log.has("WavPack open error")) << log.dump();
            continue;
        }
        bool last = true;
        const Bytes got = readDsd(wav, &last);
        EXPECT_FALSE(last);
        EXPECT_TRUE(wav.finished);
        EXPECT_LT(got.size(), wholeSize);
        EXPECT_TRUE(log.has("Read error")) << log.dump();
    }
}

// A hybrid file read without its correction file is not the stored samples: marked lossy, in
// the stored format.
TEST(WavPackDecodeTest, HybridIsLossy) {
    const std::string wav = tempPath("wv_hybrid.wav");
    const std::string wv = tempPath("wv_hybrid.wv");
    ASSERT_TRUE(run("sox -R -n -r 44100 -b 16 -c 2 " + wav + " synth 0.5 pinknoise"));
    ASSERT_TRUE(run("wavpack -q -y -b3 " + wav + " -o " + wv));
    WAV hybrid;
    ASSERT_TRUE(hybrid.open(wv, false));
    EXPECT_EQ(hybrid.kind, WAV::KIND_WAVPACK);
    EXPECT_TRUE(hybrid.lossy);
    EXPECT_EQ(hybrid.fileFormat.getBits(), 16u);
    EXPECT_EQ(readTrack(hybrid, hybrid.fileFormat.get1secSize()).bytes.size(), 44100u * 2);

    const std::string whole = tempPath("wv_whole.wv");
    ASSERT_TRUE(run("wavpack -q -y " + wav + " -o " + whole));
    WAV lossless;
    ASSERT_TRUE(lossless.open(whole, false));
    EXPECT_FALSE(lossless.lossy);
}
