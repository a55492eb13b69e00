// Misbehaving peers around a streaming host: targets that die or freeze mid-stream,
// controllers killed in the middle of an upload, a storm of junk datagrams at the target's
// ports from a third machine, controllers that send broken frames, and a hundred controllers
// that take the reports at once. Each case runs reliability::trials() trials (10 in CI,
// 100 with VANTORELLE_RELIABILITY=long).

#include "helpers/ChildProcess.h"
#include "reliability/helpers/Impair.h"
#include "system/helpers/SystemRig.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using hosttest::Controller;
using systemtest::Host;
using systemtest::Road;

namespace {

using Clock = std::chrono::steady_clock;

void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The lines of a program's output that hold any of `words`.
std::string linesWith(const std::string& text, const std::vector<std::string>& words) {
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        for (const std::string& w : words) {
            if (line.find(w) != std::string::npos) {
                out += line + "\n";
                break;
            }
        }
    }
    return out;
}

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The control port in a listed host address "fe80::2,40965%2".
uint16_t hostPort(const Host& h) {
    const size_t comma = h.address.find(',');
    return static_cast<uint16_t>(std::stoul(h.address.substr(comma + 1)));
}

// The IPv6 address in "fe80::3,19646%2".
std::string addressPart(const std::string& listed) {
    return listed.substr(0, listed.find(','));
}

pid_t onlyPid(const testhelpers::NetNamespace& machine) {
    const std::vector<pid_t> pids = reliability::namespacePids(machine);
    return pids.size() == 1 ? pids.front() : -1;
}

// The sender's receive time-out with the host's default info interval, plus room for the
// host's 100-ms periodic step that reports the state on two busy cores.
constexpr long RECEIVE_TIMEOUT_MS = 1000;
constexpr long REPORT_SLACK_MS = 2000;

class Peers : public ::testing::Test {
protected:
    Peers() { reliability::smallQuarantine(); } // before the road's programs start

    void SetUp() override {
        ASSERT_TRUE(road.ok());
        host = road.startHost("Player");
        ASSERT_NE(host, nullptr);
    }

    // A controller on the host's machine that takes the reports.
    bool reportTo(Controller& c) {
        return c.connect(host->machine, hostPort(*host)) && c.registerForReports() != "<none>";
    }

    // Connects the host to the target and waits until it reports Play.
    bool play(Controller& reports, const std::string& receiver) {
        return road.connect(*host, receiver) && reports.waitForLine("Status", "Play", 60000);
    }

    // The host's sample once it has closed the connections it was left with (its descriptors
    // back to those of `before`), or after 20 s.
    reliability::ProcessSampleSt settled(const reliability::ProcessSampleSt& before) {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
        reliability::ProcessSampleSt s = reliability::sampleProcess(host->process.pid());
        while (s.descriptors > before.descriptors && Clock::now() < until) {
            pauseMs(100);
            s = reliability::sampleProcess(host->process.pid());
        }
        return s;
    }

