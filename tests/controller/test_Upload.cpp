// The upload against a fake host: framing, lead-in, blocks, tags and tails, the files of every
// kind, and the acknowledgement rules.

#include "controller/Upload.h"

#include "control/Frame.h"
#include "controller/HostConnection.h"
#include "controller/TrackStore.h"
#include "controller/helpers/FakeHost.h"
#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"
#include "controller/helpers/TrackReader.h"
#include "format/FormatID.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace FixtureBuilder;
using testhelpers::FakeHost;
using testhelpers::FrameSt;
using VantorelleController::HostConnection;
using VantorelleController::TrackStore;
using VantorelleController::Upload;
using VantorelleController::WAV;

namespace {

constexpr uint8_t DATA = VantorelleControll::FRAME_DATA;
constexpr uint8_t TAG = VantorelleControll::FRAME_TAG;

struct UploadRun {
    bool ok = false;
    uint64_t blocks = 0;
    std::vector<FrameSt> frames;
};

// Loads `path` and uploads it to a fresh fake host.
UploadRun upload(const std::string& path, bool loop, FakeHost::Options options = {}) {
    UploadRun r;
    FakeHost host(options);
    if (!host.start()) {
        ADD_FAILURE() << "fake host";
        return r;
    }
    TrackStore tracks;
    if (!tracks.load(path)) {
        ADD_FAILURE() << "load " << path;
        return r;
    }
    HostConnection connection;
    if (!connection.connect(host.address())) {
        ADD_FAILURE() << "connect";
        return r;
    }
    Upload u(connection, tracks, loop, nullptr);
    r.ok = u.run();
    r.blocks = u.blockCount();
    EXPECT_EQ(tracks.empty(), r.ok);
    r.frames = host.frames();
    return r;
}

SORVANI::FormatConfigure pcm(SORVANI::FormatID type, unsigned rate) {
    SORVANI::FormatConfigure f;
    EXPECT_TRUE(f.setFormat(type));
    EXPECT_TRUE(f.setChannel(2));
    EXPECT_TRUE(f.setSpeed(rate));
    return f;
}

bool allBytes(const NUVEL::Buffer& b, uint8_t v) {
    for (const uint8_t x : b) {
        if (x != v) {
            return false;
        }
    }
    return true;
}

// What one upload must look like: the format alone, three silent seconds, the blocks of each
// track with its title behind them, the loop tail when asked for and the quit tail.
struct Expected {
    SORVANI::FormatConfigure format;
    std::vector<std::vector<size_t>> blocks; // per track, in upload order
    std::vector<std::string> titles;
    bool loop = false;
    size_t finalBytes = 0; // the repacker's last words, when any
};

// Checks the frames against `e`; returns the track audio in order.
NUVEL::Buffer expectUpload(const std::vector<FrameSt>& f, const Expected& e) {
    NUVEL::Buffer audio;
    const size_t second = e.format.get1secSize();
    const uint8_t mute = e.format.getMuteByte();
    size_t i = 0;
    auto next = [&]() -> const FrameSt* {
        if (i >= f.size()) {
            ADD_FAILURE() << "upload ends after " << i << " frames";
            return nullptr;
        }
        return &f[i++];
    };
    auto expectSilence = [&](const char* what) {
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(what);
            const FrameSt* x = next();
            if (x == nullptr) {
                return;
            }
            EXPECT_EQ(x->type, DATA);
            EXPECT_EQ(x->format(), e.format.id);
            EXPECT_EQ(x->payload().size(), second);
            EXPECT_TRUE(allBytes(x->payload(), mute));
        }
    };
    auto expectTag = [&](const std::string& text) {
        const FrameSt* x = next();
        if (x == nullptr) {
            return;
        }
        EXPECT_EQ(x->type, TAG);
        EXPECT_EQ(x->body[0], 0);
        const NUVEL::Buffer t = x->payload();
        EXPECT_EQ(std::string(t.begin(), t.end()), text);
    };

