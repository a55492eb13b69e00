#pragma once

// The system as a person installs it: `cmake --install` of the build tree into a scratch
// folder (DESTDIR), the programs run from there the way the systemd units start them, as an
// unprivileged user with only the rights the units give. Tests run as root.

#include "helpers/NetNamespace.h"
#include "helpers/ProgramRun.h"
#include "host/helpers/HostProcess.h"

#include <string>
#include <vector>

namespace installtest {

// A program's end: exit status (-1 when killed or out of time), standard output and error.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program (no shell) with standard output and error collected, in `netns` when given.
Ran runTool(const std::string& program, const std::vector<std::string>& args, int limitMs = 120000,
            const std::string& netns = "");

// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
std::vector<std::string> lines(const std::string& text);
// Words split at blanks.
std::vector<std::string> words(const std::string& text);
// The value of the first "key=" line of a unit or settings file text; "" when none.
std::string keyValue(const std::string& text, const std::string& key);

// A folder under /tmp that every user may enter and read, removed with its content.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `cmake --install` of the build tree the tests run in, with `prefix`, below a scratch
// DESTDIR.
class Installed {
public:
    explicit Installed(std::string prefix = "/usr");

    // Installs (again); false, with the reason in output(), on failure.
    bool install();
    bool ok() const { return ok_; }
    const std::string& output() const { return output_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& root() const { return dir_.path(); }
    // An installed absolute path inside the scratch tree.
    std::string at(const std::string& path) const { return root() + path; }
    // A unit's ExecStart as words, each absolute path moved into the scratch tree and the
    // word `$name` (an environment variable) replaced by `options`.
    std::vector<std::string> execStart(const std::string& unit, const std::string& variable = "",
                                       const std::vector<std::string>& options = {}) const;

private:
    ScratchDir dir_{"install"};
    std::string prefix_;
    std::string output_;
    bool ok_ = false;
};

// The user without privileges that runs the programs: nobody/nogroup, as a service's
// DynamicUser is a user of its own without any group.
constexpr int NOBODY = 65534;
// The words that run a program as NOBODY, with CAP_SYS_NICE in its ambient set (as the
// units' AmbientCapabilities= gives it) or without any capability; RLIMIT_RTPRIO is 0, so
// that nothing but the capability can grant real-time scheduling. Put before the program.
std::vector<std::string> asUser(bool sysNice);

// The scheduling of one thread: policy (SCHED_*) and priority; policy -1 when it is gone.
struct Scheduling {
    int policy = -1;
    int priority = 0;
};
// Thread identifiers of a process.
std::vector<int> threads(int pid);
Scheduling scheduling(int tid);

// The installed host and target on two machines (network namespaces) joined by one link,
// run as their units start them, as NOBODY; the installed controller runs beside the target.
class InstalledRoad {
public:
    static constexpr const char* TARGET_NAME = "InstallTarget";

    InstalledRoad();
    ~InstalledRoad();
    InstalledRoad(const InstalledRoad&) = delete;
    InstalledRoad& operator=(const InstalledRoad&) = delete;

    bool ok() const { return ok_; }
    const Installed& tree() const { return tree_; }
    const testhelpers::NetNamespace& hostMachine() const { return hostMachine_; }

    // Starts the host as NOBODY, with or without CAP_SYS_NICE, and waits until the controller
    // lists it; false (recorded) on failure.
    bool startHost(bool sysNice);
    // Starts the target with CAP_SYS_NICE and waits until it is ready.
    bool startTarget();

    Ran controller(const std::vector<std::string>& args) const;
    bool upload(const std::string& file) const;
    // The target as the host's search lists it ("fe80::2,19646%2"); "" when never.
    std::string findTarget() const;
    // The host's play state as the controller's `status` prints it.
    std::string status() const;
    // The target's summary line of stream n, once the stream ended; "" when none came.
    std::string summary(unsigned n);
    // A 16-bit stereo 44.1 kHz WAVE file of `seconds` made with sox, in the scratch tree.
    std::string makeWave(int seconds) const;

    // Everything the programs printed, for failure messages.
    std::string diagnostics() const;

private:
    Installed tree_;
    testhelpers::NetNamespace hostMachine_{"ih"};
    testhelpers::NetNamespace targetMachine_{"it"};
    bool ok_ = false;

public:
    // Made after the tree they run from; stopped by the destructor before it goes.
    std::string hostAddress; // as the controller lists it
    hosttest::HostProcess host{tree_.at("/usr/bin/VantorelleHost")};
    hosttest::HostProcess target{tree_.at("/usr/bin/VantorelleTarget")};
};

// Counts the lines of `text` that contain `what`.
size_t countLines(const std::string& text, const std::string& what);

} // namespace installtest
