// The host's settings file, command line and logging switches, and the program's start and
// stop as a process: defaults, a rejected file, standard output, pinning, signals and a host
// without real-time rights.

#include "foundation/FileInf.h"
#include "host/HostSetting.h"
#include "host/helpers/HostProcess.h"
#include "management/Find.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace hosttest;
using NUVEL::Clock;
using VantorelleHost::HostSetting;

// Parses the settings from text in memory, so no file on disk is involved; defaultName is used as
// the host name when the text gives none.
HostSetting read(const std::string& text, const std::string& defaultName = "") {
    NUVEL::FileInf file;
    file.set_string(text);
    return VantorelleHost::readHostSetting(file, defaultName);
}

TEST(HostSettingTest, DefaultsWithoutAnyKey) {
    // Empty text yields every default, including a 1 ms cycle, thread mode 1, an info cycle of 100
    // ms and -1 for all three CPU fields.
    const HostSetting s = read("");
    EXPECT_EQ(s.hostName, "VantorelleHost");
    EXPECT_EQ(s.cycleTime.get(), Clock::fromMilli(1).get());
    EXPECT_EQ(s.cycleMinTime.get(), 0u);
    EXPECT_EQ(s.targetProfileLimitTime.get(), 0u);
    EXPECT_EQ(s.thredMode, 1u);
    EXPECT_EQ(s.infoCycle.get(), Clock::fromMilli(100).get());
    EXPECT_FALSE(s.flexCycle);
    EXPECT_FALSE(s.flexRandom);
    EXPECT_EQ(s.interfaceNo, 0);
    EXPECT_EQ(s.latencyBuffer.get(), 0u);
    EXPECT_EQ(s.cpuSend, -1);
    EXPECT_EQ(s.cpuOtherFirst, -1);
    EXPECT_EQ(s.cpuOtherCount, -1);
    // The default name applies only when the text has no HostName key, as the next line shows.
    EXPECT_EQ(read("", "fromArgs").hostName, "fromArgs");
    EXPECT_EQ(read("HostName=named\n", "fromArgs").hostName, "named");
}

// A CpuOther value and the first CPU and count it must yield.
struct CpuCase {
    const char* value;
    int first;
    int count;
};

TEST(HostSettingTest, CpuOtherForms) {
    // A range a-b gives first a and count b - a + 1, so 2-3 gives 2 and 2. A single number n gives
    // n and 1. A reversed or non-numeric value, or -1, leaves both at -1.
    const CpuCase cases[] = {
        {"2-3", 2, 2},   {"0", 0, 1},     {"-1", -1, -1},  {"5", 5, 1},     {"0-1", 0, 2},
        {"3-2", -1, -1}, {"x-3", -1, -1}, {"abc", -1, -1}, {"1-x", -1, -1},
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(c.value);
        // One line per case, so every key is judged with all other keys at their defaults.
        const HostSetting s = read(std::string("CpuOther=") + c.value + "\n");
        EXPECT_EQ(s.cpuOtherFirst, c.first);
        EXPECT_EQ(s.cpuOtherCount, c.count);
    }
}

