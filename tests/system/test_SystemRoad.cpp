// The whole road: a file read by the controller, uploaded to a host, played by the host to
// the target over a real link; the audio that reached the target compared with the source
// decoded on its own (sox or flac for PCM, the raw bits for DSD). Controller, hosts and
// target are the built programs, each on a machine (network namespace) of its own.

#include "helpers/FixtureBuilder.h"
#include "system/helpers/AudioMatch.h"
#include "system/helpers/SystemRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

using systemtest::Bytes;
using systemtest::Frames;
using systemtest::Host;
using systemtest::Match;
using systemtest::Road;

namespace {

constexpr size_t PCM_FRAMES_PER_SECOND = 44100; // one uploaded block of 44.1 kHz audio

// 16-bit stereo noise at 44.1 kHz: every second of it different from every other.
std::string makeWave16(const Road& road, const std::string& name, double seconds) {
    const std::string path = road.work(name);
    EXPECT_TRUE(FixtureBuilder::run("sox -n -r 44100 -b 16 -c 2 '" + path + "' synth " +
                                    std::to_string(seconds) + " pinknoise vol 0.6"));
    return path;
}

// The source as the host receives it after widening: sox's own 32-bit decode.
Frames decodeWidened(const std::string& path) {
    return systemtest::pcmFrames(
        systemtest::commandOutput("sox -D '" + path + "' -t raw -e signed-integer -b 32 -L -"), 4);
}

// Uploads, connects the host to the target and waits for the end of the stream; the
// target's summary line.
std::string playThrough(Road& road, const Host& host, const std::string& source) {
    if (!road.upload(host, source)) {
        return "";
    }
    const std::string target = road.findTarget(host, Road::TARGET_NAME);
    if (target.empty() || !road.connect(host, target)) {
        return "";
    }
    return road.summary(1);
}

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class SystemRoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.ok()); }

    Road road;
};

} // namespace

// A single 16-bit file is uploaded widened to 32 bits and arrives as the widened samples.
TEST_F(SystemRoad, SingleWaveFileWidened) {
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = makeWave16(road, "tone16.wav", 3.5);

    const std::string summary = playThrough(road, *host, source);
    ASSERT_FALSE(summary.empty());
    const auto f = targettest::fields(summary);
    EXPECT_EQ(f.at("format"), "pcm32") << summary;
    EXPECT_EQ(f.at("rate"), "44100") << summary;

    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << m.describe() << "\n" << summary << "\n" << road.diagnostics();
}

namespace {

// How an album's tracks are made from sox's 24-bit noise and decoded again for reference, with
// {FILE} standing for the track, {WAV} for its source and {NUMBER} for its track number.
struct AlbumCaseSt {
    const char* name;
    const char* ext;
    const char* encode;
    const char* decode; // to 24-bit little-endian samples on standard output
};

void PrintTo(const AlbumCaseSt& c, std::ostream* out) {
    *out << c.name;
}

std::string filled(std::string command, const std::string& file, const std::string& wav,
                   int number) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{FILE}", file},
                              {"{WAV}", wav},
                              {"{NUMBER}", std::to_string(number)}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) {
            command.replace(at, key.size(), value);
        }
    }
    return command;
}

class SystemRoadAlbum : public SystemRoad, public ::testing::WithParamInterface<AlbumCaseSt> {};

} // namespace

