/*
 * Installs the build into a scratch root and drives the installed programs the way their systemd
 * units would start them, each inside its own linked network namespace and as an unprivileged
 * user. Installed runs cmake --install under DESTDIR and turns a unit's ExecStart into a command
 * whose absolute paths point into that root. InstalledRoad builds the tree and the two namespaces
 * at construction, then startHost must succeed before findTarget, upload and status, since they
 * all use the hostAddress it discovers through the controller tool. Process output is polled as
 * text, and diagnostics attaches its tail to failures.
 */
#include "install/helpers/InstallRig.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace installtest {

namespace {

using Clock = std::chrono::steady_clock;

// Each round is followed by a 200 ms pause, so discovery gives up after about 6 s plus the time
// the tool runs.
constexpr int FIND_TRIES = 30;       // discovery rounds before giving up
constexpr int PLAY_WAIT_MS = 180000; // a whole stream with sanitizers on two busy cores

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string firstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// Keeps only the end of long output: 6000 characters become "..." and the last 5000.
std::string tail(const std::string& text, size_t n = 5000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The first line of the program's output that starts with `prefix` and is complete; waits
// up to ms, or until the program ended.
std::string waitLine(hosttest::HostProcess& p, const std::string& prefix, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Read before the output is taken, so a process that has already ended gets one last full
        // scan before the empty result.
        const bool ended = !p.running();
        std::istringstream in(p.output());
        std::string line;
        while (std::getline(in, line)) {
            // The stream is still good after getline only if a newline followed the line, so a
            // line still being written is not returned.
            if (line.rfind(prefix, 0) == 0 && in.good()) {
                return line;
            }
        }
        if (ended || Clock::now() > until) {
            return "";
        }
        pause(20);
    }
}

} // namespace

Ran runTool(const std::string& program, const std::vector<std::string>& args, int limitMs,
            const std::string& netns) {
    // The file is only created here and is closed at once; its path is handed on so the tool's
    // error output can be read back afterwards. If it cannot be created, the error text is empty.
    char name[] = "/tmp/vt-install-err-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
        ::close(fd);
    }
    const testhelpers::ProgramResult r =
        testhelpers::runProgram(program, args, "", netns, limitMs, fd >= 0 ? name : "");
    Ran ran{r.status, r.out, fd >= 0 ? readFile(name) : ""};
    std::remove(name);
    return ran;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        out.push_back(word);
    }
    return out;
}

