// VantorelleTarget as a program, in network namespaces of its own (it binds the fixed ports
// 19642, 19646 and 19647), fed by real senders of this system (SORVANI::SSyncBuffer).

#include "Version.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "helpers/LogCapture.h"
#include "helpers/NetNamespace.h"
#include "management/Find.h"
#include "management/MessageID.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/Target.h"
#include "stream/SSyncBuffer.h"
#include "stream/helpers/LossyRelay.h"
#include "target/TargetOptions.h"
#include "target/helpers/TargetProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace targettest;
using NUVEL::Clock;

// The target's control receiver listens here, and every stream and query in these tests is sent to
// [::1] on this port, or through a relay that forwards to it.
constexpr uint16_t CONTROL_PORT = 19646; // receiver number 2

// Short names for the format bits that are combined below. The rate named in each case is the base
// rate times its MULTI factor: R48 with MULTI_2 gives "96000", and R44 with MULTI_8 gives
// "352800".
constexpr SORVANI::FormatID CH2 = SORVANI::CHANNEL_2;
constexpr SORVANI::FormatID R44 = SORVANI::RATE_44100;
constexpr SORVANI::FormatID R48 = SORVANI::RATE_48000;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which later
// size checks and asserts catch.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a little-endian unsigned value from `bytes` bytes starting at `at`, beginning with the
// highest byte and shifting it up. For example, {0x34, 0x12} read with at 0 and bytes 2 gives
// 0x1234. The caller must keep at + bytes within v, because nothing here checks the bounds.
uint64_t le(const std::vector<uint8_t>& v, size_t at, int bytes) {
    uint64_t x = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        x = x << 8 | v[at + static_cast<size_t>(i)];
    }
    return x;
}

// Audio bytes that are never a mute byte (0, 0x69, 0x96), so they stand out from silence.
std::vector<uint8_t> audioBytes(size_t n, uint32_t seed) {
    // Each byte comes from a seeded linear congruential step, so the same seed gives the same
    // audio. Different seeds keep the streams of one test apart.
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte of the state is reduced modulo 0x50 and offset by 0x10, so every byte falls
        // in 0x10..0x5F. That keeps every byte clear of all three mute values, and framedBySilence
        // can find where the audio starts.
        b = static_cast<uint8_t>(0x10 + (seed >> 24) % 0x50);
    }
    return v;
}

// sha256sum's digest of the bytes.
std::string systemDigest(const std::vector<uint8_t>& bytes) {
    // Writes the bytes to a temporary file so the system's sha256sum tool can digest them. The
    // target's own digest is then checked against a tool that shares no code with it.
    const std::string path = ::testing::TempDir() + "vt-target-sha";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::string digest;
    // The output of sha256sum starts with the 64-character hex digest. %64s reads only that first
    // word. If popen fails or nothing is read, the result stays empty, which can never equal a
    // real digest.
    if (FILE* p = ::popen(("sha256sum " + path).c_str(), "r")) {
        char text[65] = {};
        if (std::fscanf(p, "%64s", text) == 1) {
            digest = text;
        }
        ::pclose(p);
    }
    // The temporary file is removed on every path, whether or not a digest was read.
    std::remove(path.c_str());
    return digest;
}

// A scratch directory, removed with its files.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in `name` and creates the directory. On failure the path stays
    // empty, and the rig then passes an empty --out directory.
    TempDir() {
        char name[] = "/tmp/vt-target-XXXXXX";
        path_ = ::mkdtemp(name) != nullptr ? name : "";
    }
    // The error_code overload keeps remove_all from throwing in a destructor. Any error while
    // removing is ignored.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Streams `audio` in units of `unit` bytes, in format f, from a sender of this system to the