// A directory of 24-bit tracks plays in track-number order, not in name order, with nothing
// between the tracks, each bit for bit as its encoder's own decoder gives it.
TEST_P(SystemRoadAlbum, DirectoryInTrackOrder) {
    const AlbumCaseSt& c = GetParam();
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    struct TrackSt {
        const char* name;
        int number;
        double seconds;
    };
    const TrackSt tracks[] = {{"a", 2, 1.5}, {"b", 3, 1.2}, {"c", 1, 2.0}};
    const std::string dir = road.work("album");
    ASSERT_TRUE(FixtureBuilder::run("mkdir -p '" + dir + "'"));
    for (const TrackSt& t : tracks) {
        const std::string wav = road.work(std::string(t.name) + ".wav");
        ASSERT_TRUE(FixtureBuilder::run("sox -n -r 48000 -b 24 -c 2 '" + wav + "' synth " +
                                        std::to_string(t.seconds) + " pinknoise vol 0.6"));
        const std::string file = "'" + dir + "/" + t.name + "." + c.ext + "'";
        ASSERT_TRUE(FixtureBuilder::run(filled(c.encode, file, "'" + wav + "'", t.number)));
    }
    // Track 1 (c), 2 (a), 3 (b), each decoded by the encoder's own decoder.
    Bytes expected;
    for (const char* name : {"c", "a", "b"}) {
        const std::string file = "'" + dir + "/" + name + "." + c.ext + "'";
        const Bytes raw = systemtest::commandOutput(filled(c.decode, file, "", 0));
        ASSERT_FALSE(raw.empty()) << name;
        expected.insert(expected.end(), raw.begin(), raw.end());
    }

    const std::string summary = playThrough(road, *host, dir);
    ASSERT_FALSE(summary.empty());
    const auto f = targettest::fields(summary);
    EXPECT_EQ(f.at("format"), "pcm24") << summary;
    EXPECT_EQ(f.at("rate"), "48000") << summary;

    const Match m =
        systemtest::matchAudio(systemtest::pcmFrames(expected, 3), Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << m.describe() << "\n" << summary << "\n" << road.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, SystemRoadAlbum,
    ::testing::Values(
        AlbumCaseSt{"Flac", "flac", "flac -s -f --tag=TRACKNUMBER={NUMBER} -o {FILE} {WAV}",
                    "flac -s -d -c --force-raw-format --endian=little --sign=signed {FILE}"},
        AlbumCaseSt{"Alac", "m4a",
                    "ffmpeg -v error -y -i {WAV} -c:a alac -metadata track={NUMBER} {FILE}",
                    "ffmpeg -v error -i {FILE} -f s24le -"}),
    [](const auto& p) { return std::string(p.param.name); });

namespace {

// DSD64 stereo noise: per channel, bytes with the earliest sample in bit 0 (DSF order).
constexpr uint32_t DSD64 = 2822400;
constexpr uint32_t DSF_BLOCK = 4096;

std::vector<Bytes> dsdNoise(uint64_t groups, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> channels(2, Bytes(groups * DSF_BLOCK));
    for (Bytes& c : channels) {
        for (uint8_t& b : c) {
            b = static_cast<uint8_t>(random());
        }
    }
    return channels;
}

Bytes dsfFile(const std::vector<Bytes>& channels) {
    Bytes data;
    const size_t groups = channels[0].size() / DSF_BLOCK;
    for (size_t g = 0; g < groups; ++g) {
        for (const Bytes& c : channels) {
            data.insert(data.end(), c.begin() + static_cast<long>(g * DSF_BLOCK),
                        c.begin() + static_cast<long>((g + 1) * DSF_BLOCK));
        }
    }
    return FixtureBuilder::dsfFile(2, DSD64, 1, channels[0].size() * 8, DSF_BLOCK, data);
}

Bytes dffFile(const std::vector<Bytes>& channels) {
    // One byte per channel in turn, the earliest sample in bit 7.
    Bytes sound;
    for (size_t i = 0; i < channels[0].size(); ++i) {
        for (const Bytes& c : channels) {
            uint8_t r = 0;
            for (int k = 0; k < 8; ++k) {
                r = static_cast<uint8_t>(r | ((c[i] >> k) & 1) << (7 - k));
            }
            sound.push_back(r);
        }
    }
    FixtureBuilder::Builder version;
    version.be32(0x01050000);
    Bytes chunks = FixtureBuilder::dffChunk("FVER", version.data);
    const Bytes prop = FixtureBuilder::dffProp(DSD64, 2);
    chunks.insert(chunks.end(), prop.begin(), prop.end());
    const Bytes dsd = FixtureBuilder::dffChunk("DSD ", sound);
    chunks.insert(chunks.end(), dsd.begin(), dsd.end());
    return FixtureBuilder::dffForm(chunks);
}

struct DsdCaseSt {
    const char* name;
    const char* file;
    const char* targetFormat; // the only DSD word order the target takes
};

void PrintTo(const DsdCaseSt& c, std::ostream* out) {
    *out << c.file << " to " << c.targetFormat;
}

class SystemRoadDsd : public SystemRoad, public ::testing::WithParamInterface<DsdCaseSt> {};

} // namespace

// DSD files are read as MSB-first words; the target takes only LSB-first words (little- or
// big-endian), so the host turns every word around on the fly. DSD in WavPack is made by
// wavpack from the DSF file and must arrive as that file's bits.
TEST_P(SystemRoadDsd, OtherBitOrder) {
    const DsdCaseSt& c = GetParam();
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({"--formats", c.targetFormat}));
    // About two seconds: 172 DSF block groups of 32,768 samples per channel.
    const std::vector<Bytes> noise = dsdNoise(172, 12);
    const std::string source = road.work(c.file);
    const std::string name = c.file;
    Frames expected;
    if (name.ends_with(".dff")) {
        ASSERT_TRUE(FixtureBuilder::writeFile(source, dffFile(noise)));
        expected = systemtest::readDsdiff(source);
    } else {
        const std::string dsf = name.ends_with(".dsf") ? source : road.work("from.dsf");
        ASSERT_TRUE(FixtureBuilder::writeFile(dsf, dsfFile(noise)));
        expected = systemtest::readDsf(dsf);
        if (dsf != source) {
            ASSERT_TRUE(FixtureBuilder::run("wavpack -q -y '" + dsf + "' -o '" + source + "'"));
        }
    }
    ASSERT_EQ(expected.bytes.size(), 2 * noise[0].size());

    const std::string summary = playThrough(road, *host, source);
    ASSERT_FALSE(summary.empty());
    const auto f = targettest::fields(summary);
    EXPECT_EQ(f.at("format"), c.targetFormat) << summary;
    EXPECT_EQ(f.at("rate"), std::to_string(DSD64)) << summary;

    const Match m = systemtest::matchAudio(expected, Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << m.describe() << "\n" << summary << "\n" << road.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Files, SystemRoadDsd,
                         ::testing::Values(DsdCaseSt{"Dsf", "noise.dsf", "dsd-lsb-le"},
                                           DsdCaseSt{"Dsdiff", "noise.dff", "dsd-lsb-be"},
                                           DsdCaseSt{"WavPack", "noise.wv", "dsd-lsb-le"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Key p of the interactive controller pauses (the target gets silence) and plays on: the
// audio arrives whole and in order, split only by the silence of the pause.
TEST_F(SystemRoad, PauseAndPlay) {
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    // 3 lead-in blocks, 8 of audio, 3 after the quit tag: 14 units.
    const std::string source = makeWave16(road, "pause.wav", 8);
    ASSERT_TRUE(road.upload(*host, source));
    testhelpers::PtyProgram keys;
    ASSERT_TRUE(road.connectInteractive(keys, *host));

    // The position is the number of units the sender has not taken yet, less one: 9 while
    // it plays the first audio unit, 3 while it plays the sixth. A pause lets the unit in
    // play finish, so one in that stretch falls inside the audio.
    const long left = road.waitPosition(*host, 9);
    ASSERT_GE(left, 3) << "the audio went by before the pause\n" << road.diagnostics();
    size_t from = keys.output().size();
    keys.type("p");
    ASSERT_TRUE(keys.waitFor("HostStatus : Pause\n", 60000, from)) << keys.output();
    pauseMs(1000);
    from = keys.output().size();
    keys.type("p");
    ASSERT_TRUE(keys.waitFor("HostStatus : Play\n", 60000, from)) << keys.output();

    const std::string summary = road.summary(1);
    ASSERT_FALSE(summary.empty());
    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    EXPECT_TRUE(m.contiguous()) << m.describe();
    EXPECT_EQ(m.segments.size(), 2u) << "one pause splits the audio once: " << m.describe();
}

// Seek +2 skips whole units ahead, seek -3 goes back; every run starts at a unit (one
// second) and the audio ends where the source ends.
TEST_F(SystemRoad, SeekForwardAndBack) {
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    // 3 lead-in blocks, 8 of audio, 3 after the quit tag: 14 units.
    const std::string source = makeWave16(road, "seek.wav", 8);
    ASSERT_TRUE(road.upload(*host, source));
    const std::string target = road.findTarget(*host, Road::TARGET_NAME);
    ASSERT_FALSE(target.empty());
    ASSERT_TRUE(road.connect(*host, target));

    // Ahead while the first audio unit plays (9 units not taken but one)...
    ASSERT_GE(road.waitPosition(*host, 9), 0) << road.diagnostics();
    EXPECT_EQ(road.controller({"--command", "seek", host->address, "+2"}).status, 0);
    // ...and back near the end: without the skip 4 would mean the sixth audio unit; with it,
    // audio after the skip has played.
    ASSERT_GE(road.waitPosition(*host, 4), 0) << road.diagnostics();
    EXPECT_EQ(road.controller({"--command", "seek", host->address, "-3"}).status, 0);

    const std::string summary = road.summary(1);
    ASSERT_FALSE(summary.empty());
    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    ASSERT_EQ(m.foreign, 0u) << m.describe();
    ASSERT_GE(m.segments.size(), 3u) << m.describe();
    EXPECT_EQ(m.segments.front().begin, m.sourceBegin) << m.describe();
    EXPECT_EQ(m.segments.back().end, m.sourceEnd) << m.describe();
    bool ahead = false;
    bool back = false;
    for (size_t i = 1; i < m.segments.size(); ++i) {
        EXPECT_EQ(m.segments[i].begin % PCM_FRAMES_PER_SECOND, 0u) << m.describe();
        ahead = ahead || m.segments[i].begin > m.segments[i - 1].end;
        back = back || m.segments[i].begin < m.segments[i - 1].end;
    }
    EXPECT_TRUE(ahead) << m.describe();
    EXPECT_TRUE(back) << m.describe();
}

// A loop upload plays from the front to the loop tag again and again; key q (Seek=Quit)
// ends it. Every round but the last is the whole source.
TEST_F(SystemRoad, LoopUntilQuit) {
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = makeWave16(road, "loop.wav", 2);
    ASSERT_TRUE(road.upload(*host, source, true));
    testhelpers::PtyProgram keys;
    ASSERT_TRUE(road.connectInteractive(keys, *host));

    // Two rewinds at the loop tag, then quit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (systemtest::countLines(host->process.output(), "Loop:") < 2 &&
           std::chrono::steady_clock::now() < until) {
        pauseMs(100);
    }
    ASSERT_GE(systemtest::countLines(host->process.output(), "Loop:"), 2u) << road.diagnostics();
    keys.type("q");

    const std::string summary = road.summary(1);
    ASSERT_FALSE(summary.empty());
    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    ASSERT_EQ(m.foreign, 0u) << m.describe();
    ASSERT_GE(m.segments.size(), 2u) << m.describe();
    size_t whole = 0;
    for (size_t i = 0; i < m.segments.size(); ++i) {
        const systemtest::Segment& s = m.segments[i];
        EXPECT_EQ(s.begin, m.sourceBegin) << "every round starts at the front: " << m.describe();
        if (i + 1 < m.segments.size()) {
            EXPECT_EQ(s.end, m.sourceEnd) << "only the last round is cut: " << m.describe();
        } else if (s.end != m.sourceEnd) {
            EXPECT_EQ(s.end % PCM_FRAMES_PER_SECOND, 0u) << "cut at a unit: " << m.describe();
        }
        whole += s.end == m.sourceEnd ? 1 : 0;
    }
    EXPECT_GE(whole, 2u) << m.describe();
}

// The recorder "Vedivur" of a second host records the first host's stream into its memory;
// the second host then plays the recording on to the target.
TEST_F(SystemRoad, RecorderRelay) {
    Host* player = road.startHost("Player");
    ASSERT_NE(player, nullptr);
    Host* recorder = road.startHost("Recorder");
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = makeWave16(road, "relay.wav", 3);
    ASSERT_TRUE(road.upload(*player, source));

    const std::string vedivur = road.findTarget(*player, "Recorder");
    ASSERT_FALSE(vedivur.empty());
    ASSERT_NE(vedivur.find(",19644%"), std::string::npos) << vedivur;
    ASSERT_TRUE(road.connect(*player, vedivur));
    ASSERT_TRUE(road.waitStatus(*player, "Disconnect")) << road.diagnostics();
    // The recording is closed by its tag.
    std::string tags;
    for (int i = 0; i < 100 && tags.find("Recorder") == std::string::npos; ++i) {
        tags = road.controller({"--command", "tag", recorder->address}).out;
    }
    ASSERT_NE(tags.find("Recorder"), std::string::npos) << tags << road.diagnostics();

    const std::string target = road.findTarget(*recorder, Road::TARGET_NAME);
    ASSERT_FALSE(target.empty());
    ASSERT_TRUE(road.connect(*recorder, target));
    const std::string summary = road.summary(1);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(targettest::fields(summary).at("format"), "pcm32") << summary;
    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << m.describe() << "\n" << summary << "\n" << road.diagnostics();
}

// 2 % of the stream datagrams that reach the target are dropped on its input: the target
// asks for them again and the audio still arrives bit-perfect. The stream comes to the
// receiver's stream port and, in compact form, to a port that the receiver binds for each
// stream; so every UDP port of the target's link but discovery and control loses packets.
TEST_F(SystemRoad, RandomLossOnTargetInput) {
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));
    const testhelpers::NetNamespace& machine = road.targetMachine();
    const std::string control = std::to_string(road.controlPort());
    ASSERT_TRUE(machine.exec("nft add table inet loss"));
    ASSERT_TRUE(
        machine.exec("nft \"add chain inet loss input { type filter hook input priority 0 ; }\""));
    ASSERT_TRUE(machine.exec("nft \"add rule inet loss input iifname eth0 udp dport != { 19642, " +
                             control + " } numgen random mod 1000 < 20 counter drop\""));
    const std::string source = makeWave16(road, "loss.wav", 4);

    const std::string summary = playThrough(road, *host, source);
    ASSERT_FALSE(summary.empty());
    const Bytes rules = systemtest::commandOutput("ip netns exec " + machine.name() +
                                                  " nft list chain inet loss input");
    const std::string text(rules.begin(), rules.end());
    const size_t at = text.find("counter packets ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GT(std::stoul(text.substr(at + 16)), 0u) << "nothing was dropped: " << text;
    EXPECT_GT(std::stoul(targettest::fields(summary).at("resends")), 0u) << summary;

    const Match m = systemtest::matchAudio(decodeWidened(source), Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << m.describe() << "\n" << summary << "\n" << road.diagnostics();
}
