// The installed programs run as their units start them: the host as an unprivileged user with
// only CAP_SYS_NICE streams to the installed target at the real-time priority it asks for;
// without the capability it says so once and keeps serving; rsyslog on the shipped snippet
// writes its lines with their severities.

#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "install/helpers/InstallRig.h"
#include "target/helpers/TargetProcess.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace installtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* REFUSAL =
    "Real-time priority refused: streaming and recording need root, CAP_SYS_NICE or ulimit -r 99 -e 20";
constexpr int WAIT_MS = 60000; // generous: sanitizer builds on two busy cores

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool waitFor(const std::function<bool()>& done, int ms = WAIT_MS) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        pause(20);
    }
    return true;
}

// A thread of the host that was not there before the stream and runs at `expected`.
int newThreadAt(int pid, const std::set<int>& before, const Scheduling& expected) {
    for (const int tid : threads(pid)) {
        const Scheduling s = scheduling(tid);
        if (before.count(tid) == 0 && s.policy == expected.policy &&
            s.priority == expected.priority) {
            return tid;
        }
    }
    return 0;
}

// A line of the rsyslog file: a time stamp (RFC 3339), the severity, then the text (the
// line starts with it).
bool hasLine(const std::string& file, const std::string& severity, const std::string& text) {
    for (const std::string& line : lines(file)) {
        const std::vector<std::string> w = words(line);
        const size_t at = line.find(' ' + severity + ' ');
        if (w.size() > 2 && w[0].size() >= 20 && w[0][4] == '-' && w[0][10] == 'T' &&
            w[1] == severity && at != std::string::npos &&
            line.compare(at + severity.size() + 2, text.size(), text) == 0) {
            return true;
        }
    }
    return false;
}

struct ModeCase {
    const char* name;
    const char* setting; // added to the installed settings file
    Scheduling worker;   // what the sender's worker thread runs at
    const char* logged;  // the worker's line
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class InstalledHost : public ::testing::TestWithParam<ModeCase> {};

TEST_P(InstalledHost, WithOnlyCapSysNiceStreamsAtTheRealTimePriorityItAsksFor) {
    const ModeCase c = GetParam();
    InstalledRoad road;
    ASSERT_TRUE(road.ok());
    std::ofstream(road.tree().at("/etc/vantorelle/vantorellehost_setting.inf"), std::ios::app)
        << c.setting;
    // Only the capability: with RLIMIT_RTPRIO 0 nothing else could grant real-time.
    ASSERT_TRUE(road.startHost(true));
    ASSERT_TRUE(road.startTarget());
    ASSERT_TRUE(road.upload(road.makeWave(4)));
    const std::string receiver = road.findTarget();
    ASSERT_NE(receiver, "");

    const int pid = road.host.pid();
    const std::vector<int> old = threads(pid);
    const std::set<int> before(old.begin(), old.end());
    const Ran connect = road.controller({"--command", "connect", road.hostAddress, receiver});
    ASSERT_EQ(connect.status, 0) << connect.out << road.diagnostics();
    int worker = 0;
    EXPECT_TRUE(waitFor([&] { return (worker = newThreadAt(pid, before, c.worker)) != 0; }))
        << "no new thread at policy " << c.worker.policy << " priority " << c.worker.priority
        << road.diagnostics();

    const std::string summary = road.summary(1);
    ASSERT_NE(summary, "") << road.diagnostics();
    EXPECT_EQ(countLines(road.host.output(), c.logged), 1U) << road.diagnostics();
    EXPECT_EQ(countLines(road.host.output(), "Real-time priority refused"), 0U);
    const std::map<std::string, std::string> f = targettest::fields(summary);
    ASSERT_EQ(f.count("bytes"), 1U) << summary;
    EXPECT_GE(std::stoull(f.at("bytes")), 4ULL * 44100 * 4) << summary; // the tone, at least
    // The host ran as the unprivileged user all along.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(NOBODY));
}

INSTANTIATE_TEST_SUITE_P(
    ThredModes, InstalledHost,
    ::testing::Values(
        ModeCase{"Critical", "", {SCHED_FIFO, 99}, "Worker Thread Priority change CRITICAL"},
        ModeCase{"High", "ThredMode=0\n", {SCHED_RR, 10}, "Worker Thread Priority change HIGH"}),
    [](const ::testing::TestParamInfo<ModeCase>& param) { return std::string(param.param.name); });

TEST(InstalledHostWithoutCapability, LogsTheRefusalOnceAndKeepsServingControllers) {
    InstalledRoad road;
    ASSERT_TRUE(road.ok());
    ASSERT_TRUE(road.startHost(false));
    ASSERT_TRUE(road.startTarget());
    ASSERT_TRUE(road.upload(road.makeWave(2)));
    const std::string receiver = road.findTarget();
    ASSERT_NE(receiver, "");

    // The sender's worker cannot run without real-time scheduling: each connect ends with
    // the worker's error, the host itself runs on.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        road.controller({"--command", "connect", road.hostAddress, receiver});
        EXPECT_TRUE(waitFor([&] {
            return countLines(road.host.output(), "Worker Thread Priority set Error") ==
                   static_cast<size_t>(attempt);
        })) << road.diagnostics();
    }
    EXPECT_TRUE(road.host.running());
    EXPECT_EQ(road.status(), "Disconnect") << road.diagnostics();
    EXPECT_EQ(countLines(road.host.output(), REFUSAL), 1U) << road.diagnostics();
    EXPECT_EQ(road.host.stop(), 0) << road.diagnostics();
}