std::string keyValue(const std::string& text, const std::string& key) {
    for (const std::string& line : lines(text)) {
        // Only the first line starting with "key=" counts. For "ExecStart=/usr/bin/X $OPTS" this
        // returns "/usr/bin/X $OPTS". A missing key and an empty value both give "".
        if (line.rfind(key + "=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

size_t countLines(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines(text)) {
        // Counts lines that contain the text, not how many times it occurs.
        n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
}

ScratchDir::ScratchDir(const std::string& tag) {
    std::string name = "/tmp/vt-" + tag + "-XXXXXX";
    // mkdtemp creates the folder with mode 0700. The chmod opens it to other users, such as the
    // one the programs run as. On failure path_ stays empty, and the destructor then removes
    // nothing.
    if (::mkdtemp(name.data()) != nullptr && ::chmod(name.c_str(), 0755) == 0) {
        path_ = name;
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

Installed::Installed(std::string prefix) : prefix_(std::move(prefix)) {
    ok_ = install();
}

bool Installed::install() {
    if (!dir_.ok()) {
        output_ = "no scratch folder";
        return false;
    }
    // DESTDIR makes the install write under root() while keeping prefix_ in the installed paths.
    const Ran r = runTool("/usr/bin/env", {"DESTDIR=" + root(), VANTORELLE_CMAKE, "--install",
                                           VANTORELLE_BINARY_DIR, "--prefix", prefix_});
    output_ = r.out + r.err;
    return r.status == 0;
}

std::vector<std::string> Installed::execStart(const std::string& unit, const std::string& variable,
                                              const std::vector<std::string>& options) const {
    // A prefix of "/" is dropped so the path does not start with "//lib".
    const std::string text =
        readFile(at((prefix_ == "/" ? "" : prefix_) + "/lib/systemd/system/" + unit));
    std::vector<std::string> out;
    for (const std::string& w : words(keyValue(text, "ExecStart"))) {
        // A word "$NAME" is replaced by the options, and every absolute path is moved into the
        // tree. "/usr/bin/VantorelleTarget $VANTORELLE_TARGET_OPTIONS" becomes the installed
        // binary, "--name", TARGET_NAME. With no variable given, "$" words stay as they are.
        if (!variable.empty() && w == "$" + variable) {
            out.insert(out.end(), options.begin(), options.end());
        } else {
            out.push_back(w.rfind('/', 0) == 0 ? at(w) : w);
        }
    }
    return out;
}

std::vector<std::string> asUser(bool sysNice) {
    const std::string id = std::to_string(NOBODY);
    // prlimit sets the real-time priority limit to 0, and setpriv switches to NOBODY and clears
    // the groups. CAP_SYS_NICE is kept only as an inheritable and ambient capability, so it
    // survives the exec of a non-root program.
    return {"/usr/bin/prlimit",
            "--rtprio=0",
            "/usr/bin/setpriv",
            "--reuid=" + id,
            "--regid=" + id,
            "--clear-groups",
            sysNice ? "--inh-caps=+sys_nice" : "--inh-caps=-all",
            sysNice ? "--ambient-caps=+sys_nice" : "--ambient-caps=-all",
            "--"};
}

std::vector<int> threads(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // Each entry under /proc/<pid>/task is named by a thread id. If the folder cannot be read,
        // ec ends the loop and the list is empty.
        out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

Scheduling scheduling(int tid) {
    Scheduling s;
    sched_param p{};
    s.policy = ::sched_getscheduler(tid);
    // On failure the policy is negative and the priority is not read.
    if (s.policy >= 0 && ::sched_getparam(tid, &p) == 0) {
        s.priority = p.sched_priority;
    }
    return s;
}

InstalledRoad::InstalledRoad() {
    // The link is tried only once the tree and both namespaces are ready.
    ok_ = tree_.ok() && hostMachine_.ok() && targetMachine_.ok() &&
          hostMachine_.linkTo(targetMachine_, "eth0", "eth0", "fe80::1", "fe80::2");
    if (!tree_.ok()) {
        ADD_FAILURE() << "cmake --install failed:\n" << tree_.output();
    }
}

InstalledRoad::~InstalledRoad() {
    // stop is expected to end the program with status 0.
    if (host.running()) {
        EXPECT_EQ(host.stop(), 0) << "the host did not end cleanly on SIGTERM:\n"
                                  << tail(host.output());
    }
    if (target.running()) {
        EXPECT_EQ(target.stop(), 0) << "the target did not end cleanly on SIGTERM:\n"
                                    << tail(target.output());
    }
}

bool InstalledRoad::startHost(bool sysNice) {
    const std::vector<std::string> command = tree_.execStart("vantorelle-host.service");
    if (command.empty() || command[0] != tree_.at("/usr/bin/VantorelleHost")) {
        ADD_FAILURE() << "no host command in the unit";
        return false;
    }
    // The unit's binary becomes the program itself, and the rest of the words are its arguments.
    if (!host.start(hostMachine_, {command.begin() + 1, command.end()}, asUser(sysNice))) {
        ADD_FAILURE() << "the host did not start";
        return false;
    }
    // Ready once the controller finds it: "fe80::1,40965%2 VantorelleHost VL1".
    for (int i = 0; i < FIND_TRIES && hostAddress.empty() && host.running(); ++i) {
        // Stops early once the host is found or has died. The address is the first word,
        // "fe80::1,40965%2".
        for (const std::string& line : lines(controller({"--command", "list"}).out)) {
            if (line.find(" VantorelleHost ") != std::string::npos) {
                hostAddress = firstWord(line);
            }
        }
        if (hostAddress.empty()) {
            pause(200);
        }
    }
    if (hostAddress.empty()) {
        ADD_FAILURE() << "the controller does not find the host\n" << diagnostics();
        return false;
    }
    return true;
}

bool InstalledRoad::startTarget() {
    const std::vector<std::string> command = tree_.execStart(
        "vantorelle-target.service", "VANTORELLE_TARGET_OPTIONS", {"--name", TARGET_NAME});
    if (command.empty() || command[0] != tree_.at("/usr/bin/VantorelleTarget")) {
        ADD_FAILURE() << "no target command in the unit";
        return false;
    }
    if (!target.start(targetMachine_, {command.begin() + 1, command.end()}, asUser(true))) {
        ADD_FAILURE() << "the target did not start";
        return false;
    }
    // The readiness wait uses the whole-stream limit, so slow sanitizer builds still fit.
    if (waitLine(target, "VantorelleTarget ready:", PLAY_WAIT_MS).empty()) {
        ADD_FAILURE() << "the target is not ready\n" << diagnostics();
        return false;
    }
    return true;
}

Ran InstalledRoad::controller(const std::vector<std::string>& args) const {
    // The controller runs inside the target's namespace, with a limit of two minutes.
    return runTool(tree_.at("/usr/bin/VantorelleController"), args, 120000, targetMachine_.name());
}

bool InstalledRoad::upload(const std::string& file) const {
    const Ran r = controller({"--command", "upload", hostAddress, file});
    EXPECT_EQ(r.status, 0) << "upload of " << file << ":\n" << r.out << diagnostics();
    return r.status == 0;
}

std::string InstalledRoad::findTarget() const {
    // "fe80::2,19646%2 InstallTarget(InstallTarget)"
    std::string last;
    for (int i = 0; i < FIND_TRIES; ++i) {
        const Ran r = controller({"--command", "target", hostAddress});
        for (const std::string& line : lines(r.out)) {
            // The space before the name and the parenthesis after it keep a longer name that
            // merely contains TARGET_NAME from matching.
            if (line.find(std::string(" ") + TARGET_NAME + "(") != std::string::npos) {
                return firstWord(line);
            }
        }
        last = r.out;
        pause(200);
    }
    ADD_FAILURE() << "the host does not find the target; it found:\n" << last << diagnostics();
    return "";
}

std::string InstalledRoad::status() const {
    const Ran r = controller({"--command", "status", hostAddress});
    // Only the first line is returned. With no newline, the whole output is returned.
    return r.out.substr(0, r.out.find('\n'));
}

std::string InstalledRoad::summary(unsigned n) {
    // Blocks until the target reports stream n, or returns "" on time-out or when the target ends.
    return waitLine(target, "stream " + std::to_string(n) + ":", PLAY_WAIT_MS);
}

std::string InstalledRoad::makeWave(int seconds) const {
    const std::string path = tree_.root() + "/tone.wav";
    // A 440 Hz sine of the given length, in 44.1 kHz 16-bit stereo. Every call writes the same
    // path.
    const Ran r = runTool("/usr/bin/sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", path,
                                           "synth", std::to_string(seconds), "sine", "440"});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

std::string InstalledRoad::diagnostics() const {
    return "\n--- host:\n" + tail(host.output()) + "\n--- target:\n" + tail(target.output());
}

} // namespace installtest
