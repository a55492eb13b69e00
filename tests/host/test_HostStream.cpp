// The host program streaming from its memory store to a receiver in another namespace:
// target search, connect, play to the end, pause and play, loop and quit.

#include "host/helpers/TargetRig.h"

#include <gtest/gtest.h>

namespace {

using namespace hosttest;

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> all;
    for (const auto& u : units) {
        all.insert(all.end(), u.begin(), u.end());
    }
    return all;
}

// "LastTime" values among the lines.
std::vector<long> lastTimes(const Lines& lines) {
    std::vector<long> out;
    for (const auto& [name, value] : lines) {
        if (name == "LastTime") {
            out.push_back(std::stol(value));
        }
    }
    return out;
}

// Reads lines until Status=value, keeping them; false on time-out.
bool untilStatus(Controller& c, const std::string& value, Lines& seen) {
    std::pair<std::string, std::string> line;
    while (c.nextLine(line)) {
        seen.push_back(line);
        if (line.first == "Status" && line.second == value) {
            return true;
        }
    }
    return false;
}

TEST(HostStreamTest, TargetListFindsTheReceiverInTheOtherNamespace) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.host.connect(c));
    ASSERT_TRUE(c.sendLine("Request", "TargetList"));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(c.nextFrame(frame));
    const VantorelleControll::ReceiveMessageFrames lines(
        NUVEL::BufferCS_const(frame.data(), frame.size()));
    ASSERT_EQ(lines.size(), 1u) << rig.host.log.dump();
    EXPECT_EQ(lines.front().first, "TargetList");
    EXPECT_EQ(lines.front().second, rig.connectValue() + " TestTarget(TestOut)");
    EXPECT_TRUE(rig.host.log.waitFor("Target List"));
}

TEST(HostStreamTest, TargetListWithoutTargetsIsOneEmptyFrame) {
    HostRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.connect(c));
    ASSERT_TRUE(c.sendLine("Request", "TargetList"));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(c.nextFrame(frame));
    EXPECT_EQ(frame.size(), 15u);
    EXPECT_EQ(VantorelleControll::frameType(frame.data()), VantorelleControll::FRAME_HEADER);
    EXPECT_FALSE(c.nextFrame(frame, 300)) << "one frame only";
}

TEST(HostStreamTest, ConnectPlaysTheStoreBitExactToTheEndAndDisconnects) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller uploader, watcher;
    ASSERT_TRUE(rig.host.connect(uploader));
    ASSERT_TRUE(rig.host.connect(watcher));
    const auto units = makeUnits(60, 100);
    ASSERT_TRUE(uploadUnits(uploader, units));
    ASSERT_TRUE(uploadTag(uploader, "@@Sorvani-TAG-QUIT@@"));
    ASSERT_EQ(watcher.registerForReports(), "Disconnect");

    ASSERT_TRUE(uploader.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(watcher, "Play", seen)) << rig.host.log.dump();
    ASSERT_TRUE(untilStatus(watcher, "Disconnect", seen)) << rig.host.log.dump();
    ASSERT_TRUE(rig.sink.waitDisconnects(1));

    EXPECT_EQ(rig.received(), joined(units)) << "every unit, in order, nothing else";
    const std::vector<uint8_t> all = rig.sink.allBytes();
    const auto first = std::find_if(all.begin(), all.end(), [](uint8_t b) { return b != 0; });
    EXPECT_GE(first - all.begin(), 441 * 4) << "the 10 ms lead-in comes first";
    const std::vector<long> times = lastTimes(seen);
    ASSERT_FALSE(times.empty());
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend())) << "units left only go down";
    EXPECT_LT(times.front(), 60);
    for (const char* line : {"Conect Sink", "configTransfer Fix", "connectPrepare", "connect",
                             "connectWait", "is_connect"}) {
        EXPECT_TRUE(rig.host.log.waitFor(line)) << line;
    }
    EXPECT_TRUE(rig.host.log.waitFor("latency:", LONG_WAIT_MS, false));
    EXPECT_EQ(rig.sink.lastName(), "VantorelleHost");
}