TEST(HostSettingTest, NumbersAreJudgedAfterReading) {
    struct Case {
        const char* line;
        // Checks the one field the line sets, since each key needs a different comparison.
        std::function<bool(const HostSetting&)> holds;
    };
    // Times are read as microseconds: 500 is 500 µs and 20000 is 20 ms. An unreadable or negative
    // CycleTime keeps the 1 ms default, while an unreadable InfoCycle becomes 0. A
    // TargetProfileLimitTime of 100 reads as 0 and 101 is kept. A negative ThredMode gives 1 and a
    // word gives 0.
    const Case cases[] = {
        {"TargetProfileLimitTime=100", [](auto& s) { return s.targetProfileLimitTime == 0; }},
        {"TargetProfileLimitTime=101",
         [](auto& s) { return s.targetProfileLimitTime == Clock::fromMicro(101); }},
        {"ThredMode=-1", [](auto& s) { return s.thredMode == 1; }},
        {"ThredMode=16", [](auto& s) { return s.thredMode == 16; }},
        {"ThredMode=none", [](auto& s) { return s.thredMode == 0; }},
        {"CycleTime=abc", [](auto& s) { return s.cycleTime == Clock::fromMilli(1); }},
        {"CycleTime=500", [](auto& s) { return s.cycleTime == Clock::fromMicro(500); }},
        {"CycleTime=-5", [](auto& s) { return s.cycleTime == Clock::fromMilli(1); }},
        {"InfoCycle=abc", [](auto& s) { return s.infoCycle == 0; }},
        {"CycleMinTime=250", [](auto& s) { return s.cycleMinTime == Clock::fromMicro(250); }},
        {"LatencyBuffer=20000", [](auto& s) { return s.latencyBuffer == Clock::fromMilli(20); }},
        {"Interface=3", [](auto& s) { return s.interfaceNo == 3; }},
        {"Interface=-3", [](auto& s) { return s.interfaceNo == 0; }},
        {"CpuSend=0", [](auto& s) { return s.cpuSend == 0; }},
        {"CpuSend=abc", [](auto& s) { return s.cpuSend == -1; }},
        {"CpuSend=3", [](auto& s) { return s.cpuSend == 3; }},
        {"FlexCycle=enable", [](auto& s) { return s.flexCycle && !s.flexRandom; }},
        {"FlexCycle=random", [](auto& s) { return s.flexCycle && s.flexRandom; }},
        {"FlexCycle=other", [](auto& s) { return !s.flexCycle && !s.flexRandom; }},
        {"CycleTime=", [](auto& s) { return s.cycleTime == Clock::fromMilli(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(c.holds(read(std::string(c.line) + "\n")));
    }
}

TEST(HostSettingTest, LogSwitchesFollowDebugAndTheCommandLineWord) {
    struct Case {
        const char* debug;
        bool word;
        VantorelleHost::LogSwitches expected;
    };
    // Level 6 is the normal level and 7 comes with Debug=debug or the command-line word. Only
    // stdout, or the word, sends lines to standard output. An empty Debug turns logging off with
    // level -1, while an unknown value with the word turns it on.
    const Case cases[] = {
        {"enable", false, {true, 6, false}}, {"enable", true, {true, 7, true}},
        {"debug", false, {true, 7, false}},  {"debug", true, {true, 7, true}},
        {"stdout", false, {true, 6, true}},  {"stdout", true, {true, 7, true}},
        {"", false, {false, -1, false}},     {"other", true, {true, 7, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.debug) + (c.word ? " with the word" : ""));
        const VantorelleHost::LogSwitches l = VantorelleHost::logSwitches(c.debug, c.word);
        EXPECT_EQ(l.on, c.expected.on);
        EXPECT_EQ(l.level, c.expected.level);
        EXPECT_EQ(l.toStdout, c.expected.toStdout);
    }
}

TEST(HostSettingTest, CommandLineNamesFileHostAndDebugWord) {
    const char* full[] = {"VantorelleHost", "/etc/x.inf", "studio", "verbose", "debug"};
    // Argument 1 is the settings path and argument 2 the host name; debug is found here as
    // argument 4, after an unrelated word.
    const VantorelleHost::HostCommandLine a = VantorelleHost::parseCommandLine(5, full);
    EXPECT_EQ(a.settingsPath, "/etc/x.inf");
    EXPECT_EQ(a.hostName, "studio");
    EXPECT_TRUE(a.debugWord);
    const char* bare[] = {"VantorelleHost"};
    const VantorelleHost::HostCommandLine b = VantorelleHost::parseCommandLine(1, bare);
    // With no arguments all three stay empty or false, and the program falls back to the default
    // path and name.
    EXPECT_TRUE(b.settingsPath.empty());
    EXPECT_TRUE(b.hostName.empty());
    EXPECT_FALSE(b.debugWord);
    const char* debugSecond[] = {"VantorelleHost", "", "debug"};
    // debug in the place of the host name is taken as that name, not as the word.
    EXPECT_FALSE(VantorelleHost::parseCommandLine(3, debugSecond).debugWord)
        << "the second argument is the host name";
    // Only the file name of the default path is checked, not its directory.
    EXPECT_EQ(VantorelleHost::defaultSettingsPath().substr(
                  VantorelleHost::defaultSettingsPath().rfind('/') + 1),
              "vantorellehost_setting.inf");
}

// The port of the host's "VL1" registration, found as a controller finds it; 0 when none.
uint16_t findControlPort(const testhelpers::NetNamespace& ns, std::string& hostName) {
    uint16_t port = 0;
    // The lambda runs inside the rig's network namespace; port and hostName are written through
    // the captured references.
    ns.run([&] {
        SORVANI::Find::Setting s;
        s.wantedID = 0;
        s.loopback = true;
        s.name = "tester";
        SORVANI::Find find(s);
        // If discovery cannot open, the result is 0, the same as finding no host.
        if (!find.open()) {
            return;
        }
        // The responder answers at the idle scheduling class: ask again on a busy machine.
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            std::map<NUVEL::IPAddress, SORVANI::Find::FindTargetSt> targets;
            if (!find.findTarget(targets)) {
                continue;
            }
            for (const auto& [address, target] : targets) {
                NUVEL::IPAddress receiver;
                uint16_t version = 0;
                std::string name;
                SORVANI::Find::SynchroNodeInfo info;
                // Only the registration named VL1 gives the control port; if several targets have
                // one, the last one found wins.
                if (find.getPort(address, SORVANI::Find::MODE_KIND4 | SORVANI::Find::MODE_NUMBER0,
                                 1, receiver, version, name, info) &&
                    name == "VL1") {
                    port = receiver.get_port();
                    hostName = target.name;
                }
            }
            if (port == 0) {
                NUVEL::Clock::sleep(NUVEL::Clock::fromMilli(100));
            }
        }
    });
    return port;
}

// Reads lines until the status report's state; true when it came.
bool answersStatus(const testhelpers::NetNamespace& ns, uint16_t port) {
    Controller c;
    return c.connect(ns, port) && c.registerForReports() != "<none>";
}

TEST(HostProgramTest, WithoutFileOrArgumentsStartsSilentlyAndRegistersVL1) {
    struct stat st {};
    // The host reads the default path when given no arguments, so a file there would change the
    // defaults under test.
    ASSERT_NE(::stat(VantorelleHost::defaultSettingsPath().c_str(), &st), 0)
        << "a settings file beside the test binary would change this case";
    HostRig rig("", "defaults", false);
    ASSERT_TRUE(rig.launch({}));
    std::string name;
    const uint16_t port = findControlPort(rig.ns, name);
    ASSERT_NE(port, 0);
    EXPECT_EQ(name, "VantorelleHost");
    EXPECT_TRUE(answersStatus(rig.ns, port));
    // stop returns the program's exit status.
    EXPECT_EQ(rig.host.stop(), 0);
    // Without a Debug key nothing is logged and nothing is printed to standard output.
    EXPECT_TRUE(rig.log.messages().empty()) << rig.log.dump();
    EXPECT_EQ(rig.host.output(), "");
}

TEST(HostProgramTest, FileWithATabIsRejectedAsAWhole) {
    // The tab makes the whole file be rejected, so its Debug=stdout is not applied either; that is
    // why no messages appear below.
    HostRig rig("Debug=stdout\nHostName=tabbed\n\tCycleTime=500\n", "tab", false);
    ASSERT_TRUE(rig.launch({rig.file.path(), "argname"}));
    std::string name;
    ASSERT_NE(findControlPort(rig.ns, name), 0);
    // The name therefore comes from the second argument.
    EXPECT_EQ(name, "argname") << "the file's host name is not read";
    EXPECT_EQ(rig.host.stop(), 0);
    EXPECT_TRUE(rig.log.messages().empty()) << rig.log.dump();
}

TEST(HostProgramTest, DebugStdoutPrintsAtLevelSixUnlessTheWordAsksForSeven) {
    for (const bool word : {false, true}) {
        SCOPED_TRACE(word ? "with debug" : "without debug");
        HostRig rig("Debug=stdout\n", "stdout", false);
        std::vector<std::string> args = {rig.file.path(), "named"};
        if (word) {
            args.push_back("debug");
        }
        ASSERT_TRUE(rig.launch(args));
        // The recorder's registration line marks the host as up before it is stopped.
        ASSERT_TRUE(rig.log.waitFor("Regist Port : 1 : 19644 Vedivur"));
        EXPECT_EQ(rig.host.stop(), 0);
        const std::string out = rig.host.output();
        EXPECT_NE(out.find("Bind : "), std::string::npos) << out;
        EXPECT_NE(out.find("Main Thread Priority set NORMAL"), std::string::npos);
        // wt start is a level-7 line, so it appears only when the debug word raises the level.
        EXPECT_EQ(out.find("wt start") != std::string::npos, word) << "a level-7 line";
        EXPECT_EQ(rig.log.has("wt start"), word);
        EXPECT_TRUE(rig.log.has("Bind : ", false)) << "the log port gets the lines as well";
    }
}

TEST(HostProgramTest, OccupiedModePinsTheMainThreadToCpuOther) {
    // ThredMode 16 with CpuOther 0 is the case that pins the main thread.
    HostRig rig("Debug=enable\nThredMode=16\nCpuOther=0\n", "pin", false);
    ASSERT_TRUE(rig.launch({rig.file.path()}));
    ASSERT_TRUE(rig.log.waitFor("Bind : ", LONG_WAIT_MS, false));
    EXPECT_TRUE(rig.log.has("Main Thread CPU set 0,1")) << rig.log.dump();
    EXPECT_TRUE(rig.log.has("Main Thread Priority set NORMAL"));
}

// The scheduling policy of every thread of a process, from /proc (field 41 of each task's
// stat: 0 normal, 1 FIFO, 2 round robin, 5 idle), keyed by thread id.
std::map<long, int> threadPolicies(pid_t pid) {
    // Thread ids mapped to policy numbers, one entry for each task whose stat line was read this
    // far.
    std::map<long, int> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The name in parentheses may hold spaces: count fields after its closing one.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Skips the closing parenthesis and the space after it, so the first field read is field
        // 3.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        // i is the number of the field just read. A line that ends before field 41 adds no entry.
        for (int i = 3; i <= 41 && fields >> field; ++i) {
            if (i == 41) {
                // The task directory's name is the thread id.
                out[std::stol(entry.path().filename())] = std::stoi(field);
            }
        }
    }
    return out;
}

TEST(HostProgramTest, MainThreadRunsInTheNormalClassUnlessTheSettingsAskForIdle) {
    constexpr int SCHED_OTHER_POLICY = 0;
    constexpr int SCHED_IDLE_POLICY = 5;
    const struct {
        const char* name;
        const char* settings;
        int mainPolicy;
        const char* line;
    } cases[] = {
        {"default", "Debug=stdout\n", SCHED_OTHER_POLICY, "Main Thread Priority set NORMAL"},
        {"idle asked for", "Debug=stdout\nMainThreadIdle=enable\n", SCHED_IDLE_POLICY,
         "Main Thread Priority set IDLE"},
        {"another value", "Debug=stdout\nMainThreadIdle=on\n", SCHED_OTHER_POLICY,
         "Main Thread Priority set NORMAL"},
    };
    // Each case launches its own host with its own settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig(c.settings, "class", false);
        ASSERT_TRUE(rig.launch({rig.file.path()}));
        ASSERT_TRUE(rig.log.waitFor("Regist Port : 1 : 19644 Vedivur"));
        EXPECT_TRUE(rig.log.has(c.line)) << rig.log.dump();
        const std::map<long, int> policies = threadPolicies(rig.host.pid());
        // The main thread's id equals the process id, so it must appear among the tasks.
        ASSERT_EQ(policies.count(rig.host.pid()), 1u);
        EXPECT_EQ(policies.at(rig.host.pid()), c.mainPolicy);
        // Every other thread (the log printer, the discovery responder, the recorder) keeps
        // a class that a busy neighbour cannot starve, whatever the main thread runs at.
        for (const auto& [tid, policy] : policies) {
            if (tid != rig.host.pid()) {
                EXPECT_NE(policy, SCHED_IDLE_POLICY) << "thread " << tid;
            }
        }
        EXPECT_EQ(rig.host.stop(), 0);
    }
}