// target at [::1]:19646 (through `relay` when given), after 10 ms of silence; false when the
// sender could not connect.
bool stream(const testhelpers::NetNamespace& ns, SORVANI::FormatConfigure f,
            const std::vector<uint8_t>& audio, size_t unit, sinktest::LossyRelay* relay = nullptr) {
    // Runs inside the namespace so the sender sees the target's loopback. The audio is queued in
    // pieces of `unit` bytes before the connection is made: 100 bytes with unit 40 go in as 40, 40
    // and 20. Any failure before the connection returns with `connected` still false. `connected`
    // turns true only when the sender reached state 2 after connectWait.
    bool connected = false;
    ns.run([&] {
        SORVANI::SSyncBuffer sender;
        if (!sender.open(static_cast<SORVANI::SSync::THRED_MODE>(0), Clock::fromMilli(20), 0,
                         "target-test", SORVANI::SSync::SORVANI_TAG, -1, -1, 0)) {
            return;
        }
        NUVEL::IPAddress target;
        target.addr[15] = 1;
        target.set_port(CONTROL_PORT);
        if (relay != nullptr) {
            if (!relay->start(target)) {
                return;
            }
            // With a relay, the sender talks to the relay's control address, and the relay
            // forwards to the real target. Loss and resend requests can then be counted on the
            // way.
            target = relay->control();
        }
        // The arguments to setupBuffer are derived from the format's speed, with one divisor for
        // DSD and another for PCM. Any refused step ends the attempt before anything is sent.
        if (!sender.setSink(target, Clock::fromMilli(100), false) || !sender.setSinkConfigure(f) ||
            !sender.configTransferFix(Clock::fromMilli(10), 0) ||
            !sender.setupBuffer(f.getSpeed() / (f.isDSD() ? 3200 : 100), 1, false, f)) {
            return;
        }
        for (size_t at = 0; at < audio.size(); at += unit) {
            const size_t n = std::min(unit, audio.size() - at);
            if (!sender.addStream(NUVEL::BufferCS_const(audio.data() + at, n))) {
                return;
            }
        }
        if (!sender.connectPrepare() || !sender.connect(false, -1) || !sender.connectWait() ||
            sender.getState() != 2) {
            sender.close();
            return;
        }
        // `connected` is set before play. The call therefore counts as a success even if the drain
        // loop below times out.
        connected = true;
        sender.play();
        // pre_disconnect asks the sender to finish what it has queued. The loop then polls every 5
        // ms until the sender's state returns to 0, or gives up after 60 s, so a stuck stream
        // cannot hang the test forever.
        sender.pre_disconnect(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sender.getState() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sender.close();
    });
    return connected;
}

// A namespace with the target running in it, stopped by SIGTERM at the end (exit 0 expected).
class TargetRig {
public:
    // The members are built in declaration order: namespace, then scratch directory, then process.
    // The destructor body runs first and stops a still-running target with the default signal,
    // expecting exit status 0. Only after that are the process, the directory and the namespace
    // torn down, in reverse order, so the target never outlives its output directory or its
    // namespace.
    explicit TargetRig(const std::string& tag) : ns(tag) {}
    ~TargetRig() {
        if (target.running()) {
            EXPECT_EQ(target.stop(), 0) << target.output();
        }
    }
    bool start(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // Every start writes its files into this rig's scratch directory, and the tests compare
        // the summary's file= path against that directory.
        args.insert(args.end(), {"--out", dir.path()});
        if (!ns.ok() || !target.start(&ns, args, env)) {
            return false;
        }
        // The "ready" line is kept because tests inspect its control=, stream= and responder=
        // parts. An empty line means the target never got ready, and start then returns false.
        ready = target.waitLine("VantorelleTarget ready:");
        EXPECT_NE(ready, "") << target.output();
        return !ready.empty();
    }
    // Summary fields of stream n, waiting for its line.
    std::map<std::string, std::string> summary(unsigned n) {
        // Blocks until the target prints the summary line for stream n. Streams are numbered from
        // 1 in the order they ended, and the line is split into its key=value fields.
        const std::string line = target.waitLine("stream " + std::to_string(n) + ":");
        EXPECT_NE(line, "") << target.output();
        return fields(line);
    }

    testhelpers::NetNamespace ns;
    TempDir dir;
    TargetProcess target;
    std::string ready;
};

// The payload of a WAVE file written by the target (its data chunk).
std::vector<uint8_t> waveData(const std::vector<uint8_t>& file, size_t& headerBytes) {
    // Skips the 12-byte RIFF header, then walks the chunks: a 4-byte id, a 4-byte little-endian
    // size, and the body. For a plain 44-byte header, the 16-byte fmt chunk moves headerBytes 12 →
    // 36, the data chunk's header moves it to 44, and 44 is where headerBytes stays.
    headerBytes = 12;
    while (headerBytes + 8 <= file.size()) {
        const std::string id(file.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                             file.begin() + static_cast<std::ptrdiff_t>(headerBytes) + 4);
        const uint64_t size = le(file, headerBytes + 4, 4);
        headerBytes += 8;
        if (id == "data") {
            // A data size larger than the rest of the file is cut down to the bytes actually
            // present.
            const size_t n = std::min<size_t>(size, file.size() - headerBytes);
            return {file.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                    file.begin() + static_cast<std::ptrdiff_t>(headerBytes + n)};
        }
        // Chunk bodies of odd size carry one pad byte, as RIFF requires. A 17-byte chunk therefore
        // advances 18 bytes. A file with no data chunk ends the loop and gives an empty result.
        headerBytes += size + (size & 1);
    }
    return {};
}

// `got` is `sent` framed only by runs of `mute`.
::testing::AssertionResult framedBySilence(const std::vector<uint8_t>& got,
                                           const std::vector<uint8_t>& sent, uint8_t mute) {
    // The audio starts at the first byte that is not `mute`, because audioBytes never produces a
    // mute byte. For example, got {0, 0, A, B, 0} with sent {A, B} gives lead 2, an exact match,
    // and only silence after it.
    const auto first =
        std::find_if(got.begin(), got.end(), [mute](uint8_t b) { return b != mute; });
    const size_t lead = static_cast<size_t>(first - got.begin());
    // Checking the length first keeps std::equal from reading past the end of `got` when too
    // little arrived.
    if (got.size() < lead + sent.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " bytes received for " << sent.size() << " sent";
    }
    if (!std::equal(sent.begin(), sent.end(), first)) {
        const auto d = std::mismatch(sent.begin(), sent.end(), first);
        return ::testing::AssertionFailure()
               << "differs from what was sent at byte " << (d.first - sent.begin()) << " after "
               << lead << " bytes of silence";
    }
    if (!std::all_of(first + static_cast<std::ptrdiff_t>(sent.size()), got.end(),
                     [mute](uint8_t b) { return b == mute; })) {
        return ::testing::AssertionFailure() << "more than silence after the audio";
    }
    return ::testing::AssertionSuccess();
}

// Every PCM case goes through a single target, so the streams are numbered 1, 2 and 3, and the
// files are named stream-001.wav, stream-002.wav and stream-003.wav.
TEST(TargetProgramTest, PcmStreamsBecomeBitExactWaveFilesWithTheirDigest) {
    struct Case {
        const char* name;
        SORVANI::FormatID format;
        const char* formatName;
        const char* rate;
    };
    const Case cases[] = {
        {"16-bit 44.1 kHz", CH2 | SORVANI::PCM_16 | R44 | SORVANI::MULTI_1, "pcm16", "44100"},
        {"24-bit 96 kHz", CH2 | SORVANI::PCM_24 | R48 | SORVANI::MULTI_2, "pcm24", "96000"},
        {"32-bit 352.8 kHz", CH2 | SORVANI::PCM_32 | R44 | SORVANI::MULTI_8, "pcm32", "352800"},
    };
    TargetRig rig("tpcm");
    // --verbose turns on the per-stream summary lines that rig.summary waits for.
    ASSERT_TRUE(rig.start({"--formats", "pcm", "--verbose"}));
    EXPECT_NE(rig.ready.find(" control=19646 stream=19647 responder=own"), std::string::npos)
        << rig.ready;
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SORVANI::FormatConfigure f{c.format};
        const size_t unit = f.get1secSize() / 100; // 10 ms
        // Forty 10 ms units plus a tail of 7 × 2 × getWid() bytes, so the stream does not end on a
        // whole unit and the last piece sent is short. The seed ++n gives each case different
        // audio.
        const std::vector<uint8_t> sent = audioBytes(unit * 40 + f.getWid() * 2 * 7, ++n);
        ASSERT_TRUE(stream(rig.ns, f, sent, unit)) << rig.target.output();
        auto s = rig.summary(n);
        EXPECT_EQ(s["format"], c.formatName);
        EXPECT_EQ(s["rate"], c.rate);
        EXPECT_EQ(s["channels"], "2");
        char name[32];
        // For n = 1 this gives "/stream-001.wav", the name the summary's file= field must carry.
        std::snprintf(name, sizeof name, "/stream-%03u.wav", n);
        EXPECT_EQ(s["file"], rig.dir.path() + name);
        size_t header = 0;
        const std::vector<uint8_t> data = waveData(readAll(s["file"]), header);
        EXPECT_TRUE(framedBySilence(data, sent, 0)) << rig.target.output();
        // The bytes= field counts the whole data chunk, leading and trailing silence included, so
        // it is compared with data.size() rather than with sent.size().
        EXPECT_EQ(s["bytes"], std::to_string(data.size()));
        EXPECT_EQ(s["sha256"], systemDigest(data));
        // At least one datagram per 10 ms unit is expected, which makes 40 the lower bound.
        EXPECT_GE(std::stoul(s["packets"]), 40u);
        EXPECT_EQ(s.count("resends"), 1u);
        EXPECT_EQ(s.count("max_gap_us"), 1u);
        EXPECT_EQ(s.count("file_error"), 0u);
        // Every field the summary prints must appear in the usage text as " name=", so a new field
        // cannot go out undocumented.
        for (const auto& field : s) {
            EXPECT_NE(VantorelleTarget::usageText().find(" " + field.first + "="),
                      std::string::npos)
                << "--help explains " << field.first;
        }
    }
}

