// The controller against the real host program, both on loopback in a network namespace of
// their own: list, upload, and every command, with the printed lines compared exactly.

#include "controller/helpers/FakeHost.h"
#include "helpers/FixtureBuilder.h"
#include "helpers/ProgramRun.h"
#include "helpers/NetNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testhelpers::ProgramResult;

namespace {

class ControllerHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.ok());
        log_ = FixtureBuilder::tempPath("e2e_host_" + std::to_string(::getpid()) + ".log");
        // An empty settings path: the defaults; "debug" prints the host's log lines, which
        // show what it did with the controller's frames.
        ASSERT_TRUE(host_.start(testhelpers::hostProgram(), {"", "VantorelleHost", "debug"},
                                ns_.name(), log_));
        // Ready once discovery finds it.
        for (int i = 0; i < 100 && address_.empty(); ++i) {
            const ProgramResult r = controller({"--command", "list"});
            const std::string prefix = "::1,";
            if (r.status == 0 && r.out.rfind(prefix, 0) == 0) {
                listLine_ = r.out;
                address_ = r.out.substr(0, r.out.find(' '));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_FALSE(address_.empty()) << hostLog();
    }
    void TearDown() override {
        host_.stop();
        if (HasFailure()) {
            std::cout << "host log:\n" << hostLog();
        }
    }

    // Occurrences of `text` in the host's log.
    int count(const std::string& text) const {
        const std::string all = hostLog();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    ProgramResult controller(const std::vector<std::string>& args) {
        return testhelpers::runProgram(testhelpers::controllerProgram(), args, "", ns_.name());
    }
    std::string hostLog() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool hostLogged(const std::string& text) const {
        for (int i = 0; i < 100; ++i) {
            if (hostLog().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    testhelpers::NetNamespace ns_{"ctle2e"};
    testhelpers::Background host_;
    std::string log_;
    std::string address_; // "::1,port%0"
    std::string listLine_;
};

std::string tone(const std::string& name, double seconds) {
    const std::string path = FixtureBuilder::tempPath(name);
    EXPECT_TRUE(FixtureBuilder::run("sox -n -r 44100 -b 16 -c 2 '" + path + "' synth " +
                                    std::to_string(seconds) + " sine 440 vol 0.5"));
    return path;
}

} // namespace

TEST_F(ControllerHostTest, ListUploadAndCommands) {
    const std::string port = address_.substr(4, address_.find('%') - 4);
    EXPECT_EQ(listLine_, "::1," + port + "%0 VantorelleHost VL1\n");

    // 2.5 seconds: blocks 4 to 6 after the lead-in; the title and the quit tag at 6.
    const std::string file = tone("e2e_tone.wav", 2.5);
    ProgramResult r = controller({"--command", "upload", address_, file});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Host Connect\n"), std::string::npos) << r.out;
    EXPECT_TRUE(hostLogged("tag:6 [e2e_tone]"));
    EXPECT_TRUE(hostLogged("tag:6 [@@Sorvani-TAG-QUIT@@]"));

    r = controller({"--command", "tag", address_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 6 00:03 e2e_tone\n-1 6 QUIT\n");

    r = controller({"--command", "status", address_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Disconnect\n");

    // Nothing plays, so no position is reported: the command ends quietly.
    r = controller({"--command", "time", address_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    r = controller({"--command", "seek", address_, "+2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hostLogged("GetMessage Seek=+2"));

    r = controller({"--command", "seektag", address_, "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(hostLogged("GetMessage Seek=3"));

    r = controller({"--command", "quit", address_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 6 00:03 e2e_tone\n-1 6 QUIT\n");
    EXPECT_TRUE(hostLogged("GetMessage Seek=6"));

    // The host searches the namespace's links for audio targets; every line it reports is
    // printed as address%interface and name.
    r = controller({"--command", "target", address_});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(hostLogged("Target List"));
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, end - at);
        EXPECT_NE(line.find('%'), std::string::npos) << line;
        at = end + 1;
    }
}

// A directory with loop: the host stores both titles, the loop tag and the quit tag.
TEST_F(ControllerHostTest, LoopedDirectoryUpload) {
    const std::string dir = FixtureBuilder::tempPath("e2e_dir");
    ASSERT_TRUE(FixtureBuilder::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    tone("e2e_dir/1 First.wav", 1.0);
    tone("e2e_dir/2 Second.wav", 2.2);
    ProgramResult r = controller({"--command", "upload", address_, dir, "loop"});
    ASSERT_EQ(r.status, 0) << r.out;

    r = controller({"--command", "tag", address_});
    EXPECT_EQ(r.status, 0);
    // 3 lead-in, 1 block, 3 blocks; the loop tag at 7, three silent blocks, the quit tag at 10.
    EXPECT_EQ(r.out, "0 4 00:01 1 First\n1 7 00:03 2 Second\n-- 7 LOOP\n-1 10 QUIT\n");

    r = controller({"--command", "seektag", address_, "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(hostLogged("GetMessage Seek=10"));
}

// Interactive mode on a terminal against the host: choose it, upload, read its state, and
// search for targets twice (a search that finds nothing lets key c search again).
TEST_F(ControllerHostTest, InteractiveSession) {
    const std::string file = tone("e2e_keys.wav", 1.5);
    testhelpers::PtyProgram program;
    ASSERT_TRUE(program.start(testhelpers::controllerProgram(), {file}, ns_.name()));
    ASSERT_TRUE(program.waitFor("SelectHost : ")) << program.output();
    EXPECT_NE(program.output().find("HostList 1 : " + listLine_), std::string::npos)
        << program.output();
    program.type("1\n");
    ASSERT_TRUE(program.waitFor("HostStatus : Disconnect\n", 20000)) << program.output();
    const std::string& out = program.output();
    const size_t help = out.find(" [h(help) c(connect)");
    ASSERT_NE(help, std::string::npos) << out;
    EXPECT_LT(out.find("\rtrack 1/1  1/1 s"), help) << "progress on a terminal";
    EXPECT_TRUE(hostLogged("tag:5 [e2e_keys]"));

    program.type("c");
    ASSERT_TRUE(hostLogged("Target List"));
    ASSERT_TRUE(testhelpers::FakeHost::eventually([&] { return count("Target List") == 1; }));
    program.type("c");
    EXPECT_TRUE(testhelpers::FakeHost::eventually([&] { return count("Target List") == 2; }))
        << hostLog();
    program.type("f");
    EXPECT_TRUE(hostLogged("GetMessage Seek=Front"));
    EXPECT_EQ(program.output().find("SelectTarget"), std::string::npos);
}