TEST(HostProgramTest, TermAndIntEndTheHostWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        HostRig rig("", "signal");
        ASSERT_TRUE(rig.start());
        // stop(signal) delivers the given signal and returns the exit status, which must be 0 for
        // both.
        EXPECT_EQ(rig.host.stop(signal), 0);
        // Shut down in order: the recorder, then the responder.
        EXPECT_TRUE(rig.log.waitFor("Target close"));
        const std::vector<std::string> m = rig.log.messages();
        const auto sink = std::find(m.begin(), m.end(), "Sink close");
        const auto target = std::find(m.begin(), m.end(), "Target close");
        ASSERT_NE(sink, m.end()) << rig.log.dump();
        ASSERT_NE(target, m.end());
        // Pointers into the same message list, so the comparison means that Sink close came first.
        EXPECT_LT(sink, target);
        // The sockets must not report a wait error when the host closes them on the way out.
        EXPECT_FALSE(rig.log.has("Socket Wait Error"));
    }
}

TEST(HostProgramTest, WithoutRealTimeRightsSaysSoOnceAndStillServes) {
    HostRig rig("Debug=debug\n", "nort", false);
    // setpriv removes CAP_SYS_NICE from the bounding set, so the host cannot raise any thread to
    // real-time priority.
    ASSERT_TRUE(rig.launch({rig.file.path()}, {"setpriv", "--bounding-set=-sys_nice", "--"}));
    ASSERT_TRUE(rig.log.waitFor("Bind : ", LONG_WAIT_MS, false)) << rig.host.output();
    const std::string refused =
        "Real-time priority refused: streaming and recording need root, CAP_SYS_NICE or "
        "ulimit -r 99 -e 20";
    EXPECT_TRUE(rig.log.waitFor(refused));
    // Without real-time rights the control port still answers a status request.
    EXPECT_TRUE(answersStatus(rig.ns, rig.boundPort()));
    EXPECT_EQ(rig.host.stop(), 0);
    EXPECT_TRUE(rig.log.waitFor("Target close"));
    // The refusal is logged once, however many threads try for real-time priority.
    EXPECT_EQ(rig.log.count(refused), 1u);
}

} // namespace
