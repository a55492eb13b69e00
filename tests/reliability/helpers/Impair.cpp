/*
 * Helpers for the reliability tests that drive outside tools and read back their text: the
 * impairing relay program run in a namespace and watched through its output file, an nftables
 * table of input drops built from shell commands, samples of a process from /proc, and a streaming
 * comparison of a recorded WAV file against source frames. Relay::start returns only once the
 * program has printed "relay ready", and Relay::stop parses the counts line the program leaves in
 * that same file. InputDrops creates its table when constructed, flushes the chain before adding
 * each rule, and deletes the table on destruction. checkLoops reads the file in blocks and carries
 * only a cursor into the source between them.
 */
#include "reliability/helpers/Impair.h"

#include "helpers/FixtureBuilder.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace reliability {

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string commandText(const std::string& command) {
    const systemtest::Bytes b = systemtest::commandOutput(command);
    return std::string(b.begin(), b.end());
}

// The number after "key=" in text; 0 when absent.
uint64_t field(const std::string& text, const std::string& key) {
    // The leading space stops a key from matching the tail of a longer key. The number starts
    // key.size() + 2 characters after the hit, past the space and "="; for "spikes" that is 8.
    // strtoull stops at the first non-digit.
    const size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? 0
                                   : std::strtoull(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// Family "inet" and table name "impair", pasted into every nft command below.
const char* const TABLE = "inet impair";

} // namespace

bool longForm() {
    const char* v = std::getenv("VANTORELLE_RELIABILITY");
    return v != nullptr && std::string(v) == "long";
}

unsigned envNumber(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    // The whole value must parse, so "12x" gives `fallback`.
    return *end == '\0' ? static_cast<unsigned>(n) : fallback;
}

void smallQuarantine() {
    const char* now = std::getenv("ASAN_OPTIONS");
    std::string options = now == nullptr ? "" : now;
    // A quarantine size the caller already set is kept. Options are joined with ':', and setenv
    // only affects processes started afterwards.
    if (options.find("quarantine_size_mb") == std::string::npos) {
        options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=8";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
}

unsigned trials() {
    return envNumber("VANTORELLE_TRIALS", longForm() ? 100 : 10);
}

bool Relay::start(const testhelpers::NetNamespace& machine, const std::vector<uint16_t>& spare,
                  const std::vector<std::string>& impairment) {
    // Restarting first ends any earlier relay and removes its output file.
    stop();
    output_ = "/tmp/vt-relay-out-" + machine.name();
    std::vector<std::string> args{"--from", "up0", "--to", "down0"};
    for (const uint16_t port : spare) {
        args.insert(args.end(), {"--spare", std::to_string(port)});
    }
    args.insert(args.end(), impairment.begin(), impairment.end());
    const std::string program =
        std::string(VANTORELLE_BINARY_DIR) + "/tests/reliability/vt_impair_relay";
    if (!program_.start(program, args, machine.name(), output_)) {
        return false;
    }
    // Set before the wait, so a failed start still lets stop() end the program and remove the
    // file.
    running_ = true;
    // The output file is polled every 10 ms for up to 20 s. It gives up early if the program has
    // exited.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readText(output_).find("relay ready") == std::string::npos) {
        if (!program_.running() || std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RelayCountsSt Relay::stop() {
    RelayCountsSt c;
    if (!running_) {
        return c;
    }
    running_ = false;
    program_.stop();
    // Read before the file is removed. Counts are taken from the first "relay:" onward, and a
    // missing line leaves ok false.
    const std::string text = readText(output_);
    std::remove(output_.c_str());
    const size_t at = text.find("relay:");
    if (at == std::string::npos) {
        return c;
    }
    const std::string line = text.substr(at);
    c.ok = true;
    c.forwarded = field(line, "forwarded");
    c.impaired = field(line, "impaired");
    c.reordered = field(line, "reordered");
    c.duplicated = field(line, "duplicated");
    c.spikes = field(line, "spikes");
    return c;
}

InputDrops::InputDrops(const testhelpers::NetNamespace& machine, uint16_t controlPort)
    : machine_(machine), spare_("{ 19642, " + std::to_string(controlPort) + " }") {
    // ok_ is true only when both the table and a base chain on the input hook at priority 0 were
    // added.
    ok_ = machine_.exec(std::string("nft add table ") + TABLE) &&
          machine_.exec(std::string("nft \"add chain ") + TABLE +
                        " input { type filter hook input priority 0 ; }\"");
}

InputDrops::~InputDrops() {
    // Deleting the table also removes its chain, its rule and its counter.
    machine_.exec(std::string("nft delete table ") + TABLE);
}

bool InputDrops::rule(const std::string& match) {
    // The chain is flushed first, so only one rule ever exists and dropped() reads that rule's
    // counter. It matches UDP arriving on eth0 whose destination port is outside spare_.
    return clear() && machine_.exec(std::string("nft \"add rule ") + TABLE +
                                    " input iifname eth0 udp dport != " + spare_ + " " + match +
                                    " counter drop\"");
}

bool InputDrops::random(unsigned permille) {
    // numgen random mod 1000 yields 0..999, so permille 50 drops about 5%.
    return rule("numgen random mod 1000 < " + std::to_string(permille));
}

bool InputDrops::bursts(unsigned length, unsigned period, unsigned from) {
    // For length 3, period 100 and from 10 the match is "numgen inc mod 100 10-12", which drops
    // datagrams 10, 11 and 12 of each hundred.
    return rule("numgen inc mod " + std::to_string(period) + " " + std::to_string(from) + "-" +
                std::to_string(from + length - 1));
}

bool InputDrops::clear() {
    return machine_.exec(std::string("nft flush chain ") + TABLE + " input");
}

uint64_t InputDrops::dropped() const {
    const std::string text =
        commandText("ip netns exec " + machine_.name() + " nft list chain " + TABLE + " input");
    // "counter packets " is 16 characters, and the packet count follows it. With no rule listed, 0
    // is returned.
    const size_t at = text.find("counter packets ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 16, nullptr, 10);
}

ProcessSampleSt sampleProcess(pid_t pid) {
    ProcessSampleSt s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream status(readText(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 acts as a prefix test. strtol skips the spaces after the label, and
        // VmRSS is in kB. Fields stay -1 when the status file could not be read.
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    if (DIR* d = ::opendir((base + "/fd").c_str())) {
        // Counting starts only if the fd directory opens. Entries beginning with '.' (".", "..")
        // are skipped.
        s.descriptors = 0;
        while (const dirent* e = ::readdir(d)) {
            s.descriptors += e->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
    }
    return s;
}

std::vector<pid_t> namespacePids(const testhelpers::NetNamespace& machine) {
    std::vector<pid_t> pids;
    std::istringstream in(commandText("ip netns pids " + machine.name()));
    long pid = 0;
    // Extraction stops at the first token that is not a number.
    while (in >> pid) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Each segment is clipped to the source range and sorted by start, then a sweep adds only the part
// past `reach` so overlaps count once. Source [0,100) with [10,40), [30,60), [70,100) covers
// 30+20+30 = 80, leaving 20 missing. A segment clipped to nothing adds nothing.
size_t missingFrames(const systemtest::Match& m) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (const systemtest::Segment& s : m.segments) {
        runs.emplace_back(std::max(s.begin, m.sourceBegin), std::min(s.end, m.sourceEnd));
    }
    std::sort(runs.begin(), runs.end());
    size_t covered = 0;
    size_t reach = m.sourceBegin;
    for (const auto& [begin, end] : runs) {
        const size_t from = std::max(begin, reach);
        if (end > from) {
            covered += end - from;
            reach = end;
        }
    }
    return m.sourceEnd - m.sourceBegin - covered;
}

bool makeNoise(const std::string& path, double seconds) {
    // -n gives sox no input and synth generates the noise. The path is single-quoted for the
    // shell.
    return FixtureBuilder::run("sox -n -r 44100 -b 16 -c 2 '" + path + "' synth " +
                               std::to_string(seconds) + " pinknoise vol 0.6");
}

systemtest::Frames widenedFrames(const std::string& path) {
    // -D turns off dither, so the widened samples are exact. The output is raw signed 32-bit
    // little-endian data on stdout.
    return systemtest::pcmFrames(
        systemtest::commandOutput("sox -D '" + path + "' -t raw -e signed-integer -b 32 -L -"), 4);
}

} // namespace reliability

namespace reliability {

std::string LoopCheckSt::describe() const {
    std::string text = "runs=" + std::to_string(runs) + " whole=" + std::to_string(loops) +
                       " cut=" + std::to_string(cut) + " last_cut=" + std::to_string(lastCut) +
                       " foreign=" + std::to_string(foreign) +
                       " skips=" + std::to_string(skips.size());
    // At most 20 skip sizes are listed, and ", ...)" marks more.
    for (size_t i = 0; i < skips.size() && i < 20; ++i) {
        text += (i == 0 ? " (frames: " : ", ") + std::to_string(skips[i]);
    }
    return text + (skips.empty() ? "" : skips.size() > 20 ? ", ...)" : ")");
}

LoopCheckSt checkLoops(const systemtest::Frames& source, const std::string& waveFile) {
    LoopCheckSt r;
    const size_t fb = source.frameBytes;
    size_t begin = 0;
    size_t end = source.count();
    // Silence is trimmed at both ends, so a run starts at the first sounding frame and is whole
    // when `at` reaches `end`.
    while (begin < end && source.isSilence(begin)) {
        ++begin;
    }
    while (end > begin && source.isSilence(end - 1)) {
        --end;
    }
    std::ifstream in(waveFile, std::ios::binary);
    // The "data" chunk of the stream file: RIFF head, then chunks.
    char head[12];
    // An empty or all-silent source, a short read or a non-RIFF header returns with readable
    // false.
    if (fb == 0 || begin == end || !in.read(head, 12) || std::string(head, 4) != "RIFF") {
        return r;
    }
    uint64_t dataLeft = 0;
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) {
            return r;
        }
        // The chunk size is little-endian. Chunks are padded to even length, so a size of 13 is
        // skipped as 14.
        const uint32_t size =
            chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
        if (std::string(reinterpret_cast<char*>(chunk), 4) == "data") {
            dataLeft = size;
            break;
        }
        in.seekg(size + size % 2, std::ios::cur);
    }
    r.readable = true;
    const uint8_t* s = source.bytes.data();
    size_t at = SIZE_MAX; // next source frame expected inside a run; SIZE_MAX: in silence
    // A run is whole only if it reached the last sounding frame. Otherwise it is cut and its
    // 1-based number becomes lastCut.
    const auto endRun = [&] {
        ++r.runs;
        if (at == end) {
            ++r.loops;
        } else {
            ++r.cut;
            r.lastCut = r.runs;
        }
        at = SIZE_MAX;
    };
    // A reusable block of 65536 frames; the file is never held whole.
    std::vector<uint8_t> chunk(fb * 65536);
    while (dataLeft >= fb) {
        in.read(reinterpret_cast<char*>(chunk.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), dataLeft)));
        const auto got = static_cast<size_t>(in.gcount());
        // A trailing partial frame is ignored, and the loop stops once no whole frame was read.
        const size_t want = got - got % fb;
        if (want == 0) {
            break;
        }
        dataLeft -= got;
        for (size_t i = 0; i < want; i += fb) {
            const uint8_t* x = chunk.data() + i;
            if (at != SIZE_MAX) {
                // The expected next source frame extends the run.
                if (at < end && std::memcmp(x, s + at * fb, fb) == 0) {
                    ++at;
                    continue;
                }
                // Further on in the source: frames were skipped.
                size_t ahead = at + 1;
                // The search is bounded by SKIP_SEARCH. At at=500, a frame equal to source frame
                // 503 records a skip of 3 and continues at 504.
                const size_t last = std::min(end, at + SKIP_SEARCH);
                while (ahead < last && std::memcmp(x, s + ahead * fb, fb) != 0) {
                    ++ahead;
                }
                // A match on silence does not count as a skip; the run ends instead.
                if (ahead < last && std::memcmp(x, source.silence.data(), fb) != 0) {
                    r.skips.push_back(ahead - at);
                    at = ahead + 1;
                    continue;
                }
                // After the run closes, this frame falls through and is checked as silence, a new
                // run or foreign.
                endRun();
            }
            if (std::memcmp(x, source.silence.data(), fb) == 0) {
                continue;
            }
            // A new run can begin only at the first sounding source frame.
            if (std::memcmp(x, s + begin * fb, fb) == 0) {
                at = begin + 1;
            } else {
                ++r.foreign;
            }
        }
    }
    // A run still open when the data ends is closed too, and is counted as cut unless it was
    // complete.
    if (at != SIZE_MAX) {
        endRun();
    }
    return r;
}

} // namespace reliability