// One stream datagram in 25 lost on the way: the target asks for each again, counts every
// request it sent, and still writes exactly what was sent.
TEST(TargetProgramTest, LostPacketsAreAskedForAgainCountedAndTheFileStaysExact) {
    // A single pcm16 stream of 100 units, 1 s of audio, sent through a relay that drops every 25th
    // stream datagram.
    TargetRig rig("tloss");
    ASSERT_TRUE(rig.start({"--formats", "pcm16", "--verbose"}));
    sinktest::LossyRelay relay;
    relay.dropEvery = 25;
    const SORVANI::FormatConfigure f{CH2 | SORVANI::PCM_16 | R44 | SORVANI::MULTI_1};
    const size_t unit = f.get1secSize() / 100;
    const std::vector<uint8_t> sent = audioBytes(unit * 100, 11);
    ASSERT_TRUE(stream(rig.ns, f, sent, unit, &relay)) << rig.target.output();
    auto s = rig.summary(1);
    // The relay is stopped only after the summary has arrived, so any late resend request the
    // target sent still gets counted.
    relay.stop();
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(relay.resendRequests(), 0u);
    // The relay sees each resend request on its way to the sender, so its count must match the
    // target's resends= exactly.
    EXPECT_EQ(s["resends"], std::to_string(relay.resendRequests()))
        << "every request that left the target is counted";
    size_t header = 0;
    const std::vector<uint8_t> data = waveData(readAll(s["file"]), header);
    EXPECT_TRUE(framedBySilence(data, sent, 0)) << rig.target.output();
    EXPECT_EQ(s["sha256"], systemDigest(data));
}