// rsyslogd on a configuration of its own (pid file and work folder in a scratch folder) that
// includes the shipped snippet with only its output file changed, in the host's namespace.
class Rsyslog {
public:
    Rsyslog(const Installed& tree, const testhelpers::NetNamespace& machine) : machine_(machine) {
        std::string snippet = readFile(tree.at("/etc/rsyslog.d/30-vantorelle.conf"));
        const std::string shipped = "file=\"/var/log/vantorelle.log\"";
        const size_t at = snippet.find(shipped);
        if (!dir_.ok() || at == std::string::npos) {
            return;
        }
        snippet.replace(at, shipped.size(), "file=\"" + file() + "\"");
        std::ofstream(dir_.path() + "/snippet.conf") << snippet;
        std::ofstream(dir_.path() + "/rsyslog.conf")
            << "global(workDirectory=\"" << dir_.path() << "\")\n"
            << "include(file=\"" << dir_.path() << "/snippet.conf\")\n";
        started_ = process_.start(machine, {"-n", "-f", dir_.path() + "/rsyslog.conf", "-i",
                                            dir_.path() + "/rsyslogd.pid"});
    }
    ~Rsyslog() {
        if (process_.running()) {
            EXPECT_EQ(process_.stop(), 0) << process_.output();
        }
    }
    Rsyslog(const Rsyslog&) = delete;
    Rsyslog& operator=(const Rsyslog&) = delete;

    std::string file() const { return dir_.path() + "/vantorelle.log"; }
    std::string lines() const { return readFile(file()); }
    // What rsyslogd printed, its configuration and what it wrote, for failure messages.
    std::string diagnostics() {
        return std::string(process_.running() ? "running" : "not running") + "\n" +
               process_.output() + "\n--- configuration:\n" +
               readFile(dir_.path() + "/rsyslog.conf") + readFile(dir_.path() + "/snippet.conf") +
               "\n--- file:\n" + lines();
    }

    // Sends one datagram to [::1]:19640 in the namespace.
    bool send(const std::string& datagram) const {
        bool sent = false;
        machine_.run([&] {
            NUVEL::Socket s;
            NUVEL::IPAddress to;
            to.addr[15] = 1;
            to.set_port(19640);
            sent =
                s.open(NUVEL::Socket::UDPV6ONLY) &&
                s.sendToV6(NUVEL::BufferCS_const(reinterpret_cast<const uint8_t*>(datagram.data()),
                                                 datagram.size()),
                           to, false);
        });
        return sent;
    }
    // Started and receiving: a probe line sent until it is in the file.
    bool ready() {
        if (!started_) {
            return false;
        }
        int n = 0;
        return waitFor([&] {
            const std::string probe = "probe " + std::to_string(++n);
            return (process_.running() && send("<134>Jan  1 00:00:00 localhost " + probe) &&
                    (pause(100), true) && lines().find(probe) != std::string::npos);
        });
    }

private:
    const testhelpers::NetNamespace& machine_;
    ScratchDir dir_{"rsyslog"};
    hosttest::HostProcess process_{"/usr/sbin/rsyslogd"};
    bool started_ = false;
};

TEST(RsyslogSnippet, WritesTheHostsLinesWithTheirSeverities) {
    if (::access("/usr/sbin/rsyslogd", X_OK) != 0) {
        GTEST_SKIP() << "rsyslogd is not installed (scripts/setup.sh installs it)";
    }
    InstalledRoad road;
    ASSERT_TRUE(road.ok());
    Rsyslog rsyslog(road.tree(), road.hostMachine());
    ASSERT_TRUE(rsyslog.ready()) << rsyslog.diagnostics();
    // Without the capability the host also logs a warning, and an error on connect.
    ASSERT_TRUE(road.startHost(false));
    ASSERT_TRUE(road.startTarget());
    ASSERT_TRUE(road.upload(road.makeWave(1)));
    const std::string receiver = road.findTarget();
    ASSERT_NE(receiver, "");
    road.controller({"--command", "connect", road.hostAddress, receiver});
    // Another facility than local0 stays out of the file.
    ASSERT_TRUE(rsyslog.send("<14>Jan  1 00:00:00 localhost not ours"));

    // "2026-12-13T09:41:07+01:00 warning Real-time priority refused: ..."
    const struct {
        const char* severity;
        std::string text;
    } expected[] = {{"info", "Main Thread Priority set NORMAL"},
                    {"info", "Bind : "},
                    {"warning", REFUSAL},
                    {"err", "Worker Thread Priority set Error"}};
    for (const auto& e : expected) {
        EXPECT_TRUE(waitFor([&] { return hasLine(rsyslog.lines(), e.severity, e.text); }))
            << e.severity << " " << e.text << "\n"
            << rsyslog.diagnostics();
    }
    EXPECT_EQ(countLines(rsyslog.lines(), "not ours"), 0U);
}

} // namespace
} // namespace installtest
