/*
 * Builds a test network of Linux network namespaces and drives the real programs on it. Lan makes
 * a bridge in a namespace of its own and joins each new machine namespace to it by a veth pair
 * that carries a link-local address fe80::n, directly or through a relay namespace. Road owns one
 * Lan, a temporary work folder, the controller's machine, the hosts and the target, and runs the
 * controller in its namespace, reading its text output. Hosts and the target must be started
 * before the controller calls that name them, and the polling helpers retry with short pauses. The
 * destructor stops the hosts, then the target, and expects each to exit with status 0.
 */
#include "system/helpers/SystemRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace systemtest {

namespace {

using Clock = std::chrono::steady_clock;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// getline splits at '\n', so a final newline adds no empty entry and an empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// substr(0, npos) keeps the whole line when it has no space; "fe80::2,40965%2 Player VL1" gives
// "fe80::2,40965%2".
std::string firstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// The end of a long log: enough to see what went wrong.
std::string tail(const std::string& text, size_t n = 6000) {
    // With n = 6000, a 10000-character log becomes "..." followed by its last 6000 characters.
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

} // namespace

// A line counts once however often `what` occurs in it; an empty `what` matches every line.
size_t countLines(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines(text)) {
        n += line.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
}

// && stops at the first failing step, so a failed namespace or bridge leaves ok_ false and skips
// the later commands.
Lan::Lan() {
    // Snooping off: every multicast (discovery to ff02::1) reaches every port.
    ok_ = switch_.ok() && switch_.exec("ip link add br0 type bridge mcast_snooping 0") &&
          switch_.exec("ip link set br0 up");
}

// Port and address number is the count of machines so far plus one: the first machine gets p1 and
// fe80::1, the third p3 and fe80::3. addrgenmode none keeps the kernel from adding a link-local
// address of its own, and nodad makes fe80::n usable at once.
const testhelpers::NetNamespace* Lan::addMachine(const std::string& tag) {
    if (!ok_) {
        return nullptr;
    }
    auto machine = std::make_unique<testhelpers::NetNamespace>(tag);
    const std::string n = std::to_string(machines_.size() + 1);
    const std::string port = "p" + n;
    const bool made = machine->ok() &&
                      switch_.exec("ip link add " + port + " type veth peer name eth0 netns " +
                                   machine->name()) &&
                      switch_.exec("ip link set " + port + " master br0") &&
                      switch_.exec("ip link set " + port + " up") &&
                      machine->exec("ip link set eth0 addrgenmode none") &&
                      machine->exec("ip -6 addr add fe80::" + n + "/64 dev eth0 nodad") &&
                      machine->exec("ip link set eth0 up") && machine->waitUp("eth0") &&
                      switch_.waitUp(port);
    // The namespace is kept even when its setup failed, so the numbering of later machines still
    // counts it; the caller only gets nullptr.
    machines_.push_back(std::move(machine));
    return made ? machines_.back().get() : nullptr;
}

// The relay takes a number first: with two machines already present, the relay's port is p3 and
// the new machine gets fe80::4. Both namespaces are kept even on failure, and both pointers in the
// result stay null unless every step succeeded.
Lan::RelayedSt Lan::addRelayedMachine(const std::string& tag) {
    RelayedSt out;
    if (!ok_) {
        return out;
    }
    auto relay = std::make_unique<testhelpers::NetNamespace>("rly");
    const std::string port = "p" + std::to_string(machines_.size() + 1);
    const bool relayMade =
        relay->ok() &&
        switch_.exec("ip link add " + port + " type veth peer name up0 netns " + relay->name()) &&
        switch_.exec("ip link set " + port + " master br0") &&
        switch_.exec("ip link set " + port + " up") &&
        relay->exec("ip link set up0 addrgenmode none") && relay->exec("ip link set up0 up") &&
        relay->waitUp("up0") && switch_.waitUp(port);
    machines_.push_back(std::move(relay));
    // Later push_back may move the unique_ptrs, but the NetNamespace they point to stays in place,
    // so r remains valid.
    const testhelpers::NetNamespace& r = *machines_.back();
    auto machine = std::make_unique<testhelpers::NetNamespace>(tag);
    const std::string n = std::to_string(machines_.size() + 1);
    const bool made =
        relayMade && machine->ok() &&
        r.exec("ip link add down0 type veth peer name eth0 netns " + machine->name()) &&
        r.exec("ip link set down0 addrgenmode none") && r.exec("ip link set down0 up") &&
        machine->exec("ip link set eth0 addrgenmode none") &&
        machine->exec("ip -6 addr add fe80::" + n + "/64 dev eth0 nodad") &&
        machine->exec("ip link set eth0 up") && machine->waitUp("eth0") && r.waitUp("down0");
    machines_.push_back(std::move(machine));
    if (made) {
        out.relay = &r;
        out.machine = machines_.back().get();
    }
    return out;
}

// mkdtemp fills in the XXXXXX and creates the folder; on failure work_ stays empty and ok_ false.
// The controller is added first, so it is fe80::1 and later machines follow.
Road::Road() {
    char name[] = "/tmp/vt-system-XXXXXX";
    if (::mkdtemp(name) != nullptr) {
        work_ = name;
    }
    controllerMachine_ = lan_.addMachine("ctl");
    ok_ = lan_.ok() && controllerMachine_ != nullptr && !work_.empty();
}

// Only programs still running are stopped, hosts before the target, and a nonzero exit reports the
// last 6000 characters of that program's output. Setting VANTORELLE_KEEP to any value keeps the
// work folder; removal errors are ignored.
Road::~Road() {
    for (const std::unique_ptr<Host>& h : hosts_) {
        if (h->process.running()) {
            const int status = h->process.stop();
            EXPECT_EQ(status, 0) << "host " << h->name << " did not end cleanly:\n"
                                 << tail(h->process.output());
        }
    }
    if (target.running()) {
        const int status = target.stop();
        EXPECT_EQ(status, 0) << "the target did not end cleanly:\n" << tail(target.output());
    }
    if (!work_.empty() && std::getenv("VANTORELLE_KEEP") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
}

// The host is kept in hosts_ even when it fails to start or to be listed, so the destructor still
// stops it. The controller's list is read up to FIND_TRIES (20) times, 200 ms apart.
Host* Road::startHost(const std::string& name) {
    const testhelpers::NetNamespace* machine = lan_.addMachine("hst");
    if (machine == nullptr) {
        ADD_FAILURE() << "no machine for host " << name;
        return nullptr;
    }
    hosts_.push_back(std::make_unique<Host>(*machine, name));
    Host& h = *hosts_.back();
    if (!h.process.start(*machine, {h.settings.path(), name})) {
        ADD_FAILURE() << "host " << name << " did not start";
        return nullptr;
    }
    // Ready once the controller finds it: "fe80::2,40965%2 Player VL1".
    for (int i = 0; i < FIND_TRIES && h.address.empty(); ++i) {
        const testhelpers::ProgramResult r = controller({"--command", "list"});
        for (const std::string& line : lines(r.out)) {
            // The spaces on both sides keep "Play" from matching "Player"; when several lines
            // match, the last one wins.
            if (line.find(" " + name + " ") != std::string::npos) {
                h.address = firstWord(line);
            }
        }
        if (h.address.empty()) {
            pause(200);
        }
    }
    if (h.address.empty()) {
        ADD_FAILURE() << "the controller does not find host " << name << "\n" << diagnostics();
        return nullptr;
    }
    return &h;
}

// A failed machine leaves targetMachine_ null, and launchTarget then reports the failure.
bool Road::startTarget(const std::vector<std::string>& options) {
    targetMachine_ = lan_.addMachine("tgt");
    return launchTarget(options);
}

// The relay program is started before the target, since until it runs the target's machine cannot
// reach the switch.
bool Road::startRelayedTarget(
    const std::vector<std::string>& options,
    const std::function<bool(const testhelpers::NetNamespace&)>& startRelay) {
    const Lan::RelayedSt made = lan_.addRelayedMachine("tgt");
    relayMachine_ = made.relay;
    targetMachine_ = made.machine;
    if (relayMachine_ == nullptr || !startRelay(*relayMachine_)) {
        ADD_FAILURE() << "no relay before the target";
        return false;
    }
    return launchTarget(options);
}

// Refuses when no target machine exists or the target still runs; otherwise reuses the last
// options on the same machine.
bool Road::restartTarget() {
    if (targetMachine_ == nullptr || target.running()) {
        ADD_FAILURE() << "the target cannot start again";
        return false;
    }
    const std::vector<std::string> options = targetArgs_;
    return launchTarget(options);
}

// Keeps the options for restartTarget. The arguments are "--name SysTarget --out <work>/target"
// followed by the options. The port is the "control" field of the line beginning "VantorelleTarget
// ready:"; if that field is missing, the full target output is reported.
bool Road::launchTarget(const std::vector<std::string>& options) {
    targetArgs_ = options;
    const std::string out = work("target");
    std::error_code ignored;
    std::filesystem::create_directories(out, ignored);
    std::vector<std::string> args{"--name", TARGET_NAME, "--out", out};
    args.insert(args.end(), options.begin(), options.end());
    if (targetMachine_ == nullptr || !target.start(targetMachine_, args)) {
        ADD_FAILURE() << "the target did not start";
        return false;
    }
    const std::string ready = target.waitLine("VantorelleTarget ready:");
    const auto f = targettest::fields(ready);
    const auto control = f.find("control");
    if (control == f.end()) {
        ADD_FAILURE() << "the target is not ready:\n" << target.output();
        return false;
    }
    controlPort_ = static_cast<uint16_t>(std::stoul(control->second));
    return true;
}

// Uses controllerMachine_ without a check, so it needs a Road whose ok() is true.
testhelpers::ProgramResult Road::controller(const std::vector<std::string>& args,
                                            int limitMs) const {
    return testhelpers::runProgram(testhelpers::controllerProgram(), args, "",
                                   controllerMachine_->name(), limitMs);
}

// With loop set, "loop" is passed as the final word after the path.
bool Road::upload(const Host& host, const std::string& path, bool loop) const {
    std::vector<std::string> args{"--command", "upload", host.address, path};
    if (loop) {
        args.emplace_back("loop");
    }
    const testhelpers::ProgramResult r = controller(args);
    EXPECT_EQ(r.status, 0) << "upload of " << path << ":\n" << r.out;
    return r.status == 0;
}

// Matching " name(" finds a receiver by the name before the parenthesis. The first matching line
// is returned; a miss waits 200 ms and searches again, up to FIND_TRIES times.
std::string Road::findTarget(const Host& host, const std::string& name) const {
    // Lines such as "fe80::3,19646%2 SysTarget(SysTarget)" or "fe80::4,19644%2 Rec(Vedivur)".
    std::string last;
    for (int i = 0; i < FIND_TRIES; ++i) {
        const testhelpers::ProgramResult r = controller({"--command", "target", host.address});
        for (const std::string& line : lines(r.out)) {
            if (line.find(" " + name + "(") != std::string::npos) {
                return firstWord(line);
            }
        }
        last = r.out;
        pause(200);
    }
    ADD_FAILURE() << "host " << host.name << " does not find " << name << "; it found:\n"
                  << last << diagnostics();
    return "";
}

bool Road::connect(const Host& host, const std::string& receiver) const {
    const testhelpers::ProgramResult r =
        controller({"--command", "connect", host.address, receiver});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
}

// Takes only the first line of the output, or the whole output when it has no newline; the exit
// status is not checked.
std::string Road::status(const Host& host) const {
    const testhelpers::ProgramResult r = controller({"--command", "status", host.address});
    return r.out.substr(0, r.out.find('\n'));
}

// "03:25" gives 3 × 60 + 25 = 205: strtol reads the minutes from the start and the seconds after
// the first colon.
long Road::position(const Host& host) const {
    // "mm:ss" of the units left.
    const testhelpers::ProgramResult r = controller({"--command", "time", host.address});
    const size_t colon = r.out.find(':');
    if (r.status != 0 || colon == std::string::npos) {
        return -1;
    }
    return std::strtol(r.out.c_str(), nullptr, 10) * 60 +
           std::strtol(r.out.c_str() + colon + 1, nullptr, 10);
}

// Polls with no pause, each try being a whole controller run. After the deadline it returns the
// last value even when it is above `most`; -1 means the last try gave no position.
long Road::waitPosition(const Host& host, long most, int ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    long left = -1;
    while (Clock::now() < until) {
        left = position(host);
        if (left >= 0 && left <= most) {
            break;
        }
    }
    return left;
}

// Compares the whole first line exactly, 200 ms between tries; with ms <= 0 it returns false
// without asking.
bool Road::waitStatus(const Host& host, const std::string& state, int ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (status(host) == state) {
            return true;
        }
        pause(200);
    }
    return false;
}

// Runs the controller with no arguments on a terminal. It picks the host by number from "HostList"
// lines and waits for the Disconnect state, then presses c until the target is listed. Each wait
// is given the output length taken before its key, so it concerns only the text printed after that
// key.
bool Road::connectInteractive(testhelpers::PtyProgram& program, const Host& host) const {
    if (!program.start(testhelpers::controllerProgram(), {}, controllerMachine_->name()) ||
        !program.waitFor("SelectHost : ", 60000)) {
        ADD_FAILURE() << "no host list:\n" << program.output();
        return false;
    }
    // "HostList 2 : fe80::2,40965%2 Player VL1"
    std::string choice;
    for (const std::string& line : lines(program.output())) {
        const size_t colon = line.find(" : ");
        if (line.rfind("HostList ", 0) == 0 && colon != std::string::npos &&
            line.compare(colon + 3, host.address.size() + 1, host.address + " ") == 0) {
            // 9 is the length of "HostList ", so "HostList 2 : fe80::2,..." yields "2"; the
            // address must follow " : " directly and be followed by a space.
            choice = line.substr(9, colon - 9);
        }
    }
    if (choice.empty()) {
        ADD_FAILURE() << "host " << host.name << " is not listed:\n" << program.output();
        return false;
    }
    program.type(choice + "\n");
    if (!program.waitFor("HostStatus : Disconnect\n", 60000)) {
        ADD_FAILURE() << "no state from the host:\n" << program.output();
        return false;
    }
    // Key c searches; the prompt comes after a list that holds at least one target.
    for (int i = 0; i < FIND_TRIES; ++i) {
        const size_t from = program.output().size();
        program.type("c");
        if (!program.waitFor("SelectTarget : ", 20000, from)) {
            continue;
        }
        // "TargetList 1 : fe80::3,19646 2 SysTarget(SysTarget)"
        std::string k;
        for (const std::string& line : lines(program.output().substr(from))) {
            const size_t colon = line.find(" : ");
            if (line.rfind("TargetList ", 0) == 0 && colon != std::string::npos &&
                line.find(std::string(" ") + TARGET_NAME + "(", colon) != std::string::npos) {
                // 11 is the length of "TargetList ", so "TargetList 1 : ..." yields "1"; "
                // SysTarget(" is looked for only after the colon.
                k = line.substr(11, colon - 11);
            }
        }
        const size_t chosen = program.output().size();
        // When no line names the target, "0" answers the prompt and the search is tried again
        // after 200 ms.
        program.type((k.empty() ? "0" : k) + "\n");
        if (!k.empty()) {
            if (program.waitFor("HostStatus : Play\n", 60000, chosen)) {
                return true;
            }
            ADD_FAILURE() << "the host does not play:\n" << program.output() << diagnostics();
            return false;
        }
        pause(200);
    }
    ADD_FAILURE() << "the target is never offered:\n" << program.output() << diagnostics();
    return false;
}

// For n = 1 it waits for a target line beginning "stream 1:"; an empty result is recorded as a
// failure but still returned.
std::string Road::summary(unsigned n, int ms) {
    const std::string line = target.waitLine("stream " + std::to_string(n) + ":", ms);
    EXPECT_FALSE(line.empty()) << "stream " << n << " did not end\n" << diagnostics();
    return line;
}

// The "file" field chooses the reader: a path longer than four characters ending in ".dsf"
// (case-sensitive) goes to readDsf, any other to readWave; no field gives empty Frames.
Frames Road::streamAudio(const std::string& summaryLine) {
    const auto f = targettest::fields(summaryLine);
    const auto file = f.find("file");
    if (file == f.end()) {
        return {};
    }
    const std::string& path = file->second;
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".dsf") == 0 ? readDsf(path)
                                                                            : readWave(path);
}

// A host's address is empty here when the controller never listed it.
std::string Road::diagnostics() const {
    std::string all;
    for (const std::unique_ptr<Host>& h : hosts_) {
        all += "--- host " + h->name + " (" + h->address + ") ---\n" + tail(h->process.output());
    }
    all += "--- target ---\n" + tail(target.output());
    return all;
}

} // namespace systemtest