// Asks the receiver at [::1]:port of the namespace; the answer, invalid when none came.
SORVANI::Receive ask(const testhelpers::NetNamespace& ns, uint16_t port, const SORVANI::Send& q) {
    // Binds an ephemeral port on [::1] and sends the query up to 20 times, waiting 200 ms for an
    // answer after each send, which is at most about 4 s in all. The first answer that parses as
    // valid ends the loop. If none comes, the default Receive is returned and it tests false.
    SORVANI::Receive answer;
    ns.run([&] {
        NUVEL::Socket s;
        NUVEL::IPAddress local;
        local.addr[15] = 1;
        if (!s.open(NUVEL::Socket::UDPV6ONLY) || !s.bindV6(local, 0)) {
            return;
        }
        NUVEL::IPAddress to = local;
        to.set_port(port);
        NUVEL::IPAddress from;
        for (int i = 0; i < 20; ++i) {
            if (s.sendToV6(q, to, false) &&
                s.wait(Clock::fromMilli(200)) == NUVEL::Socket::WaitReady &&
                s.receiveFromV6(answer.getBuffer(), from) && answer) {
                return;
            }
        }
    });
    return answer;
}

// Each case starts a fresh target. The first uses the defaults, which answer 1000, that is 100 ms,
// and a data size of 1500. The second passes --latency 250 and --mtu 9000, and the answers become
// 2500 and 9000.
TEST(TargetProgramTest, AnswersLatencyAndDataSizeFromItsOptions) {
    struct Case {
        std::vector<std::string> args;
        uint16_t latency; // 100-us units
        uint16_t mtu;
    };
    const Case cases[] = {{{}, 1000, 1500}, {{"--latency", "250", "--mtu", "9000"}, 2500, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latency);
        TargetRig rig("tlat");
        ASSERT_TRUE(rig.start(c.args));
        // Asking for 0 and for 300 must both return the configured latency: the requested value in
        // the query never changes the answer.
        for (uint16_t wanted : {0, 300}) {
            const SORVANI::Receive lat =
                ask(rig.ns, CONTROL_PORT,
                    SORVANI::Send(SORVANI::LATENCY_REQ, SORVANI::StatusID(0), wanted, 0, 0, 0));
            ASSERT_TRUE(lat);
            EXPECT_EQ(lat.getMessage(), SORVANI::LATENCY_ANS);
            EXPECT_EQ(lat.getOption0(), c.latency) << "the buffer it keeps, whatever is wanted";
        }
        const SORVANI::Receive size =
            ask(rig.ns, CONTROL_PORT, SORVANI::Send(SORVANI::DATASIZE_REQ, SORVANI::StatusID(0)));
        ASSERT_TRUE(size);
        EXPECT_EQ(size.getMessage(), SORVANI::DATASIZE_ANS);
        EXPECT_EQ(size.getOption0(), c.mtu);
        EXPECT_EQ(size.getOption1(), 0xFFFF) << "no limit per cycle";
    }
}