    void printTimes(const char* what, std::vector<long> ms) {
        if (ms.empty()) {
            return;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s: %zu trials, Disconnect after %ld / %ld / %ld ms (min / median / max)\n",
                    what, ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
        std::fflush(stdout);
    }

    // Kills (SIGKILL) or freezes (SIGSTOP, later SIGCONT) the target mid-stream, trial after
    // trial: the host must report Disconnect within its receive time-out and play again on
    // the next Connect.
    void vanishingTarget(bool freeze) {
        ASSERT_TRUE(road.startTarget({}));
        const std::string source = road.work("vanish.wav");
        ASSERT_TRUE(reliability::makeNoise(source, 3));
        ASSERT_TRUE(road.upload(*host, source, true));
        const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
        ASSERT_FALSE(receiver.empty());
        Controller reports;
        ASSERT_TRUE(reportTo(reports));
        std::mt19937 random(7);
        std::vector<long> times;
        unsigned streams = 0;
        for (unsigned trial = 0; trial < reliability::trials(); ++trial) {
            ASSERT_TRUE(play(reports, receiver))
                << "trial " << trial << ": the host does not play again\n"
                << reports.seen() << road.diagnostics();
            ++streams;
            pauseMs(std::uniform_int_distribution<int>(300, 1000)(random));
            const pid_t pid = onlyPid(road.targetMachine());
            ASSERT_GT(pid, 0);
            const Clock::time_point at = Clock::now();
            ASSERT_EQ(::kill(pid, freeze ? SIGSTOP : SIGKILL), 0);
            const bool reported = reports.waitForLine("Status", "Disconnect", 60000);
            const long ms = elapsedMs(at);
            ASSERT_TRUE(reported) << "trial " << trial << "\n" << road.diagnostics();
            times.push_back(ms);
            EXPECT_LE(ms, RECEIVE_TIMEOUT_MS + REPORT_SLACK_MS) << "trial " << trial;
            EXPECT_TRUE(host->process.running()) << road.diagnostics();
            if (freeze) {
                ASSERT_EQ(::kill(pid, SIGCONT), 0);
                // The thawed receiver ends the stream by its own time-out.
                ASSERT_FALSE(road.summary(streams, 60000).empty()) << "trial " << trial;
            } else {
                ASSERT_FALSE(road.target.running());
                ASSERT_TRUE(road.restartTarget()) << "trial " << trial;
                streams = 0;
            }
        }
        printTimes(freeze ? "target stopped" : "target killed", times);
        // The last trial's target plays to the end of a fresh upload.
        ASSERT_TRUE(road.upload(*host, source));
        ASSERT_TRUE(play(reports, receiver));
        const std::string summary = road.summary(streams + 1);
        const systemtest::Match m =
            systemtest::matchAudio(reliability::widenedFrames(source), Road::streamAudio(summary));
        EXPECT_TRUE(m.whole()) << m.describe() << "\n" << road.diagnostics();
    }

    Road road;
    Host* host = nullptr;
};

} // namespace

TEST_F(Peers, TargetKilledMidStream) {
    vanishingTarget(false);
}

TEST_F(Peers, TargetStoppedMidStream) {
    vanishingTarget(true);
}

// A controller killed while it uploads: the host keeps serving, and the next upload starts
// from nothing (what the killed one sent is gone).
TEST_F(Peers, ControllerKilledMidUpload) {
    ASSERT_TRUE(road.startTarget({}));
    const std::string big = road.work("big.wav");
    const std::string small = road.work("small.wav");
    ASSERT_TRUE(reliability::makeNoise(big, 8));
    ASSERT_TRUE(reliability::makeNoise(small, 2));
    // How long a whole upload of the big file takes here: the kills fall inside it.
    const Clock::time_point whole = Clock::now();
    ASSERT_TRUE(road.upload(*host, big));
    const int uploadMs = static_cast<int>(elapsedMs(whole));
    std::mt19937 random(11);
    const std::string controller = testhelpers::controllerProgram();
    const std::string output = road.work("killed-controller.out");
    unsigned midway = 0;
    for (unsigned trial = 0; trial < reliability::trials(); ++trial) {
        testhelpers::Background upload;
        ASSERT_TRUE(upload.start(controller, {"--command", "upload", host->address, big},
                                 road.controllerMachine().name(), output));
        pauseMs(std::uniform_int_distribution<int>(uploadMs / 10, uploadMs * 9 / 10)(random));
        midway += upload.running() ? 1 : 0;
        upload.stop(); // SIGTERM: the controller has no handler for it
        ASSERT_TRUE(host->process.running()) << "trial " << trial << "\n" << road.diagnostics();
        ASSERT_TRUE(road.upload(*host, small)) << "trial " << trial << "\n" << road.diagnostics();
    }
    std::printf("controller killed mid-upload: %u trials, %u killed while uploading (upload "
                "takes %d ms)\n",
                reliability::trials(), midway, uploadMs);
    EXPECT_GE(midway, reliability::trials() / 2) << "too few kills fell inside an upload";
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    ASSERT_TRUE(road.connect(*host, receiver));
    const std::string summary = road.summary(1);
    const systemtest::Match m =
        systemtest::matchAudio(reliability::widenedFrames(small), Road::streamAudio(summary));
    EXPECT_TRUE(m.whole()) << "the last upload is not all that plays: " << m.describe() << "\n"
                           << road.diagnostics();
}

