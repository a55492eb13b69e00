#pragma once

// Tools of the reliability tests: the impairing relay program on a relay machine, nftables
// drops on a machine's input, resource samples of running programs, and the choice between
// the short forms (CI) and the long ones.

#include "helpers/NetNamespace.h"
#include "helpers/ProgramRun.h"
#include "system/helpers/AudioMatch.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

// VANTORELLE_RELIABILITY=long selects the long forms; the short ones are what CI runs.
bool longForm();
// Trials of each misbehaving-peer case: VANTORELLE_TRIALS, else 100 long and 10 short.
unsigned trials();
// A whole number from the environment, or `fallback` when unset or not a number.
unsigned envNumber(const char* name, unsigned fallback);

// Programs started after this keep at most 8 MiB of freed memory in the address sanitizer's
// quarantine (256 MiB by default), so that their resident memory shows what they hold. No
// effect on builds without the sanitizer.
void smallQuarantine();

struct RelayCountsSt {
    bool ok = false; // the relay printed its counts
    uint64_t forwarded = 0;
    uint64_t impaired = 0; // datagrams of the impaired class as they arrived at the relay
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t spikes = 0;
};

// vt_impair_relay joining "up0" (towards the switch) and "down0" (towards the machine behind
// it) on a relay machine, impairing the datagrams towards the machine.
class Relay {
public:
    Relay() = default;
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // `impairment`: the relay's options beyond --from, --to and --spare.
    bool start(const testhelpers::NetNamespace& machine, const std::vector<uint16_t>& spare,
               const std::vector<std::string>& impairment);
    // Stops it; its counts (ok false when it was not running or printed nothing).
    RelayCountsSt stop();

private:
    testhelpers::Background program_;
    std::string output_;
    bool running_ = false;
};

// nftables drops on the input of a machine's "eth0" for every UDP port but discovery and the
// given control port; the table is removed on destruction.
class InputDrops {
public:
    InputDrops(const testhelpers::NetNamespace& machine, uint16_t controlPort);
    ~InputDrops();
    InputDrops(const InputDrops&) = delete;
    InputDrops& operator=(const InputDrops&) = delete;

    bool ok() const { return ok_; }
    // Drops `permille` of the datagrams at random.
    bool random(unsigned permille);
    // Drops `length` datagrams in a row out of every `period`, starting at datagram `from` of
    // the period (counting from the rule's creation).
    bool bursts(unsigned length, unsigned period, unsigned from);
    // No drops.
    bool clear();
    // Datagrams dropped since the last rule was set.
    uint64_t dropped() const;

private:
    bool rule(const std::string& match);

    const testhelpers::NetNamespace& machine_;
    std::string spare_;
    bool ok_ = false;
};

// Resident memory, open descriptors and threads of a process; all -1 when it is gone.
struct ProcessSampleSt {
    long rssKb = -1;
    long descriptors = -1;
    long threads = -1;
};
ProcessSampleSt sampleProcess(pid_t pid);
// The processes that run in a namespace (`ip netns pids`).
std::vector<pid_t> namespacePids(const testhelpers::NetNamespace& machine);

// Source frames [sourceBegin, sourceEnd) that no run of the match covers.
size_t missingFrames(const systemtest::Match& m);

// 16-bit stereo pink noise at 44.1 kHz written with sox; false when sox failed.
bool makeNoise(const std::string& path, double seconds);
// The frames of a 16-bit file as the host plays them after widening to 32 bits.
systemtest::Frames widenedFrames(const std::string& path);

} // namespace reliability

namespace reliability {

// Checks a long stream file of looped playback piece by piece: the received frames must be
// silence and runs of the source that start at its first sounding frame; a run that stops
// before the source's last sounding frame is cut, one that goes on further ahead in the
// source (up to SKIP_SEARCH frames) has a skip. Nothing of the file is kept in memory.
constexpr size_t SKIP_SEARCH = 1 << 16;
struct LoopCheckSt {
    bool readable = false;
    size_t loops = 0;   // runs of the whole source
    size_t cut = 0;     // runs that stopped early (the last one may: quit cuts it)
    size_t foreign = 0; // frames that are neither silence nor the next source frame
    size_t lastCut = 0; // index of the last cut run among all runs (1-based; 0: none)
    size_t runs = 0;
    // Jumps ahead inside a run: the received audio left the source and went on further on
    // (frames skipped, one entry each). A lost stretch that was never sent again.
    std::vector<size_t> skips;
    std::string describe() const;
};
LoopCheckSt checkLoops(const systemtest::Frames& source, const std::string& waveFile);

} // namespace reliability