// The DSD words of a DSF source (earliest bit in bit 0 of each byte, bytes in time order) are
// the LSB-first little-endian words: the sender converts them to whichever order the target
// takes, and the target's DSF file must hold the source's bytes again.
TEST(TargetProgramTest, DsdInEveryWordOrderBecomesTheSourcesDsfBytes) {
    // Each case offers the target one DSD word order. The sender always starts from
    // DSD1_LSB_LITTLE_32 source bytes.
    struct Case {
        const char* name;
        const char* offer;
        SORVANI::FormatID rate;
        const char* rateText;
        bool wireIsSource; // the target takes the source's word order: no conversion on the way
    };
    const Case cases[] = {
        {"LSB little, DSD64", "dsd-lsb-le", R44 | SORVANI::MULTI_64, "2822400", true},
        {"LSB big, DSD128", "dsd-lsb-be", R48 | SORVANI::MULTI_128, "6144000", false},
        {"MSB little, DSD64", "dsd-msb-le", R44 | SORVANI::MULTI_64, "2822400", false},
        {"MSB big, DSD256", "dsd-msb-be", R44 | SORVANI::MULTI_256, "11289600", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetRig rig("tdsd");
        ASSERT_TRUE(rig.start({"--formats", c.offer, "--verbose"}));
        const SORVANI::FormatConfigure f{CH2 | SORVANI::DSD1_LSB_LITTLE_32 | c.rate};
        const size_t unit = f.get1secSize() / 100;
        // Thirty 10 ms units of DSD audio. The bytes never include the DSF silence value 0x69, so
        // framedBySilence can find where the audio starts in the file.
        const std::vector<uint8_t> sent = audioBytes(unit * 30, 9);
        ASSERT_TRUE(stream(rig.ns, f, sent, unit)) << rig.target.output();
        auto s = rig.summary(1);
        EXPECT_EQ(s["format"], c.offer);
        EXPECT_EQ(s["rate"], c.rateText);
        const std::vector<uint8_t> dsf = readAll(s["file"]);
        // The file must reach past the 92 bytes of headers that come before the sample data.
        ASSERT_GT(dsf.size(), 92u);
        // The code reads the sampling rate at offset 56, the total bits per channel at offset 64
        // (divided by 8 to get bytes per channel), and the block size per channel at offset 72.
        EXPECT_EQ(le(dsf, 56, 4), std::stoul(c.rateText));
        const uint64_t perChannel = le(dsf, 64, 8) / 8;
        EXPECT_EQ(std::to_string(perChannel * 2), s["bytes"]);
        const uint32_t block = static_cast<uint32_t>(le(dsf, 72, 4));
        ASSERT_EQ(block, 4096u);
        // Each channel of the source: its 4-byte groups, in order.
        std::vector<uint8_t> sentCh[2];
        // The source is interleaved in 4-byte words, channel 0 first. Bytes 0–3 go to channel 0,
        // bytes 4–7 to channel 1, bytes 8–11 to channel 0, and so on.
        for (size_t at = 0; at < sent.size(); at += 4) {
            sentCh[(at / 4) % 2].insert(sentCh[(at / 4) % 2].end(), sent.begin() + at,
                                        sent.begin() + at + 4);
        }
        std::vector<uint8_t> got[2];
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            for (uint64_t at = 0; at < perChannel; at += block) {
                // The file holds 4096-byte blocks that alternate between channels, starting at 92.
                // Block k of channel ch starts at 92 + (2k + ch) × 4096, so channel 1's second
                // block starts at 92 + 3 × 4096 = 12380. The last block is read only up to
                // perChannel bytes.
                const size_t from = 92 + (at / block * 2 + ch) * block;
                got[ch].insert(got[ch].end(), dsf.begin() + from,
                               dsf.begin() + from + std::min<uint64_t>(block, perChannel - at));
            }
            EXPECT_TRUE(framedBySilence(got[ch], sentCh[ch], 0x69)) << rig.target.output();
        }
        if (c.wireIsSource) {
            // The digest covers the payload as it arrived: the channels' 4-byte words
            // interleaved again, not the file's blocks of one channel each.
            std::vector<uint8_t> payload;
            // The two channels are interleaved again in 4-byte words, as long as both still have a
            // full word. The result should be the datagram payload that was digested.
            for (size_t at = 0; at + 4 <= got[0].size() && at + 4 <= got[1].size(); at += 4) {
                for (const std::vector<uint8_t>& g : got) {
                    payload.insert(payload.end(), g.begin() + at, g.begin() + at + 4);
                }
            }
            EXPECT_EQ(std::to_string(payload.size()), s["bytes"]);
            EXPECT_EQ(s["sha256"], systemDigest(payload));
            // The file body is laid out in per-channel blocks, so its digest must differ from the
            // digest of the stream. This shows the digest was not taken from the file.
            EXPECT_NE(s["sha256"], systemDigest(std::vector<uint8_t>(dsf.begin() + 92, dsf.end())));
        }
    }
}

// A fast clock drains the buffer that the feedback reports, a slow one lets it grow: the
// reported level differs in that direction (no figure of speed is asserted).
TEST(TargetProgramTest, PpmClockMovesTheReportedLevelItsWay) {
    // 300 units make 3 s of audio, long enough for a clock that is off by ±10 % to move the buffer
    // level.
    const SORVANI::FormatConfigure f{CH2 | SORVANI::PCM_16 | R44 | SORVANI::MULTI_1};
    const size_t unit = f.get1secSize() / 100;
    const std::vector<uint8_t> sent = audioBytes(unit * 300, 5);
    std::map<std::string, std::string> fast;
    std::map<std::string, std::string> slow;
    // Each run gets its own rig, and its single stream's summary lands in `fast` or `slow`
    // depending on the sign of ppm.
    for (int32_t ppm : {100000, -100000}) {
        TargetRig rig("tppm");
        ASSERT_TRUE(rig.start({"--ppm", std::to_string(ppm)}));
        ASSERT_TRUE(stream(rig.ns, f, sent, unit)) << rig.target.output();
        (ppm > 0 ? fast : slow) = rig.summary(1);
    }
    // The levels and underruns are recorded in the test's report for reading only. The only thing
    // checked is the order of the two medians.
    RecordProperty("fast_summary_level", fast["level_median"] + "/" + fast["level_avg"] + "/" +
                                             fast["level_min"] + "/" + fast["level_max"] +
                                             " underruns " + fast["underruns"]);
    RecordProperty("slow_summary_level", slow["level_median"] + "/" + slow["level_avg"] + "/" +
                                             slow["level_min"] + "/" + slow["level_max"] +
                                             " underruns " + slow["underruns"]);
    EXPECT_EQ(fast["ppm"], "100000");
    EXPECT_EQ(slow["ppm"], "-100000");
    // With no --latency given, the summary's target= field is the default 1000, matching the
    // default latency answer.
    EXPECT_EQ(fast["target"], "1000");
    EXPECT_LT(std::stoul(fast["level_median"]), std::stoul(slow["level_median"]))
        << "fast: level_median " << fast["level_median"] << ", slow: " << slow["level_median"];
}

