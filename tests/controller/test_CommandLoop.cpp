// Command mode against a fake host with scripted answers: what each command sends, prints and
// seeks.

#include "controller/CommandLoop.h"

#include "controller/CommandLine.h"
#include "controller/HostConnection.h"
#include "controller/helpers/FakeHost.h"
#include "helpers/ProgramRun.h"
#include "helpers/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using testhelpers::FakeHost;
using testhelpers::Lines;
using VantorelleController::Command;
using VantorelleController::HostConnection;
using VantorelleController::RunOptions;
using VantorelleController::TagList;

namespace {

// The tags of a host holding two titles and the quit mark.
std::vector<Lines> tagReport(bool withQuit) {
    // Each Tag value is "number:position:title"; "0:0:reset" clears the list first, and the Status
    // frame after the tags is the line the status command prints.
    std::vector<Lines> frames = {
        {{"Tag", "0:0:reset"}}, {{"Tag", "1:190:A"}}, {{"Tag", "2:400:B"}}};
    if (withQuit) {
        frames.push_back({{"Tag", "3:460:@@Sorvani-TAG-QUIT@@"}});
    }
    frames.push_back({{"Status", "Pause"}});
    return frames;
}

// Commands that take no index carry tagIndex -2.
struct CommandCase {
    const char* name;
    Command command;
    int64_t tagIndex;
    int64_t seekValue;
    bool withQuit;
    std::string out;               // printed
    std::vector<std::string> sent; // header lines the host received, in order
};

struct CommandRun {
    bool ok = false;
    std::string out;
    std::vector<std::string> sent;
};

// The host records lines on its own thread and the command can return first, so this waits up to 3
// s for expectLines of them. lines() keeps every line since the host started.
CommandRun runAgainst(FakeHost& host, const RunOptions& o, size_t expectLines) {
    CommandRun r;
    HostConnection connection;
    if (!connection.connect(host.address())) {
        ADD_FAILURE() << "connect";
        return r;
    }
    std::ostringstream out;
    r.ok = VantorelleController::runCommand(connection, o, out);
    r.out = out.str();
    FakeHost::eventually([&] { return host.lines().size() >= expectLines; }, 3000);
    r.sent = host.lines();
    return r;
}

} // namespace

TEST(CommandLoopTest, CommandsSendPrintAndSeek) {
    // A tag line prints the title's index from 0, its position, and its gap to the previous
    // position (starting from 3) as minutes:seconds. A: 190 - 3 = 187 s = 03:07; B: 400 - 190 =
    // 210 s = 03:30. Seektag n seeks to entry n of {3, 190, 400}. Index 3 and -1 without a quit
    // mark send nothing after the request.
    const std::vector<CommandCase> cases = {
        {"tag",
         Command::TAG,
         -2,
         0,
         true,
         "0 190 03:07 A\n1 400 03:30 B\n-1 460 QUIT\n",
         {"Request=Status"}},
        {"quit to the quit mark",
         Command::QUIT,
         -2,
         0,
         true,
         "0 190 03:07 A\n1 400 03:30 B\n-1 460 QUIT\n",
         {"Request=Status", "Seek=460"}},
        {"quit without a quit mark",
         Command::QUIT,
         -2,
         0,
         false,
         "0 190 03:07 A\n1 400 03:30 B\n",
         {"Request=Status", "Seek=Quit"}},
        {"seektag 1", Command::SEEKTAG, 1, 0, true, "", {"Request=Status", "Seek=190"}},
        {"seektag 0: the first track's start",
         Command::SEEKTAG,
         0,
         0,
         true,
         "",
         {"Request=Status", "Seek=3"}},
        {"seektag -1: the quit mark",
         Command::SEEKTAG,
         -1,
         0,
         true,
         "",
         {"Request=Status", "Seek=460"}},
        {"seektag -1 without a quit mark", Command::SEEKTAG, -1, 0, false, "", {"Request=Status"}},
        {"seektag past the list", Command::SEEKTAG, 3, 0, true, "", {"Request=Status"}},
        {"status", Command::STATUS, -2, 0, true, "Pause\n", {"Request=Status"}},
        {"seek forward", Command::SEEK, -2, 60, true, "", {"Seek=+60"}},
        {"seek back", Command::SEEK, -2, -5, true, "", {"Seek=-5"}},
    };
    // A fresh host per case keeps each case's received lines apart.
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.on("Request", "Status", tagReport(c.withQuit));
        ASSERT_TRUE(host.start());
        RunOptions o;
        o.commandMode = true;
        o.command = c.command;
        o.host = host.address();
        o.tagIndex = c.tagIndex;
        o.seekValue = c.seekValue;
        const CommandRun r = runAgainst(host, o, c.sent.size());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.sent, c.sent);
    }
}