    const FrameSt* first = next();
    if (first == nullptr) {
        return audio;
    }
    EXPECT_EQ(first->type, DATA);
    EXPECT_EQ(first->body.size(), 9u) << "the format alone";
    EXPECT_EQ(first->format(), e.format.id);
    expectSilence("lead-in");
    for (size_t t = 0; t < e.blocks.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        for (const size_t size : e.blocks[t]) {
            const FrameSt* x = next();
            if (x == nullptr) {
                return audio;
            }
            EXPECT_EQ(x->type, DATA);
            EXPECT_EQ(x->format(), e.format.id);
            EXPECT_EQ(x->payload().size(), size);
            audio.append(x->payload());
        }
        expectTag(e.titles[t]);
    }
    if (e.finalBytes != 0) {
        const FrameSt* x = next();
        if (x != nullptr) {
            EXPECT_EQ(x->type, DATA);
            EXPECT_EQ(x->payload().size(), e.finalBytes);
            audio.append(x->payload());
        }
    }
    if (e.loop) {
        expectTag(VantorelleControll::TAG_LOOP);
        expectSilence("loop tail");
    }
    expectTag(VantorelleControll::TAG_QUIT);
    expectSilence("quit tail");
    EXPECT_EQ(i, f.size()) << "frames after the quit tail";
    return audio;
}

// Everything the reader of the file delivers, the way the upload asks for it.
NUVEL::Buffer readerBytes(const std::string& path, bool convert) {
    WAV wav;
    EXPECT_TRUE(wav.open(path, convert));
    SORVANI::FormatConfigure f = TrackStore::uploadFormat(wav);
    WAV::ReadRese rese(f);
    const TrackReadSt got = readTrack(wav, f.get1secSize(), &rese);
    NUVEL::Buffer out(got.bytes.begin(), got.bytes.end());
    NUVEL::Buffer rest;
    rese.final(rest);
    out.append(rest);
    return out;
}

std::string soxTone(const std::string& name, const std::string& options, double seconds) {
    const std::string path = tempPath(name);
    EXPECT_TRUE(run("sox -n -r 44100 " + options + " '" + path + "' synth " +
                    std::to_string(seconds) + " sine 300-900 vol 0.5"));
    return path;
}

// A 16-bit stereo WAVE file whose LIST chunk names it; the samples count up from `seed`.
Bytes namedWave(const std::string& title, size_t frames, uint8_t seed) {
    Bytes pcmBytes(frames * 4);
    for (size_t k = 0; k < pcmBytes.size(); ++k) {
        pcmBytes[k] = static_cast<uint8_t>(seed + k * 7);
    }
    Builder info;
    info.text("INFO").bytes(riffChunk("INAM", Bytes(title.begin(), title.end())));
    Builder chunks;
    chunks.bytes(riffChunk("fmt ", waveFmt(1, 2, 44100, 2)))
        .bytes(riffChunk("data", pcmBytes))
        .bytes(riffChunk("LIST", info.data));
    return riffWave(chunks.data);
}

} // namespace

// A single 16-bit file goes out widened to 32-bit stereo: 2.5 seconds make the blocks 4, 5 and
// 6, the last one half a second, and the title tag behind them is acknowledged with 6.
TEST(UploadTest, SingleWaveIsWidenedAndCutIntoSeconds) {
    const std::string file = soxTone("up_single.wav", "-b 16 -c 2", 2.5);
    const UploadRun r = upload(file, false);
    ASSERT_TRUE(r.ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_32, 44100);
    e.blocks = {{352800, 352800, 176400}};
    e.titles = {"up_single"};
    const NUVEL::Buffer audio = expectUpload(r.frames, e);
    EXPECT_EQ(audio, readerBytes(file, true));
    EXPECT_EQ(r.blocks, 9u) << "lead-in, track and quit tail";
}

