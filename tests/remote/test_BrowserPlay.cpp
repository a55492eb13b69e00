// A real browser on the remote's page, with a real host and VantorelleTarget on machines of
// their own and the remote on a third: the album the page plays reaches the target bit for
// bit, and next, seek and pause do what the host then reports. Screenshots at 360 and
// 1280 px are kept in the build folder (tests/remote/artefacts).
#include "remote/helpers/FlacAlbum.h"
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

constexpr const char* ALBUM = "Browser Album";

TEST(BrowserPlayTest, PlaysAnAlbumBitPerfectAndFollowsTheControls) {
    if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver")) {
        GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup.sh)";
    }
    systemtest::Road road;
    ASSERT_TRUE(road.ok());
    const systemtest::Host* host = road.startHost("RemoteHost");
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(road.startTarget({}));

    // Two tracks of 24-bit 48 kHz noise, numbered against the order of their names.
    const fs::path music = road.work("music");
    const Bytes expected =
        remotetest::flacAlbum(road.work(""), music / "Player" / ALBUM, "Player", ALBUM,
                              {{"b.flac", 1, "Opening"}, {"a.flac", 2, "Closing"}}, 5);
    ASSERT_FALSE(expected.empty());

    targettest::TargetProcess remote;
    const uint16_t port =
        remotetest::startRemote(remote, &road.controllerMachine(),
                                {"--music", music.string(), "--state", road.work("state"), "--www",
                                 remotetest::pageFolder(), "--listen", "[::]:0", "--verbose"});
    ASSERT_NE(port, 0) << remote.output();

    const std::string shots = std::string(VANTORELLE_BINARY_DIR) + "/tests/remote/artefacts";
    fs::create_directories(shots);
    const testhelpers::ProgramResult browser = testhelpers::runProgram(
        "/usr/bin/python3",
        {std::string(VANTORELLE_SOURCE_DIR) + "/tests/remote/browser_play.py", "--url",
         "http://localhost:" + std::to_string(port) + "/", "--shots", shots, "--album", ALBUM,
         "--first", "Opening", "--second", "Closing", "--target", systemtest::Road::TARGET_NAME},
        "", road.controllerMachine().name(), 300000);
    EXPECT_EQ(browser.status, 0) << browser.out << "\n--- remote ---\n"
                                 << remote.output() << road.diagnostics();

    // The first stream is the album whole; the second, cut by next and seek, holds nothing
    // but album audio and silence.
    const systemtest::Match cut = remotetest::expectWholeThenCut(road, expected);
    EXPECT_GE(cut.segments.size(), 2U) << "next and seek leave their marks: " << cut.describe();

    EXPECT_EQ(remote.stop(), 0) << remote.output();
    EXPECT_TRUE(fs::exists(shots + "/remote-360.png"));
    EXPECT_TRUE(fs::exists(shots + "/remote-1280.png"));
}

} // namespace
