// The clients people use against the remote's MPD listener, from outside the process: Debian's
// mpc, python-mpd, ncmpcpp in tmux and raw sockets (tests/remote/mpd_clients.py), with a real
// host and VantorelleTarget on machines of their own and the remote on a third, and Debian's
// mpd beside it on the same music for the answers both give. The album that mpc plays reaches
// the target bit for bit.
#include "remote/helpers/FlacAlbum.h"
#include "remote/helpers/RemoteRun.h"
#include "system/helpers/AudioMatch.h"
#include "system/helpers/SystemRig.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using systemtest::Bytes;

constexpr const char* ARTIST = "Player";
constexpr const char* ALBUM = "Browser Album";
constexpr const char* FIRST = "Opening";
constexpr const char* SECOND = "Closing";

std::string script() {
    return std::string(VANTORELLE_SOURCE_DIR) + "/tests/remote/mpd_clients.py";
}

std::string picture(const fs::path& path) {
    EXPECT_TRUE(FixtureBuilder::run("python3 '" + std::string(VANTORELLE_SOURCE_DIR) +
                                    "/tests/remote/make_picture.py' '" + path.string() + "'"));
    return path.string();
}

// Runs one step of the client script in the remote's machine; its output on failure.
testhelpers::ProgramResult step(const std::string& machine, const std::vector<std::string>& args) {
    std::vector<std::string> all = {script()};
    all.insert(all.end(), args.begin(), args.end());
    return testhelpers::runProgram("/usr/bin/python3", all, "", machine, 240000);
}

bool clientsInstalled() {
    for (const char* p : {"/usr/bin/mpc", "/usr/bin/mpd", "/usr/bin/ncmpcpp", "/usr/bin/tmux"}) {
        if (!fs::exists(p)) {
            return false;
        }
    }
    return fs::exists("/usr/lib/python3/dist-packages/mpd");
}