// --stamps: one line per datagram the summary counts and per level the sender was told,
// in time order, each stream between its own heading and end lines.
TEST(TargetProgramTest, StampsRecordEveryDatagramAndEveryReportedLevel) {
    // This block runs one stamped target with two streams. The rig ends, and its target is
    // stopped, before the stamps file is removed.
    const std::string path = ::testing::TempDir() + "vt-stamps";
    const SORVANI::FormatConfigure f{CH2 | SORVANI::PCM_16 | R44 | SORVANI::MULTI_1};
    const size_t unit = f.get1secSize() / 100;
    {
        TargetRig rig("tstamp");
        // --latency 50 shows up in each heading line as target=500. The heading also gives 176400
        // bytes per second, which is 44100 frames × 2 channels × 2 bytes.
        ASSERT_TRUE(rig.start({"--stamps", path, "--latency", "50"}));
        for (uint32_t n = 1; n <= 2; ++n) {
            ASSERT_TRUE(stream(rig.ns, f, audioBytes(unit * 60, n), unit)) << rig.target.output();
        }
        // Both summaries first: a stream's lines are in the file once its summary is out.
        std::map<std::string, std::string> summaries[2] = {rig.summary(1), rig.summary(2)};
        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.rfind("# VantorelleTarget stamps:", 0), 0u) << line;
        for (unsigned n = 1; n <= 2; ++n) {
            SCOPED_TRACE(n);
            auto& s = summaries[n - 1];
            ASSERT_TRUE(std::getline(in, line));
            EXPECT_EQ(line, "stream " + std::to_string(n) +
                                " format=pcm16 rate=44100 bytes_per_second=176400 target=500");
            uint64_t datagrams = 0;
            uint64_t bytes = 0;
            uint64_t levels = 0;
            uint64_t last = 0;
            // Reads one record per line until the stream's "end" line. A "d" line carries a
            // datagram's size, and an "l" line carries a level reported to the sender. The time
            // stamps must never go back.
            while (std::getline(in, line) && line.rfind("end ", 0) != 0) {
                char kind = 0;
                uint64_t ns = 0;
                uint64_t value = 0;
                ASSERT_EQ(std::sscanf(line.c_str(), "%c %lu %lu", &kind, &ns, &value), 3) << line;
                EXPECT_GE(ns, last) << "out of time order: " << line;
                last = ns;
                if (kind == 'd') {
                    ++datagrams;
                    bytes += value;
                } else {
                    ASSERT_EQ(kind, 'l') << line;
                    ++levels;
                    EXPECT_LE(value, 0xFFFFu);
                }
            }
            EXPECT_EQ(line, "end " + std::to_string(n));
            // The sum of the d lines must equal the summary's packets= and bytes= fields, so the
            // stamps cover exactly the datagrams the summary counted.
            EXPECT_EQ(std::to_string(datagrams), s["packets"]);
            EXPECT_EQ(std::to_string(bytes), s["bytes"]);
            EXPECT_GT(levels, 0u) << "the sender asked for feedback";
        }
    }
    std::remove(path.c_str());

    testhelpers::NetNamespace ns("tstbad");
    ASSERT_TRUE(ns.ok());
    TargetProcess bad;
    // A stamps path whose directory does not exist makes the program end at start-up with status 1
    // and a message naming the path.
    ASSERT_TRUE(bad.start(&ns, {"--stamps", "/nonexistent-vt-dir/stamps"}));
    EXPECT_EQ(bad.waitExit(), 1) << bad.output();
    EXPECT_NE(bad.output().find(
                  "VantorelleTarget: cannot create the stamps file /nonexistent-vt-dir/stamps"),
              std::string::npos)
        << bad.output();
}