namespace {

// Junk for the storm: random bytes, datagrams shaped like management and stream packets with
// bytes flipped, and compact stream frames with random markers.
std::vector<uint8_t> junk(std::mt19937& random, unsigned kind) {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::vector<uint8_t> d;
    if (kind == 0) {
        d.resize(std::uniform_int_distribution<size_t>(0, 1400)(random));
        for (uint8_t& b : d) {
            b = static_cast<uint8_t>(byte(random));
        }
        return d;
    }
    if (kind == 1) {
        static const uint16_t MESSAGES[] = {0,  1,  2,  8,  9,  10, 11, 12,     13,     14,    72,
                                            73, 74, 75, 76, 77, 78, 80, 0x8000, 0x8002, 0xFFFF};
        const size_t payload = 8 * std::uniform_int_distribution<size_t>(0, 64)(random);
        d.resize(16 + payload);
        const uint16_t words[8] = {
            100,
            static_cast<uint16_t>(d.size()),
            MESSAGES[std::uniform_int_distribution<size_t>(0, std::size(MESSAGES) - 1)(random)],
            static_cast<uint16_t>(random()),
            static_cast<uint16_t>(random()),
            static_cast<uint16_t>(random()),
            static_cast<uint16_t>(random()),
            static_cast<uint16_t>(random())};
        for (size_t i = 0; i < 8; ++i) {
            d[2 * i] = static_cast<uint8_t>(words[i]);
            d[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        for (size_t i = 16; i < d.size(); ++i) {
            d[i] = static_cast<uint8_t>(byte(random));
        }
        const unsigned flips = std::uniform_int_distribution<unsigned>(0, 3)(random);
        for (unsigned i = 0; i < flips; ++i) {
            d[std::uniform_int_distribution<size_t>(0, d.size() - 1)(random)] ^=
                static_cast<uint8_t>(1u << (random() % 8));
        }
        return d;
    }
    d.resize(8 * std::uniform_int_distribution<size_t>(0, 160)(random) + 1);
    for (uint8_t& b : d) {
        b = static_cast<uint8_t>(byte(random));
    }
    return d;
}

// The UDP ports a program has open in its namespace.
std::set<uint16_t> udpPorts(const testhelpers::NetNamespace& machine) {
    const systemtest::Bytes b =
        systemtest::commandOutput("ip netns exec " + machine.name() + " ss -Huan");
    std::istringstream in(std::string(b.begin(), b.end()));
    std::set<uint16_t> ports;
    std::string line;
    while (std::getline(in, line)) {
        // "UNCONN 0 0 *:19642 *:*" or "[::]:19646"
        std::istringstream words(line);
        std::string w;
        for (int i = 0; i < 4 && words >> w; ++i) {
        }
        const size_t colon = w.rfind(':');
        if (colon != std::string::npos) {
            ports.insert(static_cast<uint16_t>(std::strtoul(w.c_str() + colon + 1, nullptr, 10)));
        }
    }
    return ports;
}

constexpr unsigned STORM_ROUND = 10000;    // datagrams per trial
constexpr unsigned ROUNDS_PER_STREAM = 10; // 100,000 datagrams while one stream plays

} // namespace

// 10,000 junk datagrams per trial from a third machine at 19642 and every port the target
// has open (the receiver's control, stream and compact ports), ten trials per stream: the
// stream arrives bit-exact all the same.
TEST_F(Peers, DatagramStormWhileStreaming) {
    ASSERT_TRUE(road.startTarget({}));
    const testhelpers::NetNamespace* storm = road.addMachine("storm");
    ASSERT_NE(storm, nullptr);
    const unsigned rounds = reliability::trials();
    const unsigned streams = (rounds + ROUNDS_PER_STREAM - 1) / ROUNDS_PER_STREAM;
    const std::string source = road.work("storm.wav");
    ASSERT_TRUE(reliability::makeNoise(source, 8));
    const systemtest::Frames expected = reliability::widenedFrames(source);
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    ASSERT_FALSE(receiver.empty());
    Controller reports;
    ASSERT_TRUE(reportTo(reports));
    const unsigned scope = storm->ifindex("eth0");
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_scope_id = scope;
    ASSERT_EQ(::inet_pton(AF_INET6, addressPart(receiver).c_str(), &to.sin6_addr), 1);
    unsigned done = 0;
    uint64_t sent = 0;
    for (unsigned s = 1; s <= streams; ++s) {
        ASSERT_TRUE(road.upload(*host, source));
        ASSERT_TRUE(play(reports, receiver)) << road.diagnostics();
        pauseMs(500); // the compact port is open once the stream runs
        std::set<uint16_t> ports = udpPorts(road.targetMachine());
        ports.insert(19642);
        const std::vector<uint16_t> targets(ports.begin(), ports.end());
        for (unsigned r = 0; r < ROUNDS_PER_STREAM && done < rounds; ++r, ++done) {
            std::mt19937 random(1000 + done);
            ASSERT_TRUE(storm->run([&] {
                const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    return;
                }
                for (unsigned i = 0; i < STORM_ROUND; ++i) {
                    const std::vector<uint8_t> d = junk(random, i % 3);
                    to.sin6_port = htons(targets[i % targets.size()]);
                    sent += ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
                                     sizeof to) >= 0
                                ? 1
                                : 0;
                    if (i % 50 == 49) {
                        pauseMs(1); // about 30,000 a second at most
                    }
                }
                ::close(fd);
            }));
        }
        const std::string summary = road.summary(s);
        ASSERT_FALSE(summary.empty());
        const systemtest::Match m = systemtest::matchAudio(expected, Road::streamAudio(summary));
        EXPECT_TRUE(m.whole()) << "stream " << s << ": " << m.describe() << "\n"
                               << summary << "\n"
                               << road.diagnostics();
        std::printf("storm stream %u: %s\n", s, summary.substr(0, summary.find(" level_")).c_str());
        EXPECT_TRUE(reports.waitForLine("Status", "Disconnect", 60000));
    }
    std::printf("datagram storm: %u trials of %u, %llu datagrams sent at the target's ports\n",
                done, STORM_ROUND, static_cast<unsigned long long>(sent));
    EXPECT_TRUE(host->process.running());
    EXPECT_TRUE(road.target.running());
}