TEST(MpdClientsTest, RealClientsDriveTheRemoteAndAnswerAsMpdDoes) {
    if (!clientsInstalled()) {
        GTEST_SKIP() << "mpc, mpd, ncmpcpp, tmux or python3-mpd are not installed "
                        "(scripts/setup.sh)";
    }
    systemtest::Road road;
    ASSERT_TRUE(road.ok());
    ASSERT_NE(road.startHost("MpdHost"), nullptr);
    ASSERT_TRUE(road.startTarget({}));

    // An album of two 24-bit 48 kHz tracks numbered against the order of their names, with a
    // cover file; a second album whose one track carries an embedded picture. MPD lists a
    // file's tags in the file's order, the remote in one order: the files are tagged in it.
    const fs::path music = road.work("music");
    const fs::path album = music / ARTIST / ALBUM;
    const fs::path painted = music / "Painter" / "Picture Album";
    fs::create_directories(painted);
    const Bytes expected = remotetest::flacAlbum(road.work(""), album, ARTIST, ALBUM,
                                                 {{"b.flac", 1, FIRST}, {"a.flac", 2, SECOND}}, 4);
    ASSERT_FALSE(expected.empty());
    const std::string cover = picture(album / "cover.jpg");
    const std::string embedded = picture(road.work("embedded.png"));
    const std::string portrait = road.work("portrait.wav");
    ASSERT_TRUE(
        FixtureBuilder::run("sox -n -r 44100 -b 16 -c 2 '" + portrait + "' synth 2 sine 300"));
    ASSERT_TRUE(FixtureBuilder::run(
        "flac -s -f --tag=ARTIST=Painter '--tag=ALBUM=Picture Album' --tag=TITLE=Portrait "
        "--tag=TRACKNUMBER=1 --picture='" +
        embedded + "' -o '" + (painted / "p.flac").string() + "' '" + portrait + "'"));

    // The remote, with its allocator's quarantine small so that its memory shows what it holds.
    targettest::TargetProcess remote;
    const uint16_t http = remotetest::startRemote(
        remote, &road.controllerMachine(),
        {"--music", music.string(), "--state", road.work("state"), "--www",
         remotetest::pageFolder(), "--listen", "[::]:0", "--mpd", "[::]:0", "--verbose"},
        {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=1:abort_on_error=1"});
    ASSERT_NE(http, 0) << remote.output();
    const uint16_t port = remotetest::mpdPort(remote);
    ASSERT_NE(port, 0) << remote.output();

    // Debian's mpd on the same music, with a null output.
    const std::string config = road.work("mpd.conf");
    {
        std::ofstream out(config);
        out << "music_directory \"" << music.string() << "\"\n"
            << "db_file \"" << road.work("mpd.db") << "\"\n"
            << "log_file \"" << road.work("mpd.log") << "\"\n"
            << "bind_to_address \"::1\"\nport \"16600\"\n"
            << "audio_output {\n  type \"null\"\n  name \"null\"\n}\n";
    }
    targettest::TargetProcess mpd;
    ASSERT_TRUE(mpd.start(&road.controllerMachine(), {"--no-daemon", "--stderr", config}, {},
                          {"/bin/sh", "-c", "exec /usr/bin/mpd \"$@\" #"}));

    const std::string machine = road.controllerMachine().name();
    const std::vector<std::string> album_ = {"--album",       std::string(ARTIST) + "/" + ALBUM,
                                             "--album-title", ALBUM,
                                             "--artist",      ARTIST,
                                             "--first",       FIRST,
                                             "--second",      SECOND};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), album_.begin(), album_.end());
        return args;
    };
    struct StepSt {
        const char* name;
        std::vector<std::string> args;
    };
    const StepSt steps[] = {
        {"play",
         with({"play", "--port", std::to_string(port), "--target", systemtest::Road::TARGET_NAME})},
        {"python",
         with({"python", "--port", std::to_string(port), "--http", std::to_string(http), "--cover",
               cover, "--cover-song", std::string(ARTIST) + "/" + ALBUM + "/b.flac", "--picture",
               embedded, "--picture-song", "Painter/Picture Album/p.flac"})},
        {"differential",
         with({"differential", "--port", std::to_string(port), "--mpd-port", "16600"})},
        {"ncmpcpp", with({"ncmpcpp", "--port", std::to_string(port)})},
        {"malformed",
         {"malformed", "--port", std::to_string(port), "--pid", std::to_string(remote.pid())}},
    };
    for (const StepSt& s : steps) {
        SCOPED_TRACE(s.name);
        const testhelpers::ProgramResult r = step(machine, s.args);
        EXPECT_EQ(r.status, 0) << r.out << "\n--- remote ---\n"
                               << remote.output() << road.diagnostics();
        if (r.status != 0) {
            break;
        }
        if (std::string(s.name) == "play") {
            // The first stream is the album whole; the second, cut by next, seek and pause,
            // holds nothing but album audio and silence.
            static_cast<void>(remotetest::expectWholeThenCut(road, expected));
        }
    }
    EXPECT_EQ(remote.stop(), 0) << remote.output();
    mpd.stop();
}

// With a password file, an MPD client may do nothing but log in before the password.
TEST(MpdClientsTest, PasswordGuardsEveryCommand) {
    if (!fs::exists("/usr/lib/python3/dist-packages/mpd")) {
        GTEST_SKIP() << "python3-mpd is not installed (scripts/setup.sh)";
    }
    const fs::path dir = fs::path(::testing::TempDir()) / "mpd-password";
    fs::create_directories(dir / "music");
    {
        std::ofstream out(dir / "password");
        out << "open sesame\n";
    }
    targettest::TargetProcess remote;
    const uint16_t http = remotetest::startRemote(
        remote, nullptr,
        {"--music", (dir / "music").string(), "--state", (dir / "state").string(), "--www",
         remotetest::pageFolder(), "--listen", "[::1]:0", "--mpd", "[::1]:0", "--password-file",
         (dir / "password").string(), "--verbose"});
    ASSERT_NE(http, 0) << remote.output();
    const uint16_t port = remotetest::mpdPort(remote);
    ASSERT_NE(port, 0) << remote.output();
    const testhelpers::ProgramResult r =
        step("", {"password", "--port", std::to_string(port), "--password", "open sesame"});
    EXPECT_EQ(r.status, 0) << r.out << "\n--- remote ---\n" << remote.output();
    EXPECT_EQ(remote.stop(), 0) << remote.output();
    EXPECT_EQ(remote.output().find("open sesame"), std::string::npos) << "the password is logged";
}

} // namespace
