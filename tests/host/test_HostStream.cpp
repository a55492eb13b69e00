// The host program streaming from its memory store to a receiver in another namespace:
// target search, connect, play to the end, pause and play, loop and quit.

#include "host/helpers/TargetRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// A looped track: the body, the loop tag, 25 units of 100 ms, the quit tag after the 20th of
// them. The host checks the loop and quit positions about every 100 ms, so the two seconds
// between the loop and the quit tag leave it many chances.
bool uploadLooped(Controller& c, const std::vector<std::vector<uint8_t>>& body) {
    if (!uploadUnits(c, body) || !uploadTag(c, "@@Sorvani-TAG-LOOP@@")) {
        return false;
    }
    const auto tail = makeUnits(25, 500, 17640);
    const SORVANI::FormatConfigure pcm{PCM_44K_16};
    for (size_t i = 0; i < tail.size(); ++i) {
        if (!c.sendData(pcm, tail[i]) ||
            c.waitFor("DataStack") != std::to_string(body.size() + 1 + i)) {
            return false;
        }
        if (i == 19 && !uploadTag(c, "@@Sorvani-TAG-QUIT@@")) {
            return false;
        }
    }
    return true;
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

TEST(HostStreamTest, AudioArrivingInPiecesIsPlayedBitExact) {
    // Frames cut inside and right after their head, inside their audio, and with the start of
    // the next frame behind the end of one: every piece is a receive of its own, and the
    // audio of a frame is gathered over several of them.
    TargetRig rig;
    ASSERT_TRUE(rig.start());
    Controller c;
    ASSERT_TRUE(rig.host.connect(c));
    const SORVANI::FormatConfigure pcm{PCM_44K_16};
    ASSERT_TRUE(c.sendData(pcm, {}));
    ASSERT_EQ(c.waitFor("DataStack"), "0");
    const auto units = makeUnits(5, 300, 17640);
    NUVEL::Buffer run;
    for (const auto& u : units) {
        run.append(Controller::dataFrame(pcm, u));
    }
    const size_t frame = run.size() / units.size();
    const size_t head = 18; // frame header, reserved byte, format word
    const size_t cuts[] = {0,
                           5,
                           head,
                           head + 1,
                           frame / 2,
                           frame - 3,
                           frame + 7,
                           frame + head + 4001,
                           2 * frame + head,
                           3 * frame - 1,
                           4 * frame + 2,
                           run.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(c.sendRaw(NUVEL::BufferCS_const(run.data() + cuts[i], cuts[i + 1] - cuts[i])));
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a receive of its own
    }
    for (size_t i = 1; i <= units.size(); ++i) {
        ASSERT_EQ(c.waitFor("DataStack"), std::to_string(i)) << c.seen();
    }
    ASSERT_TRUE(uploadTag(c, "@@Sorvani-TAG-QUIT@@"));
    ASSERT_EQ(c.registerForReports(), "Disconnect");
    ASSERT_TRUE(c.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(c, "Play", seen)) << rig.host.log.dump();
    ASSERT_TRUE(untilStatus(c, "Disconnect", seen)) << rig.host.log.dump();
    ASSERT_TRUE(rig.sink.waitDisconnects(1));
    EXPECT_EQ(rig.received(), joined(units)) << "every byte of every unit, in order";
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
    const auto body = makeUnits(10, 300, 17640);
    ASSERT_TRUE(uploadLooped(c, body));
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

namespace {

// Units of one second (44.1 kHz 16-bit stereo): the reports, every 100 ms, see each of them.
constexpr size_t SECOND = 176400;

TEST(HostStreamTest, EveryPlayReportsItsEndAsLastTimeZero) {
    const struct {
        const char* name;
        int units;
    } cases[] = {
        {"one unit behind the lead-in", 1},
        {"three units", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetRig rig;
        ASSERT_TRUE(rig.start());
        Controller ctl;
        ASSERT_TRUE(rig.host.connect(ctl));
        ASSERT_TRUE(uploadUnits(ctl, makeUnits(c.units, 70, SECOND)));
        ASSERT_EQ(ctl.registerForReports(), "Disconnect");
        for (int play = 1; play <= 2; ++play) {
            SCOPED_TRACE(play);
            ASSERT_TRUE(ctl.sendLine("Connect", rig.connectValue()));
            Lines seen;
            ASSERT_TRUE(untilStatus(ctl, "Play", seen)) << rig.host.log.dump();
            seen.clear();
            ASSERT_TRUE(untilStatus(ctl, "Disconnect", seen)) << rig.host.log.dump();
            const std::vector<long> times = lastTimes(seen);
            ASSERT_FALSE(times.empty()) << ctl.seen();
            EXPECT_EQ(times.back(), 0) << ctl.seen();
        }
    }
}

// The host's main thread serves every controller: one that stops reading must not hold it.
// A registered controller that reads nothing (its kernel queue kept small) gets the tags
// another one stores while a looped stream plays, then asks for the whole state again and
// again: its output overflows and only it is disconnected; the other is answered throughout,
// the stream loops on and the host's memory stays flat.
TEST(HostStreamTest, ControllerThatStopsReadingIsDisconnectedAndTheOthersPlayOn) {
    // Under AddressSanitizer freed memory waits in a quarantine instead of being used again,
    // which would hide whether the host's memory stays flat: the host runs without one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan == nullptr ? "" : asan;
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(),
             1);
    TargetRig rig;
    const bool started = rig.start();
    if (asan == nullptr) {
        ::unsetenv("ASAN_OPTIONS");
    } else {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }
    ASSERT_TRUE(started);
    Controller c, silent;
    ASSERT_TRUE(rig.host.connect(c));
    ASSERT_TRUE(rig.host.connect(silent, 4096));
    ASSERT_TRUE(uploadLooped(c, makeUnits(10, 300, SECOND / 10)));
    ASSERT_TRUE(silent.sendLine("Request", "Status")); // and never reads again
    ASSERT_EQ(c.registerForReports(), "Disconnect");
    ASSERT_TRUE(c.sendLine("Connect", rig.connectValue()));
    Lines seen;
    ASSERT_TRUE(untilStatus(c, "Play", seen)) << rig.host.log.dump();
    [[maybe_unused]] const long memoryBefore = rig.host.residentKb();

    // The worst time the host took to answer the other controller. A host blocked in a
    // send to the silent one never answers; the bound only catches that.
    long worstMs = 0;
    const auto answered = [&](const std::function<bool()>& ask, const std::string& reply) {
        const auto start = std::chrono::steady_clock::now();
        if (!ask() || c.waitFor(reply, 5000) == "<none>") {
            return false;
        }
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        worstMs = std::max(worstMs, ms);
        return true;
    };
    // 100 tags of 4 KiB, each broadcast to both controllers and kept by the host.
    const std::string text(4096, 't');
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(answered([&] { return c.sendTag(text + std::to_string(i)); }, "DataTag"))
            << "tag " << i << "\n"
            << rig.host.log.dump();
    }
    // Every request makes the host send the silent one all 100 tags again (400 KiB).
    for (int i = 0; i < 40 && !rig.host.log.has("not reading, disconnected", false); ++i) {
        ASSERT_TRUE(silent.sendLine("Request", "Status"));
        ASSERT_TRUE(answered([&] { return c.sendLine("Request", "Status"); }, "Status"))
            << "request " << i << "\n"
            << rig.host.log.dump();
    }
    ASSERT_TRUE(rig.host.log.waitFor("not reading, disconnected", 5000, false))
        << rig.host.log.dump();
    EXPECT_EQ(rig.host.log.starting("Controller ").size(), 1u) << "only the silent one";
    EXPECT_TRUE(silent.waitClosed(5000)) << "its connection ended";
    EXPECT_LT(worstMs, 2000) << "the other controller waited that long for an answer";

    // The loop goes on, and the other controller is still served.
    const size_t loops = rig.host.log.count("Loop:");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.host.log.count("Loop:") < loops + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(rig.host.log.count("Loop:"), loops + 2) << rig.host.log.dump();
    EXPECT_EQ(rig.sink.disconnects.load(), 0) << "the stream never stopped";
    EXPECT_NE(c.registerForReports(), "Disconnect"); // "Pause" while a loop rewind settles
#if !defined(__SANITIZE_THREAD__)
    // 40 requests of 400 KiB would be 16 MiB queued for the silent one without a bound.
    // (ThreadSanitizer's shadow memory grows with every byte touched: no such figure there.)
    EXPECT_LT(rig.host.residentKb() - memoryBefore, 8 * 1024)
        << memoryBefore << " kB before, " << rig.host.residentKb() << " kB after";
#endif
    ASSERT_TRUE(c.sendLine("Seek", "Quit"));
    ASSERT_TRUE(untilStatus(c, "Disconnect", seen)) << rig.host.log.dump();
}

} // namespace