namespace {

std::vector<uint8_t> frameHead(uint32_t length, uint8_t type) {
    return {static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            type,
            0,
            0,
            0,
            0,
            0};
}

// Broken frames of five kinds, by trial number.
std::vector<uint8_t> brokenFrame(unsigned trial, std::mt19937& random, const char*& kind) {
    std::vector<uint8_t> f;
    const auto garbage = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            f.push_back(static_cast<uint8_t>(random()));
        }
    };
    switch (trial % 5) {
    case 0: { // header frame whose lines have no "=" and no line ends, binary bytes
        kind = "malformed";
        const size_t n = 6 + random() % 2000;
        f = frameHead(static_cast<uint32_t>(n), 1);
        garbage(n);
        break;
    }
    case 1: // a header frame shorter than its sub-header
        kind = "short";
        f = frameHead(3, 1);
        garbage(3);
        break;
    case 2: // announces more than it sends, then the connection closes
        kind = "truncated";
        f = frameHead(100000, static_cast<uint8_t>(random() % 3));
        garbage(500);
        break;
    case 3: { // the largest length, sent whole: one line of 16 MiB in a header frame
        kind = "oversized";
        const uint32_t n = 0xFFFFFF;
        f = frameHead(n, 1);
        f.resize(f.size() + 6, 0);
        for (uint32_t i = 6; i < n - 2; ++i) {
            f.push_back(static_cast<uint8_t>('a' + i % 26));
        }
        f.push_back('\r');
        f.push_back('\n');
        break;
    }
    default: // an unknown type, then more bytes
        kind = "unknown-type";
        f = frameHead(64, static_cast<uint8_t>(3 + random() % 253));
        garbage(64 + random() % 4096);
        break;
    }
    return f;
}

} // namespace

