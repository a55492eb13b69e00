// A play request while the remote still uploads another album: the upload in progress ends,
// the second album plays, and what reaches the target is that album bit for bit and nothing
// of the first. Both albums share one format, so a host left holding frames of the first
// upload would play them in the stream, where the comparison finds them. A real host and
// VantorelleTarget on machines of their own, the remote on a third, driven through its API.
#include "remote/helpers/RemoteRun.h"
#include "system/helpers/AudioMatch.h"
#include "system/helpers/SystemRig.h"

#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using systemtest::Bytes;

constexpr const char* LONG_ALBUM = "Long Album";
constexpr const char* SHORT_ALBUM = "Short Album";

// A FLAC track of `seconds` of 24-bit 48 kHz stereo made by sox's `synth` (`sound`).
void makeTrack(const fs::path& file, int number, const std::string& title, int seconds,
               const std::string& sound) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(FixtureBuilder::run("sox -n -r 48000 -b 24 -c 2 '" + file.string() + "' synth " +
                                    std::to_string(seconds) + " " + sound));
    ASSERT_TRUE(FixtureBuilder::run("metaflac --set-tag=TRACKNUMBER=" + std::to_string(number) +
                                    " --set-tag=TITLE='" + title + "' '" + file.string() + "'"));
}

TEST(CancelUploadTest, NewPlayRequestEndsTheUploadAndTheSecondAlbumPlaysWhole) {
    systemtest::Road road;
    ASSERT_TRUE(road.ok());
    const systemtest::Host* host = road.startHost("RemoteHost");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));

    // The long album: ten minutes of tone, far more than is sent before the second request.
    const fs::path music = road.work("music");
    for (int n = 1; n <= 3; ++n) {
        makeTrack(music / "Player" / LONG_ALBUM / (std::to_string(n) + ".flac"), n,
                  "Long " + std::to_string(n), 200, "sine 330 vol 0.5");
    }
    // The short album: two tracks of noise, decoded independently for the comparison.
    Bytes expected;
    for (int n = 1; n <= 2; ++n) {
        const fs::path file = music / "Player" / SHORT_ALBUM / (std::to_string(n) + ".flac");
        makeTrack(file, n, "Short " + std::to_string(n), 3, "pinknoise vol 0.6");
        const Bytes raw = systemtest::commandOutput(
            "flac -s -d -c --force-raw-format --endian=little --sign=signed '" + file.string() +
            "'");
        ASSERT_FALSE(raw.empty());
        expected.insert(expected.end(), raw.begin(), raw.end());
    }

    targettest::TargetProcess remote;
    const uint16_t port =
        remotetest::startRemote(remote, &road.controllerMachine(),
                                {"--music", music.string(), "--state", road.work("state"), "--www",
                                 remotetest::pageFolder(), "--listen", "[::]:0", "--verbose"});
    ASSERT_NE(port, 0) << remote.output();

    const testhelpers::ProgramResult driver = testhelpers::runProgram(
        "/usr/bin/python3",
        {std::string(VANTORELLE_SOURCE_DIR) + "/tests/remote/cancel_upload.py", "--port",
         std::to_string(port), "--long", LONG_ALBUM, "--short", SHORT_ALBUM, "--target",
         systemtest::Road::TARGET_NAME},
        "", road.controllerMachine().name(), 180000);
    ASSERT_EQ(driver.status, 0) << driver.out << "\n--- remote ---\n"
                                << remote.output() << road.diagnostics();

    // The first and only stream is the short album, whole, framed by silence alone.
    const std::string first = road.summary(1);
    ASSERT_FALSE(first.empty()) << road.diagnostics();
    const systemtest::Match match = systemtest::matchAudio(systemtest::pcmFrames(expected, 3),
                                                           systemtest::Road::streamAudio(first));
    EXPECT_TRUE(match.whole()) << match.describe() << "\n" << first;
    EXPECT_EQ(match.foreign, 0U) << "audio of the cancelled upload reached the target: "
                                 << match.describe();
    // The upload was cut short, and no tag of the long album reached the host.
    EXPECT_EQ(systemtest::countLines(remote.output(), "Upload cancelled"), 1U) << remote.output();
    EXPECT_EQ(host->process.output().find("[Long "), std::string::npos) << host->process.output();
    EXPECT_NE(host->process.output().find("[Short 2]"), std::string::npos)
        << host->process.output();

    EXPECT_EQ(remote.stop(), 0) << remote.output();
}

} // namespace