TEST(HostStreamTest, PauseHoldsThePositionAndPlayResumesIt) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.host.connect(c));
    const auto units = makeUnits(400, 7);
    ASSERT_TRUE(uploadUnits(c, units));
    ASSERT_EQ(c.registerForReports(), "Disconnect");
    ASSERT_TRUE(c.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(c, "Play", seen)) << rig.host.log.dump();
    ASSERT_NE(c.waitFor("LastTime"), "<none>");

    ASSERT_TRUE(c.sendLine("Pause", ""));
    Lines paused;
    ASSERT_TRUE(untilStatus(c, "Pause", paused));
    const size_t before = rig.sink.allBytes().size();
    const Lines quiet = c.drain(600);
    EXPECT_TRUE(lastTimes(quiet).empty()) << "no progress while paused";
    EXPECT_GT(rig.sink.allBytes().size(), before) << "the stream goes on with silence";

    // One frame asking for the state, then for play: the report comes first, then the play.
    ASSERT_TRUE(c.sendLines({{"Request", "Status"}, {"Play", ""}}));
    EXPECT_EQ(c.waitFor("Status"), "Pause");
    Lines resumed;
    ASSERT_TRUE(untilStatus(c, "Play", resumed));
    EXPECT_NE(c.waitFor("LastTime"), "<none>");
    ASSERT_TRUE(c.sendLine("Seek", "Quit"));
    Lines ended;
    ASSERT_TRUE(untilStatus(c, "Disconnect", ended)) << rig.host.log.dump();
    const std::vector<uint8_t> got = rig.received();
    const std::vector<uint8_t> all = joined(units);
    ASSERT_LT(got.size(), all.size()) << "the end was skipped";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "no unit lost or repeated";
}

TEST(HostStreamTest, LoopTagRewindsUntilSeekQuitEndsTheLoop) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.host.connect(c));
    // Units of 100 ms: the host checks the loop and quit positions about every 100 ms, so
    // the two seconds between the loop and the quit tag leave it many chances.
    const auto body = makeUnits(10, 300, 17640);
    const auto tail = makeUnits(25, 500, 17640);
    ASSERT_TRUE(uploadUnits(c, body));
    ASSERT_TRUE(uploadTag(c, "@@Sorvani-TAG-LOOP@@"));
    const SORVANI::FormatConfigure pcm{PCM_44K_16};
    for (size_t i = 0; i < tail.size(); ++i) {
        ASSERT_TRUE(c.sendData(pcm, tail[i]));
        ASSERT_EQ(c.waitFor("DataStack"), std::to_string(11 + i));
        if (i == 19) {
            ASSERT_TRUE(uploadTag(c, "@@Sorvani-TAG-QUIT@@"));
        }
    }
    ASSERT_TRUE(c.sendLine("Request", "Status"));
    ASSERT_TRUE(c.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(c, "Play", seen)) << rig.host.log.dump();
    ASSERT_TRUE(rig.host.log.waitFor("Loop:"));
    const auto twice = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (rig.host.log.count("Loop:") < 2 && std::chrono::steady_clock::now() < twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(rig.host.log.count("Loop:"), 2u) << "the loop repeats";
    EXPECT_EQ(rig.sink.disconnects.load(), 0) << "looping keeps the stream";
    ASSERT_TRUE(c.sendLine("Seek", "Quit"));
    ASSERT_TRUE(untilStatus(c, "Disconnect", seen)) << rig.host.log.dump();
    EXPECT_TRUE(rig.host.log.waitFor("Quit:"));
    // The receiver heard the body from its start more than once.
    const std::vector<uint8_t> got = rig.received();
    const auto first = std::search(got.begin(), got.end(), body[0].begin(), body[0].end());
    ASSERT_NE(first, got.end());
    EXPECT_NE(std::search(first + 1, got.end(), body[0].begin(), body[0].end()), got.end());
}