// Controllers that send broken frames: the host stays up, its memory stays bounded and a
// well-behaved controller keeps getting its reports and answers while a stream plays.
TEST_F(Peers, BrokenControllerFrames) {
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = road.work("frames.wav");
    ASSERT_TRUE(reliability::makeNoise(source, 3));
    ASSERT_TRUE(road.upload(*host, source, true));
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    Controller good;
    ASSERT_TRUE(reportTo(good));
    ASSERT_TRUE(play(good, receiver));
    std::mt19937 random(5);
    std::vector<long> rss;
    std::map<std::string, unsigned> kinds;
    std::map<std::string, long> answerMs; // longest wait of the good controller per kind
    const reliability::ProcessSampleSt before = reliability::sampleProcess(host->process.pid());
    for (unsigned trial = 0; trial < reliability::trials(); ++trial) {
        const char* kind = "";
        const std::vector<uint8_t> frame = brokenFrame(trial, random, kind);
        ++kinds[kind];
        {
            Controller bad;
            ASSERT_TRUE(bad.connect(host->machine, hostPort(*host)));
            static_cast<void>(bad.sendRaw(NUVEL::BufferCS_const(frame.data(), frame.size())));
            static_cast<void>(bad.drain(100));
        }
        // The good controller is still served: it asks for the state and gets it (Pause shows
        // while the host rewinds at the loop tag).
        const Clock::time_point asked = Clock::now();
        ASSERT_TRUE(good.sendLine("Request", "Status")) << kind;
        const std::string state = good.waitFor("Status", 30000);
        answerMs[kind] = std::max(answerMs[kind], elapsedMs(asked));
        ASSERT_TRUE(state == "Play" || state == "Pause")
            << "trial " << trial << " (" << kind << "): " << state << "\n"
            << linesWith(host->process.output(), {"timeout", "buffer", "Loop:", "wth", "Unknown"})
            << road.diagnostics();
        ASSERT_TRUE(host->process.running()) << kind << "\n" << road.diagnostics();
        rss.push_back(reliability::sampleProcess(host->process.pid()).rssKb);
    }
    const reliability::ProcessSampleSt after = settled(before);
    std::printf("broken controller frames: %u trials (", reliability::trials());
    for (const auto& [k, n] : kinds) {
        std::printf(" %s=%u (answer within %ld ms)", k.c_str(), n, answerMs[k]);
    }
    std::printf(
        " ); host rss %ld -> %ld kB (max %ld), descriptors %ld -> %ld, threads %ld -> %ld\n",
        before.rssKb, after.rssKb, *std::max_element(rss.begin(), rss.end()), before.descriptors,
        after.descriptors, before.threads, after.threads);
    EXPECT_LE(after.descriptors, before.descriptors) << "a connection was left open";
    // A 16-MiB frame and its copies are the most one connection may cost.
    EXPECT_LT(after.rssKb - before.rssKb, 96L * 1024) << "host memory grows with broken frames";
    good.sendLine("Seek", "Quit");
    const std::string summary = road.summary(1);
    const reliability::LoopCheckSt loops = reliability::checkLoops(
        reliability::widenedFrames(source), targettest::fields(summary).at("file"));
    EXPECT_EQ(loops.foreign, 0u) << loops.describe();
    EXPECT_LE(loops.cut, 1u) << loops.describe();
}

// A hundred controllers connect and take the reports while a stream plays; every one of them
// gets the state and the play position, trial after trial, and the stream is not disturbed.
TEST_F(Peers, HundredControllersWhileStreaming) {
    constexpr unsigned CONTROLLERS = 100;
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = road.work("hundred.wav");
    ASSERT_TRUE(reliability::makeNoise(source, 3));
    ASSERT_TRUE(road.upload(*host, source, true));
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    Controller first;
    ASSERT_TRUE(reportTo(first));
    ASSERT_TRUE(play(first, receiver));
    const reliability::ProcessSampleSt before = reliability::sampleProcess(host->process.pid());
    long afterFirstKb = -1; // sampled when a second trial starts
    for (unsigned trial = 0; trial < reliability::trials(); ++trial) {
        if (trial == 1) {
            afterFirstKb = reliability::sampleProcess(host->process.pid()).rssKb;
        }
        std::vector<std::unique_ptr<Controller>> all;
        for (unsigned i = 0; i < CONTROLLERS; ++i) {
            all.push_back(std::make_unique<Controller>());
            ASSERT_TRUE(all.back()->connect(host->machine, hostPort(*host))) << i;
            ASSERT_TRUE(all.back()->sendLine("Request", "Status"));
        }
        for (unsigned i = 0; i < CONTROLLERS; ++i) {
            // Pause shows while the host rewinds at the loop tag.
            const std::string state = all[i]->waitFor("Status", 30000);
            ASSERT_TRUE(state == "Play" || state == "Pause") << "controller " << i << ": " << state;
            ASSERT_NE(all[i]->waitFor("LastTime", 30000), "<none>") << "controller " << i;
        }
    }
    const reliability::ProcessSampleSt after = settled(before);
    std::printf("hundred controllers: %u trials of %u controllers; host descriptors %ld -> %ld, "
                "rss %ld -> %ld kB (%ld kB after the first trial)\n",
                reliability::trials(), CONTROLLERS, before.descriptors, after.descriptors,
                before.rssKb, after.rssKb, afterFirstKb);
    EXPECT_LE(after.descriptors, before.descriptors) << "connections were left open";
    // Each connection has a receive room of 1 MiB, which the allocator may keep for the next
    // ones; more controllers at once may cost that, more trials nothing.
    EXPECT_LT(after.rssKb - before.rssKb, (CONTROLLERS + 32L) * 1024)
        << "host memory grows with controllers";
    if (afterFirstKb >= 0) {
        EXPECT_LT(after.rssKb - afterFirstKb, 16L * 1024) << "host memory grows trial by trial";
    }
    first.sendLine("Seek", "Quit");
    const std::string summary = road.summary(1);
    const reliability::LoopCheckSt loops = reliability::checkLoops(
        reliability::widenedFrames(source), targettest::fields(summary).at("file"));
    EXPECT_EQ(loops.foreign, 0u) << loops.describe();
    EXPECT_LE(loops.cut, 1u) << loops.describe();
    EXPECT_GE(loops.loops, 1u) << loops.describe();
}