TEST(CommandLoopTest, TimeTargetAndConnect) {
    FakeHost host;
    // LastTime prints as its own value in minutes:seconds: 187 gives 03:07.
    host.on("Request", "Status",
            {{{"Tag", "0:0:reset"}}, {{"Status", "Play"}}, {{"LastTime", "187"}}});
    // A TargetList value "address,port interface name" prints as "address,port%interface name"; a
    // value without spaces prints nothing.
    host.on("Request", "TargetList",
            {{{"TargetList", "fe80::5,19644 2 Room(Out)"},
              {"TargetList", "fe80::6,19646 3 Den"},
              {"TargetList", "no-spaces"}}});
    ASSERT_TRUE(host.start());
    RunOptions o;
    o.commandMode = true;
    o.host = host.address();

    o.command = Command::TIME;
    CommandRun r = runAgainst(host, o, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "03:07\n");

    o.command = Command::TARGET;
    // One host serves all three runs, so the expected counts 1, 2 and 3 include the earlier runs'
    // lines.
    r = runAgainst(host, o, 2);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "fe80::5,19644%2 Room(Out)\nfe80::6,19646%3 Den\n");

    o.command = Command::CONNECT;
    o.target = testhelpers::ipAddress("fe80::9,19644", 3);
    r = runAgainst(host, o, 3);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    // The target's interface number follows a space in the Connect line, not a %.
    EXPECT_EQ(r.sent.back(), "Connect=fe80::9,19644 3");
}

// A host that answers nothing: the command ends successfully once it has been quiet.
TEST(CommandLoopTest, SilentHostEndsSuccessfully) {
    // With nothing scripted, Request=Status goes unanswered.
    FakeHost host;
    ASSERT_TRUE(host.start());
    RunOptions o;
    o.commandMode = true;
    o.command = Command::STATUS;
    o.host = host.address();
    const CommandRun r = runAgainst(host, o, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
}

TEST(CommandLoopTest, ClosedConnectionFails) {
    FakeHost host;
    // An empty frame list with close: the host closes right after the request.
    host.on("Request", "Status", {}, true);
    ASSERT_TRUE(host.start());
    // Set up before the run so the error logged during it is captured.
    testhelpers::LogCapture log;
    RunOptions o;
    o.commandMode = true;
    o.command = Command::TAG;
    o.host = host.address();
    EXPECT_FALSE(runAgainst(host, o, 1).ok);
    EXPECT_TRUE(log.has("Socket Error")) << log.dump();
}

TEST(CommandLoopTest, TagListLines) {
    std::ostringstream out;
    TagList tags;
    // Printed indexes count titles from 0, whatever the tag's own number. The gaps: 63 - 3 = 60 s
    // prints 01:00, and 6066 - 63 = 6003 s prints 100:03, with minutes not folded into hours.
    tags.add("1:63:First", true, out);
    tags.add("2:6066:Long one: with colons", true, out);
    // Loop and other "@@Sorvani-" markers print with "--" and take no index or position, the quit
    // mark prints as -1, and a line without colons prints nothing.
    tags.add("3:6070:@@Sorvani-TAG-LOOP@@", true, out);
    tags.add("4:6071:@@Sorvani-Other", true, out);
    tags.add("broken", true, out);
    tags.add("5:6080:@@Sorvani-TAG-QUIT@@", true, out);
    EXPECT_EQ(out.str(), "0 63 01:00 First\n1 6066 100:03 Long one: with colons\n"
                         "-- 6070 LOOP\n-- 6071 @@Sorvani-Other\n-1 6080 QUIT\n");
    EXPECT_EQ(tags.positions(), (std::vector<int64_t>{3, 63, 6066}));
    EXPECT_EQ(tags.quitPosition(), 6080);
    // A reset tag brings the positions back to {3} and forgets the quit mark.
    tags.add("0:0:reset", true, out);
    EXPECT_EQ(tags.positions(), (std::vector<int64_t>{3}));
    EXPECT_EQ(tags.quitPosition(), 0);
}

// A host could send any number as a position: negative ones are no positions and change
// nothing, the most negative included (its duration would overflow).
TEST(CommandLoopTest, TagListRefusesNegativePositions) {
    std::ostringstream out;
    TagList tags;
    tags.add("1:63:First", true, out);
    tags.add("2:-9223372036854775808:Most negative", true, out);
    tags.add("3:-1:@@Sorvani-TAG-QUIT@@", true, out);
    tags.add("4:9223372036854775807:Largest", true, out);
    // Dropped lines take no index, so Largest prints as 1. Its gap is 9223372036854775807 - 63 =
    // 9223372036854775744 s, which is 153722867280912929 minutes and 4 s.
    EXPECT_EQ(out.str(), "0 63 01:00 First\n1 9223372036854775807 153722867280912929:04 Largest\n");
    EXPECT_EQ(tags.positions(), (std::vector<int64_t>{3, 63, 9223372036854775807}));
    EXPECT_EQ(tags.quitPosition(), 0);
}

// The program in command mode prints exactly the answer lines and ends with status 0.
TEST(CommandLoopTest, ProgramCommandOutput) {
    FakeHost host;
    host.on("Request", "Status", tagReport(true));
    ASSERT_TRUE(host.start());
    // The controller's address form "address,port%interface", with interface 0 on loopback.
    const std::string address = "::1," + std::to_string(host.port()) + "%0";
    testhelpers::ProgramResult p =
        testhelpers::runProgram(testhelpers::controllerProgram(), {"--command", "tag", address});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "0 190 03:07 A\n1 400 03:30 B\n-1 460 QUIT\n");

    p = testhelpers::runProgram(testhelpers::controllerProgram(), {"-c", "status", address});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "Pause\n");

    // Nobody listens at port 1: the connection fails, silently (no log level in command
    // mode), with status 255.
    p = testhelpers::runProgram(testhelpers::controllerProgram(), {"-c", "status", "::1,1%0"});
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.out, "");
}