// An ALSA configuration of the test's own: the file plugin over null, so the bytes that
// reached ALSA land in a file (one per rate: PCM at 48 kHz, DSD64 as 88200 32-bit frames).
TEST(TargetProgramTest, AlsaReceivesPcmAndMsbDsdAsSentAndRefusesLsbDsd) {
    // The configuration defines a "vtcapture" device that writes raw bytes to alsa-%r.raw, with
    // the rate in the name, and sends the playback to null. ALSA_CONFIG_PATH points the target at
    // this file alone.
    TempDir alsaDir;
    const std::string conf = alsaDir.path() + "/asound.conf";
    std::ofstream(conf) << "pcm.vtcapture {\n  type file\n  slave.pcm { type null }\n  file \""
                        << alsaDir.path() << "/alsa-%r.raw\"\n  format \"raw\"\n}\n";
    TargetRig rig("talsa");
    ASSERT_TRUE(rig.start({"--alsa", "vtcapture", "--formats", "pcm24,dsd-msb-le,dsd-lsb-be"},
                          {"ALSA_CONFIG_PATH=" + conf}));
    struct Case {
        const char* name;
        SORVANI::FormatID format;
        const char* capture;
        uint8_t mute;
    };
    const Case cases[] = {
        {"24-bit PCM", CH2 | SORVANI::PCM_24 | R48 | SORVANI::MULTI_1, "/alsa-48000.raw", 0},
        {"MSB-first DSD64 as native words",
         CH2 | SORVANI::DSD1_MSB_LITTLE_32 | R44 | SORVANI::MULTI_64, "/alsa-88200.raw", 0x96},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SORVANI::FormatConfigure f{c.format};
        const size_t unit = f.get1secSize() / 100;
        const std::vector<uint8_t> sent = audioBytes(unit * 50, 3);
        ASSERT_TRUE(stream(rig.ns, f, sent, unit)) << rig.target.output();
        auto s = rig.summary(++n);
        const std::vector<uint8_t> captured = readAll(alsaDir.path() + c.capture);
        EXPECT_TRUE(framedBySilence(captured, sent, c.mute)) << "ALSA got the bytes as sent";
        // alsa_bytes must equal both the stream's bytes= and the capture file's size, with nothing
        // dropped. Every byte received must reach ALSA.
        EXPECT_EQ(s["alsa_bytes"], s["bytes"]);
        EXPECT_EQ(s["alsa_bytes"], std::to_string(captured.size()));
        EXPECT_EQ(s["alsa_dropped"], "0");
    }
    // An LSB-first source goes out as LSB-first big-endian words, which ALSA has no format for.
    const SORVANI::FormatConfigure lsb{CH2 | SORVANI::DSD1_LSB_LITTLE_32 | R44 | SORVANI::MULTI_64};
    // The target only offers dsd-lsb-be for LSB-first DSD, and ALSA has no format for it. The
    // stream is refused, so stream() returns false, and the target logs why.
    EXPECT_FALSE(
        stream(rig.ns, lsb, audioBytes(lsb.get1secSize() / 10, 4), lsb.get1secSize() / 100))
        << "the sender is refused";
    EXPECT_NE(rig.target.waitLine("VantorelleTarget: stream refused: ALSA takes DSD only"), "")
        << rig.target.output();
}

TEST(TargetProgramTest, BadOptionsEndWithStatusTwoHelpAndVersionWithZero) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    // The output check is a prefix match. rfind(text, 0) == 0 only when the output starts with the
    // expected text. --help and --version end with status 0, and every bad option ends with status
    // 2.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: VantorelleTarget [options]"},
        {{"--version"}, 0, std::string("VantorelleTarget ") + VANTORELLE_VERSION + "\n"},
        {{"--ppm", "x"}, 2, "VantorelleTarget: --ppm: a whole number"},
        {{"--formats", "mp3"}, 2, "VantorelleTarget: --formats: unknown format \"mp3\""},
        {{"--frobnicate"}, 2, "VantorelleTarget: unknown option \"--frobnicate\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TargetProcess p;
        // The options are rejected before any network work, so no namespace is needed.
        ASSERT_TRUE(p.start(nullptr, c.args));
        EXPECT_EQ(p.waitExit(), c.status);
        EXPECT_EQ(p.output().rfind(c.output, 0), 0u) << p.output();
    }
}