namespace {

// Processes that only burn CPU, beside the host in its scheduling group (started by this
// test as the host is), each ended by its PID.
class BusyLoops {
public:
    explicit BusyLoops(int n) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                testhelpers::dieWithParent(parent);
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Four busy processes in the host's own scheduling group must not starve the host: a looped
// stream plays on, the reports keep coming and every request is answered promptly (a minute
// in the long form, 20 s in the short one).
TEST_F(Peers, BusyNeighboursInTheHostsGroup) {
    constexpr long MOST_REPORT_GAP_MS = 2000; // a position report comes every second
    constexpr long MOST_ANSWER_MS = 500;
    ASSERT_TRUE(road.startTarget({}));
    const std::string source = road.work("busy.wav");
    ASSERT_TRUE(reliability::makeNoise(source, 3));
    ASSERT_TRUE(road.upload(*host, source, true));
    const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
    ASSERT_FALSE(receiver.empty());
    Controller reports, asker;
    ASSERT_TRUE(reportTo(reports));
    ASSERT_TRUE(asker.connect(host->machine, hostPort(*host)));
    ASSERT_TRUE(play(reports, receiver)) << road.diagnostics();

    const BusyLoops busy(4);
    ASSERT_EQ(busy.count(), 4u);
    const long seconds = reliability::longForm() ? 60 : 20;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point lastReport = Clock::now();
    Clock::time_point nextAsk = Clock::now();
    long worstGap = 0;
    long worstAnswer = 0;
    long rewinds = 0;
    long lastPosition = -1;
    std::pair<std::string, std::string> line;
    while (Clock::now() < end) {
        if (reports.nextLine(line, 100)) {
            worstGap = std::max(worstGap, elapsedMs(lastReport));
            lastReport = Clock::now();
            if (line.first == "LastTime") {
                const long position = std::stol(line.second);
                rewinds += lastPosition >= 0 && position > lastPosition ? 1 : 0;
                lastPosition = position;
            }
            ASSERT_FALSE(line.first == "Status" && line.second == "Disconnect")
                << "the stream ended\n"
                << reports.seen() << road.diagnostics();
        }
        worstGap = std::max(worstGap, elapsedMs(lastReport));
        if (Clock::now() >= nextAsk) {
            const Clock::time_point asked = Clock::now();
            ASSERT_TRUE(asker.sendLine("Request", "Status"));
            ASSERT_NE(asker.waitFor("Status", 10000), "<none>") << road.diagnostics();
            worstAnswer = std::max(worstAnswer, elapsedMs(asked));
            nextAsk = asked + std::chrono::seconds(1);
        }
    }
    std::printf("busy neighbours: %ld s, longest report gap %ld ms, slowest answer %ld ms, "
                "%ld rewinds\n",
                seconds, worstGap, worstAnswer, rewinds);
    std::fflush(stdout);
    EXPECT_LE(worstGap, MOST_REPORT_GAP_MS) << reports.seen();
    EXPECT_LE(worstAnswer, MOST_ANSWER_MS);
    // One pass of the looped track (its audio, the loop tag, the silence behind) takes about
    // 6 s and a rewind.
    EXPECT_GE(rewinds, seconds / 10) << "the track loops on\n" << reports.seen();
    ASSERT_TRUE(asker.sendLine("Request", "Status"));
    EXPECT_NE(asker.waitFor("Status", 10000), "Disconnect") << "the stream never ended";
}

} // namespace