TEST(HostStreamTest, QuitPositionOutlivesTheNextUpload) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.host.connect(c));
    ASSERT_TRUE(uploadUnits(c, makeUnits(5, 1)));
    ASSERT_TRUE(uploadTag(c, "@@Sorvani-TAG-QUIT@@")); // quit position 5
    // The second upload has a loop tag at 20 and no quit tag of its own.
    ASSERT_TRUE(uploadUnits(c, makeUnits(20, 40)));
    ASSERT_TRUE(uploadTag(c, "@@Sorvani-TAG-LOOP@@"));
    const SORVANI::FormatConfigure pcm{PCM_44K_16};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.sendData(pcm, audioBytes(1764, 900 + static_cast<uint32_t>(i))));
        ASSERT_NE(c.waitFor("DataStack"), "<none>");
    }
    ASSERT_TRUE(c.sendLine("Request", "Status"));
    ASSERT_TRUE(c.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(c, "Play", seen)) << rig.host.log.dump();
    ASSERT_TRUE(untilStatus(c, "Disconnect", seen)) << rig.host.log.dump();
    EXPECT_TRUE(rig.host.log.waitFor("Quit:")) << "the earlier quit position still counts";
    EXPECT_FALSE(rig.host.log.has("Loop:")) << "and comes before the loop tag";
}

} // namespace

namespace {

TEST(HostStreamTest, AudioFrameDuringPlaybackEndsTheStreamBeforeStoring) {
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller player, late;
    ASSERT_TRUE(rig.host.connect(player));
    ASSERT_TRUE(rig.host.connect(late));
    ASSERT_TRUE(uploadUnits(player, makeUnits(500, 11)));
    ASSERT_TRUE(player.sendLine("Request", "Status"));
    ASSERT_TRUE(player.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(player, "Play", seen)) << rig.host.log.dump();
    // A second controller appends while the first one's upload plays.
    ASSERT_TRUE(late.sendData(SORVANI::FormatConfigure{PCM_44K_16}, audioBytes(1764, 5)));
    EXPECT_EQ(late.waitFor("DataStack"), "501");
    ASSERT_TRUE(untilStatus(player, "Disconnect", seen)) << rig.host.log.dump();
    EXPECT_TRUE(rig.sink.waitDisconnects(1)) << "the receiver was told the stream ended";
    EXPECT_LT(rig.received().size(), 500u * 1764u) << "the stream ended early";
}

} // namespace

namespace {

TEST(HostStreamTest, SettingsChooseTheTransferProfile) {
    struct Case {
        const char* settings;
        std::vector<const char*> lines; // logged at the connect, in this order
        bool plays;
    };
    const Case cases[] = {
        {"TargetProfileLimitTime=100\n", {"configTransfer Fix"}, true},
        {"TargetProfileLimitTime=101\n",
         {"configTransfer profile", "configTransferAuto done"},
         true},
        {"FlexCycle=enable\n", {"configTransfer Var"}, true},
        {"FlexCycle=random\nCycleMinTime=200\n", {"configTransfer Random"}, true},
        // A random cycle needs a lower bound of at least 1 µs: the automatic profile steps in,
        // with no limit of its own, and finds no profile for this receiver.
        {"FlexCycle=random\n",
         {"configTransfer Random", "error configTransfer Var", "configTransferAuto done"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        TargetRig rig(c.settings);
        ASSERT_TRUE(rig.start());
        Controller player;
        ASSERT_TRUE(rig.host.connect(player));
        ASSERT_TRUE(uploadUnits(player, makeUnits(30, 3)));
        ASSERT_EQ(player.registerForReports(), "Disconnect");
        ASSERT_TRUE(player.sendLine("Connect", rig.connectValue()));
        Lines seen;
        if (c.plays) {
            ASSERT_TRUE(untilStatus(player, "Play", seen)) << rig.host.log.dump();
        } else {
            // The worker may have given up before the host waits for it.
            ASSERT_TRUE(rig.host.log.waitFor("connect")) << rig.host.log.dump();
        }
        const std::vector<std::string> m = rig.host.log.messages();
        auto at = m.begin();
        for (const char* line : c.lines) {
            at = std::find(at, m.end(), line);
            EXPECT_NE(at, m.end()) << line;
        }
        for (const char* other : {"configTransfer Fix", "configTransfer Var",
                                  "configTransfer Random", "configTransfer profile"}) {
            if (std::string(other) != c.lines.front()) {
                EXPECT_FALSE(rig.host.log.has(other)) << other;
            }
        }
        if (c.plays) {
            ASSERT_TRUE(untilStatus(player, "Disconnect", seen)) << rig.host.log.dump();
        }
    }
}

} // namespace