// Without the right to real-time scheduling the receiver's stream thread cannot run: the
// program says so and ends instead of starting the receiver over and over.
TEST(TargetProgramTest, WithoutRealTimePriorityItEndsWithAClearMessage) {
    testhelpers::NetNamespace ns("tnort");
    ASSERT_TRUE(ns.ok());
    TargetProcess p;
    // setpriv removes the sys_nice capability from the bounding set before the target starts. The
    // target can then never gain real-time scheduling, and the test checks that it exits with
    // status 1 rather than looping.
    ASSERT_TRUE(p.start(&ns, {}, {}, {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--"}));
    EXPECT_EQ(p.waitExit(), 1) << p.output();
    EXPECT_NE(p.output().find("VantorelleTarget: the receiver stopped at once"), std::string::npos)
        << p.output();
}

// PORT_REQ for kind-1 registrations at the responder on [::1]:19642 until the option0 bit
// map shows `number` (a receiver registers at once, then every 3 s).
bool registeredAt(const testhelpers::NetNamespace& ns, uint16_t number) {
    // Up to 50 tries, 100 ms apart, each of which can wait about 4 s inside ask. The answer's data
    // is a bit map of at least 1024 bytes, and receiver 2 is bit 2 of byte 0, mask 0x04.
    for (int i = 0; i < 50; ++i) {
        const SORVANI::Receive answer =
            ask(ns, 19642, SORVANI::Send(SORVANI::PORT_REQ, SORVANI::StatusID(0), 0, 0, 1, 0));
        if (answer && answer.getMessage() == SORVANI::PORT_ANS && answer.size_data() >= 1024 &&
            (answer.get_data()[number / 8] >> (number % 8) & 1) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(TargetProgramTest, RunsItsOwnResponderOrRegistersWithTheOneThatRuns) {
    {
        TargetRig rig("town");
        ASSERT_TRUE(rig.start({}));
        EXPECT_NE(rig.ready.find("responder=own"), std::string::npos) << rig.ready;
        EXPECT_TRUE(registeredAt(rig.ns, 2)) << "discoverable through its own responder";
        // After this stop the target is no longer running, so the rig's destructor does not stop
        // it a second time.
        EXPECT_EQ(rig.target.stop(SIGINT), 0) << "SIGINT ends it as cleanly as SIGTERM";
    }
    TargetRig rig("tshared");
    ASSERT_TRUE(rig.ns.ok());
    // Another responder, named "other", is opened in the namespace before the target starts. The
    // target then finds a responder already running and registers with it instead of running its
    // own.
    SORVANI::Target::Setting setting;
    setting.name = "other";
    setting.loopbackDiscovery = true;
    SORVANI::Target responder(setting);
    bool opened = false;
    rig.ns.run([&] { opened = responder.open(-1, false); });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(rig.start({"--name", "Shared"}));
    EXPECT_NE(rig.ready.find("responder=shared"), std::string::npos) << rig.ready;
    EXPECT_TRUE(registeredAt(rig.ns, 2)) << "registered with the responder that runs";
    EXPECT_EQ(rig.target.stop(), 0);
    // The outside responder is closed only after the target has stopped, so the registration stays
    // valid for the whole run.
    static_cast<void>(responder.close());
}

// What a host does for Request=TargetList, from a namespace across a link: its responder is
// found by multicast and lists receiver 2 with the target's name and control port.
TEST(TargetProgramTest, AFinderAcrossALinkFindsTheTargetAndItsReceiver) {
    testhelpers::NetNamespace finder("tfind");
    TargetRig rig("tfound");
    ASSERT_TRUE(finder.ok());
    // The two namespaces are joined by a link with link-local addresses, so discovery has to go by
    // multicast across the link and not over loopback.
    ASSERT_TRUE(finder.linkTo(rig.ns, "fa0", "tb0", "fe80::a", "fe80::1"));
    ASSERT_TRUE(rig.start({"--name", "Den"}));
    bool found = false;
    ASSERT_TRUE(finder.run([&] {
        SORVANI::Find::Setting cs;
        cs.wantedID = 0;
        cs.name = "target-test";
        SORVANI::Find find(cs);
        ASSERT_TRUE(find.open());
        // The responder joins the link's group on its first pass, within seconds.
        for (int i = 0; i < 100 && !found; ++i) {
            std::map<NUVEL::IPAddress, SORVANI::Find::FindTargetSt> targets;
            std::map<NUVEL::IPAddress, SORVANI::Find::TargetConnectInfo> receivers;
            if (find.findTarget(targets) && targets.size() == 1 &&
                find.findTarget(
                    targets, receivers,
                    SORVANI::Find::MODE(SORVANI::Find::MODE_KIND1 | SORVANI::Find::MODE_NUMBER0))) {
                for (const auto& [address, r] : receivers) {
                    found = found || (r.number == 2 && r.name == "Den" && r.targetName == "Den" &&
                                      address.get_port() == CONTROL_PORT);
                }
            }
            if (!found) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }));
    EXPECT_TRUE(found) << rig.target.output();
}

// A 10 s stream runs in its own thread while the target is stopped partway through it.
TEST(TargetProgramTest, SigtermDuringAStreamEndsCleanlyWithItsSummary) {
    TargetRig rig("tterm");
    ASSERT_TRUE(rig.start({"--log", "6", "--verbose"}));
    const SORVANI::FormatConfigure f{CH2 | SORVANI::PCM_16 | R44 | SORVANI::MULTI_1};
    const size_t unit = f.get1secSize() / 100;
    std::thread sender(
        [&] { static_cast<void>(stream(rig.ns, f, audioBytes(unit * 1000, 8), unit)); });
    // Polls every 10 ms for up to 30 s until the target logs the stream's start. Then it waits
    // another 300 ms so that some audio bytes have arrived before SIGTERM.
    for (int i = 0;
         i < 3000 && rig.target.output().find("Stream from target-test") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.target.stop(SIGTERM), 0) << rig.target.output();
    // The sender notices the target has gone and ends, at the latest after the 60 s drain limit in
    // stream().
    sender.join();
    const auto s = fields(rig.target.waitLine("stream 1:"));
    EXPECT_EQ(s.count("sha256"), 1u) << rig.target.output();
    EXPECT_NE(rig.target.output().find("ended=\"program ended\""), std::string::npos)
        << rig.target.output();
    // bytes= is read only if present, with "0" as the default, so a missing field fails the check
    // instead of throwing from std::map::at.
    EXPECT_GT(std::stoul(s.count("bytes") != 0 ? s.at("bytes") : "0"), 0u);
}

} // namespace
