#pragma once

// The whole road on a network of namespaces: a switch (a bridge in a namespace of its own) and
// one machine per program, each joined to the switch by a veth link with a link-local address
// of its own. The controller runs on its own machine, every host and the target on theirs; all
// are the built programs, started and stopped by their own PIDs. Tests run as root.

#include "helpers/NetNamespace.h"
#include "helpers/ProgramRun.h"
#include "host/helpers/HostProcess.h"
#include "system/helpers/AudioMatch.h"
#include "target/helpers/TargetProcess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace systemtest {

// Generous: the programs run with sanitizers on two busy cores.
constexpr int PLAY_WAIT_MS = 240000; // a whole stream, lead-in and tail included
constexpr int FIND_TRIES = 20;       // discovery rounds before giving up

// A switch with machines on it. Machine n (counting from 1) has the address fe80::n on "eth0".
class Lan {
public:
    Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    bool ok() const { return ok_; }
    // A new machine on the switch; nullptr when it could not be made.
    const testhelpers::NetNamespace* addMachine(const std::string& tag);

    // A machine behind a relay machine: the relay machine is on the switch with link "up0"
    // (no address) and joined by link "down0" to the new machine's "eth0" (fe80::n, n as for
    // any machine). Whatever crosses between the two links is up to a program that runs on
    // the relay machine; until one runs, the machine is cut off.
    struct RelayedSt {
        const testhelpers::NetNamespace* relay = nullptr;
        const testhelpers::NetNamespace* machine = nullptr;
    };
    RelayedSt addRelayedMachine(const std::string& tag);

private:
    testhelpers::NetNamespace switch_{"lan"};
    std::vector<std::unique_ptr<testhelpers::NetNamespace>> machines_; // removed first
    bool ok_ = false;
};

// A VantorelleHost on a machine of its own, logging to standard output (level 6).
struct Host {
    Host(const testhelpers::NetNamespace& m, std::string n) : machine(m), name(std::move(n)) {}

    const testhelpers::NetNamespace& machine;
    std::string name;
    std::string address; // as the controller lists it: "fe80::2,40965%2"
    hosttest::TempFile settings{"[global]\nDebug=stdout\n"};
    hosttest::HostProcess process;
};

class Road {
public:
    static constexpr const char* TARGET_NAME = "SysTarget";

    Road();
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    bool ok() const { return ok_; }
    // Path of `name` in the road's work folder (removed at the end).
    std::string work(const std::string& name) const { return work_ + "/" + name; }

    // Starts a host on a machine of its own and waits until the controller lists it; the
    // host, or nullptr (a failure is recorded).
    Host* startHost(const std::string& name);
    // Starts the target on a machine of its own with these options (besides its name and
    // output folder) and waits until it is ready; false on failure.
    bool startTarget(const std::vector<std::string>& options);
    // As startTarget, with the target's machine behind a relay machine (Lan::addRelayedMachine).
    // `startRelay` runs on the relay machine once both exist and must start the program that
    // joins the links; false from it fails the start.
    bool
    startRelayedTarget(const std::vector<std::string>& options,
                       const std::function<bool(const testhelpers::NetNamespace&)>& startRelay);
    // Starts the target again on the same machine with the same options, after it ended or
    // was killed; false when it is not ready.
    bool restartTarget();
    // The relay machine of startRelayedTarget; nullptr without one.
    const testhelpers::NetNamespace* relayMachine() const { return relayMachine_; }
    const testhelpers::NetNamespace& controllerMachine() const { return *controllerMachine_; }
    // One more machine on the switch (for a program of the test's own); nullptr on failure.
    const testhelpers::NetNamespace* addMachine(const std::string& tag) {
        return lan_.addMachine(tag);
    }
    // The target receiver's control port, from its ready line.
    uint16_t controlPort() const { return controlPort_; }
    const testhelpers::NetNamespace& targetMachine() const { return *targetMachine_; }

    // Runs the controller on its machine.
    testhelpers::ProgramResult controller(const std::vector<std::string>& args,
                                          int limitMs = 120000) const;
    // Uploads a file or directory; false (with the reason recorded) on failure.
    bool upload(const Host& host, const std::string& path, bool loop = false) const;
    // The receiver named `name` as the host's target search prints it ("fe80::3,19646%2"),
    // searching again until it appears; "" when it never does.
    std::string findTarget(const Host& host, const std::string& name) const;
    bool connect(const Host& host, const std::string& receiver) const;
    // The host's play state ("Play", "Pause", "Disconnect") or "" when none was printed.
    std::string status(const Host& host) const;
    // The host's play position (units left) from the controller's `time`; -1 when none.
    long position(const Host& host) const;
    // Waits until the host reports at most `most` units left; the last position seen (-1
    // when none came within `ms`).
    long waitPosition(const Host& host, long most, int ms = PLAY_WAIT_MS) const;
    // Waits until the host reports `state`; false after `ms`.
    bool waitStatus(const Host& host, const std::string& state, int ms = PLAY_WAIT_MS) const;

    // Drives an interactive controller on a terminal: chooses the host, searches for the
    // target, chooses it and waits until the host plays. False (recorded) on failure.
    bool connectInteractive(testhelpers::PtyProgram& program, const Host& host) const;

    // The target's summary line of stream n (1 = the first), once the stream has ended.
    std::string summary(unsigned n, int ms = PLAY_WAIT_MS);
    // The audio of the stream file a summary line names.
    static Frames streamAudio(const std::string& summaryLine);

    // Everything the programs printed, for failure messages.
    std::string diagnostics() const;

    targettest::TargetProcess target;

private:
    Lan lan_;
    const testhelpers::NetNamespace* controllerMachine_ = nullptr;
    const testhelpers::NetNamespace* targetMachine_ = nullptr;
    const testhelpers::NetNamespace* relayMachine_ = nullptr;
    std::vector<std::string> targetArgs_;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::string work_;
    uint16_t controlPort_ = 0;
    bool ok_ = false;

    bool launchTarget(const std::vector<std::string>& options);
};

// Counts the lines of `text` that contain `what`.
size_t countLines(const std::string& text, const std::string& what);

} // namespace systemtest