// The same file inside a directory keeps its own format; with loop the upload ends with the
// loop tag, three silent seconds, the quit tag and three more.
TEST(UploadTest, DirectoryKeepsTheFileFormatAndLoopAddsItsTail) {
    const std::string dir = tempPath("up_dir");
    ASSERT_TRUE(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    soxTone("up_dir/tone.wav", "-b 16 -c 2", 2.5);
    const UploadRun r = upload(dir, true);
    ASSERT_TRUE(r.ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_16, 44100);
    e.blocks = {{176400, 176400, 88200}};
    e.titles = {"tone"};
    e.loop = true;
    const NUVEL::Buffer audio = expectUpload(r.frames, e);
    EXPECT_EQ(audio, readerBytes(dir + "/tone.wav", false));
}

// Tracks go out by their numbers, not their names; files of other extensions stay out.
TEST(UploadTest, DirectoryOrderFollowsTrackNumbers) {
    const std::string dir = tempPath("up_order");
    ASSERT_TRUE(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    const Bytes a = namedWave("2 Alpha", 44100 + 11025, 1); // 1.25 s
    const Bytes b = namedWave("1 Beta", 22050, 101);        // 0.5 s
    ASSERT_TRUE(writeFile(dir + "/a.wav", a));
    ASSERT_TRUE(writeFile(dir + "/b.WAV", b));
    ASSERT_TRUE(writeFile(dir + "/c.txt", {'x'}));
    ASSERT_TRUE(writeFile(dir + "/d.aif", a));
    ASSERT_TRUE(writeFile(dir + "/e.mp4", a));
    const UploadRun r = upload(dir, false);
    ASSERT_TRUE(r.ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_16, 44100);
    e.blocks = {{88200}, {176400, 44100}};
    e.titles = {"1 Beta", "2 Alpha"};
    NUVEL::Buffer want = readerBytes(dir + "/b.WAV", false);
    want.append(readerBytes(dir + "/a.wav", false));
    EXPECT_EQ(expectUpload(r.frames, e), want);
}

// Files of different upload formats in one directory end the run before any host is asked.
TEST(UploadTest, DirectoryFormatMismatchIsRefused) {
    const std::string dir = tempPath("up_mismatch");
    ASSERT_TRUE(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    soxTone("up_mismatch/a.wav", "-b 16 -c 2", 0.2);
    soxTone("up_mismatch/b.wav", "-b 24 -c 2", 0.2);
    testhelpers::LogCapture log;
    TrackStore tracks;
    EXPECT_FALSE(tracks.load(dir));
    EXPECT_TRUE(log.has("wav format mismatch")) << log.dump();
    EXPECT_TRUE(log.has("detect:a.wav"));
}

// A FLAC file: the data frames hold exactly what the FLAC reader delivers, widened.
TEST(UploadTest, FlacFileCarriesTheDecodedAudio) {
    const std::string wav = soxTone("up_flac_src.wav", "-b 24 -c 2", 1.3);
    const std::string file = tempPath("up_flac.flac");
    ASSERT_TRUE(run("flac -f -s --tag=TITLE=Song -o '" + file + "' '" + wav + "'"));
    const UploadRun r = upload(file, false);
    ASSERT_TRUE(r.ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_32, 44100);
    e.blocks = {{352800, 105840}};
    e.titles = {"Song"};
    EXPECT_EQ(expectUpload(r.frames, e), readerBytes(file, true));
}

// A DSF file: 32-bit DSD words, one second a block, and the repacker's last word per channel
// as one more block after the last title.
TEST(UploadTest, DsfFileCarriesTheRepackedWords) {
    const uint64_t samples = 2822400 + 1411200 + 8; // 1.5 s and 8 samples
    std::vector<DsdBits> channels(2, DsdBits(samples));
    for (size_t k = 0; k < samples; ++k) {
        channels[0][k] = (k / 3) & 1;
        channels[1][k] = (k % 7) < 3;
    }
    const uint32_t blockSize = 4096;
    const uint64_t groups = (samples / 8 + blockSize - 1) / blockSize;
    const std::string file = tempPath("up_dsd.dsf");
    ASSERT_TRUE(writeFile(
        file, dsfFile(2, 2822400, 1, samples, blockSize, dsfData(channels, blockSize, groups))));
    const UploadRun r = upload(file, false);
    ASSERT_TRUE(r.ok);
    WAV probe;
    ASSERT_TRUE(probe.open(file, true));
    Expected e;
    e.format = probe.fileFormat;
    ASSERT_EQ(e.format.get1secSize(), 705600u);
    e.blocks = {{705600, 352800}};
    e.titles = {"up_dsd"};
    e.finalBytes = 8;
    EXPECT_EQ(expectUpload(r.frames, e), readerBytes(file, false));
}

// An acknowledgement that arrives in two TCP segments is still recognised.
TEST(UploadTest, SplitAcknowledgementsAreJoined) {
    const std::string file = soxTone("up_split.wav", "-b 16 -c 2", 0.5);
    FakeHost::Options o;
    o.splitAcks = true;
    const UploadRun r = upload(file, false, o);
    ASSERT_TRUE(r.ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_32, 44100);
    e.blocks = {{176400}};
    e.titles = {"up_split"};
    expectUpload(r.frames, e);
}

// A host that never acknowledges: the first lead-in block waits 2 seconds, then the upload
// ends with "Timeout Data ".
TEST(UploadTest, MissingAcknowledgementEndsTheUpload) {
    const std::string file = soxTone("up_noack.wav", "-b 16 -c 2", 0.5);
    testhelpers::LogCapture log;
    FakeHost::Options o;
    o.acknowledge = false;
    const UploadRun r = upload(file, false, o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.has("Timeout Data ")) << log.dump();
    ASSERT_EQ(r.frames.size(), 2u) << "the format and the first lead-in block only";
}

// The next second of the file is read while the host still stores the previous one: with the
// first track block's acknowledgement held back, the second block is read, and only sent once
// the acknowledgement came.
TEST(UploadTest, NextBlockIsReadWhileTheHostStoresThePreviousOne) {
    const std::string file = soxTone("up_overlap.wav", "-b 16 -c 2", 2.5);
    testhelpers::LogCapture log(NUVEL::SysLog::LEVEL_INFO);
    FakeHost::Options o;
    o.holdAck = 4; // three lead-in blocks, then the track's first second
    FakeHost host(o);
    ASSERT_TRUE(host.start());
    TrackStore tracks;
    ASSERT_TRUE(tracks.load(file));
    HostConnection connection;
    ASSERT_TRUE(connection.connect(host.address()));
    Upload u(connection, tracks, false, nullptr);
    bool ok = false;
    std::thread run([&] { ok = u.run(); });
    const auto reads = [&] { return log.starting("read file ").size(); };
    const bool readAhead = FakeHost::eventually(
        [&] { return reads() >= 2 && host.frames().size() >= 5; }, 5000);
    const size_t framesWhileHeld = host.frames().size();
    host.push({{"DataStack", "4"}});
    run.join();
    EXPECT_TRUE(readAhead) << log.dump();
    EXPECT_EQ(framesWhileHeld, 5u) << "the format, three lead-in blocks and the first second";
    EXPECT_TRUE(ok);
    Expected e;
    e.format = pcm(SORVANI::PCM_32, 44100);
    e.blocks = {{352800, 352800, 176400}};
    e.titles = {"up_overlap"};
    static_cast<void>(expectUpload(host.frames(), e));
}

// The program: an upload command to a silent host ends with status 255 after printing the
// time-out; to an acknowledging host with status 0.
TEST(UploadTest, ProgramUploadExitStatus) {
    const std::string file = soxTone("up_prog.wav", "-b 16 -c 2", 0.5);
    for (const bool acknowledge : {true, false}) {
        SCOPED_TRACE(acknowledge ? "acknowledged" : "silent host");
        FakeHost::Options o;
        o.acknowledge = acknowledge;
        FakeHost host(o);
        ASSERT_TRUE(host.start());
        const std::string address = "::1," + std::to_string(host.port()) + "%0";
        const testhelpers::ProgramResult p = testhelpers::runProgram(
            testhelpers::controllerProgram(), {"--command", "upload", address, file});
        EXPECT_EQ(p.status, acknowledge ? 0 : 255) << p.out;
        EXPECT_NE(p.out.find("Type : PCM\nSpeed : 44.1kHz\nBits : 32\nCh : 2\n"), std::string::npos)
            << p.out;
        EXPECT_EQ(p.out.find("Timeout Data ") != std::string::npos, !acknowledge) << p.out;
        // Not a terminal: no progress line.
        EXPECT_EQ(p.out.find('\r'), std::string::npos);
    }
}

// ---- loading and the dry run ----

TEST(TrackStoreTest, DryRunReadsEveryTrackInOrder) {
    const std::string dir = tempPath("ts_dry");
    ASSERT_TRUE(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    ASSERT_TRUE(writeFile(dir + "/a.wav", namedWave("2 Alpha", 50000, 1)));
    ASSERT_TRUE(writeFile(dir + "/b.wav", namedWave("1 Beta", 100, 2)));
    TrackStore tracks;
    ASSERT_TRUE(tracks.load(dir));
    testhelpers::LogCapture log;
    EXPECT_TRUE(tracks.dryRun());
    EXPECT_EQ(log.starting("read track "),
              (std::vector<std::string>{"read track 1", "read track 2"}));
    for (WAV* track : tracks.order()) {
        EXPECT_FALSE(TrackStore::hasMore(*track)) << track->path;
    }
}

TEST(TrackStoreTest, SingleFiles) {
    {
        SCOPED_TRACE("an M4A file opens for its tags only: nothing to upload");
        const std::string file = tempPath("ts_tags.m4a");
        Builder ftyp;
        ftyp.text("M4A ").be32(0);
        Builder m4a;
        m4a.bytes(m4aAtom("ftyp", ftyp.data)).bytes(m4aAtom("moov", {}));
        ASSERT_TRUE(writeFile(file, m4a.data));
        TrackStore tracks;
        EXPECT_TRUE(tracks.load(file));
        EXPECT_TRUE(tracks.empty());
        EXPECT_EQ(tracks.format().id, 0u);
    }
    {
        SCOPED_TRACE("a file of no known kind is refused");
        const std::string file = tempPath("ts_junk.wav");
        ASSERT_TRUE(writeFile(file, Bytes(64, 'j')));
        testhelpers::LogCapture log;
        TrackStore tracks;
        EXPECT_FALSE(tracks.load(file));
        EXPECT_TRUE(log.has("detect:ts_junk.wav"));
        EXPECT_TRUE(log.has("wav read error")) << log.dump();
    }
}

// The program's dry run: status 0 when every file decodes, 255 for a refused file and for a
// directory of mixed formats (whose log line is printed).
TEST(TrackStoreTest, ProgramDryRunExitStatus) {
    const std::string good = soxTone("ts_prog.wav", "-b 24 -c 2", 0.3);
    const std::string junk = tempPath("ts_prog_junk.wav");
    ASSERT_TRUE(writeFile(junk, Bytes(64, 'j')));
    const std::string dir = tempPath("ts_prog_mix");
    ASSERT_TRUE(run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    soxTone("ts_prog_mix/a.wav", "-b 16 -c 2", 0.2);
    soxTone("ts_prog_mix/b.wav", "-b 16 -c 1", 0.2);
    const std::string program = testhelpers::controllerProgram();

    testhelpers::ProgramResult r = testhelpers::runProgram(program, {"--null", good});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("read track 0\n"), std::string::npos) << r.out;

    r = testhelpers::runProgram(program, {"-n", junk});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("wav read error\n"), std::string::npos) << r.out;

    r = testhelpers::runProgram(program, {"-n", dir});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("wav format mismatch\n"), std::string::npos) << r.out;
}

// On a terminal the upload rewrites one progress line: track, seconds sent of the total and
// the rate.
TEST(UploadTest, ProgressLineOnATerminal) {
    const std::string file = soxTone("up_progress.wav", "-b 16 -c 2", 2.5);
    {
        SCOPED_TRACE("the line");
        FakeHost host;
        ASSERT_TRUE(host.start());
        TrackStore tracks;
        ASSERT_TRUE(tracks.load(file));
        HostConnection connection;
        ASSERT_TRUE(connection.connect(host.address()));
        std::ostringstream progress;
        Upload u(connection, tracks, false, &progress);
        ASSERT_TRUE(u.run());
        const std::string out = progress.str();
        size_t at = 0;
        for (const std::string step : {"\rtrack 1/1  1/2 s", "\rtrack 1/1  2/2 s", "\n"}) {
            const size_t found = out.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << " in " << out;
            at = found + step.size();
        }
        EXPECT_NE(out.find(" MB/s\033[K"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("the program on a terminal");
        FakeHost host;
        ASSERT_TRUE(host.start());
        testhelpers::PtyProgram program;
        ASSERT_TRUE(program.start(
            testhelpers::controllerProgram(),
            {"--command", "upload", "::1," + std::to_string(host.port()) + "%0", file}));
        EXPECT_EQ(program.finish(), 0);
        EXPECT_NE(program.output().find("\rtrack 1/1  2/2 s"), std::string::npos)
            << program.output();
    }
}

// The decoder's complaints about a damaged FLAC file never reach the program's standard error.
TEST(TrackStoreTest, ProgramKeepsStandardErrorQuiet) {
    const std::string wav = soxTone("ts_quiet_src.wav", "-b 16 -c 2", 1.0);
    const std::string file = tempPath("ts_quiet.flac");
    ASSERT_TRUE(run("flac -f -s -o '" + file + "' '" + wav + "'"));
    Bytes bytes = readFile(file);
    ASSERT_GT(bytes.size(), 4000u);
    for (size_t k = bytes.size() / 2; k < bytes.size() / 2 + 200; ++k) {
        bytes[k] ^= 0x5A;
    }
    ASSERT_TRUE(writeFile(file, bytes));
    const std::string errors = tempPath("ts_quiet.err");
    const testhelpers::ProgramResult r = testhelpers::runProgram(
        testhelpers::controllerProgram(), {"-n", file}, "", "", 30000, errors);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(errors).empty())
        << std::string(readFile(errors).begin(), readFile(errors).end());
    // The same decoder run in this process does write to standard error.
    testing::internal::CaptureStderr();
    WAV wav2;
    ASSERT_TRUE(wav2.open(file, false));
    readTrack(wav2, 176400);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}
