// The stream from host to target over impaired links: the target sits behind a relay machine
// that reorders, duplicates and delays the stream, and its own input drops datagrams at
// random or in bursts. Each cell of the matrix plays one upload through; the audio at the
// target is compared bit for bit with the source, and the resend overhead is the number of
// stream datagrams the host sent over the number of different ones the target took.
// Short form (CI): a reduced matrix. VANTORELLE_RELIABILITY=long: every cell, longer audio,
// and the cells past the target that find the breaking points.

#include "reliability/helpers/Impair.h"
#include "system/helpers/SystemRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using reliability::InputDrops;
using reliability::Relay;
using systemtest::Host;
using systemtest::Road;

namespace {

enum class Kind { RANDOM, BURST, REORDER, DUPLICATE, SPIKES };

struct CellSt {
    const char* name;
    Kind kind;
    unsigned value;   // permille lost, burst length, reorder depth, permille duplicated
    bool mustHold;    // bit-exact without residual loss is required
    bool inShortForm; // CI runs it
};

// Bursts: `value` datagrams in a row out of every BURST_PERIOD, the first one mid-stream.
constexpr unsigned BURST_PERIOD = 1000;
constexpr unsigned BURST_FROM = 400;
constexpr unsigned REORDER_PERMILLE = 50; // of the datagrams held back behind later ones
constexpr unsigned SPIKE_EVERY_MS = 700;  // one 20-50 ms delay spike about this often
constexpr double MAX_OVERHEAD_AT_1_PERCENT = 1.10;

const CellSt CELLS[] = {
    {"loss 0.1%", Kind::RANDOM, 1, true, false},
    {"loss 1%", Kind::RANDOM, 10, true, true},
    {"loss 5%", Kind::RANDOM, 50, true, true},
    {"loss 10%", Kind::RANDOM, 100, false, false},
    {"loss 20%", Kind::RANDOM, 200, false, false},
    {"burst 20", Kind::BURST, 20, true, true},
    {"burst 50", Kind::BURST, 50, true, false},
    {"burst 63", Kind::BURST, 63, true, false},
    {"burst 64", Kind::BURST, 64, true, false},
    {"burst 100", Kind::BURST, 100, true, true},
    // Compact frames number themselves modulo 128: after exactly 128 (or 256) lost in a row,
    // the next frame carries the missing one's number; the silence before it gives it away.
    {"burst 128", Kind::BURST, 128, true, false},
    {"burst 256", Kind::BURST, 256, true, false},
    {"burst 300", Kind::BURST, 300, false, false},
    {"reorder 1", Kind::REORDER, 1, true, false},
    {"reorder 2", Kind::REORDER, 2, true, false},
    {"reorder 3", Kind::REORDER, 3, true, true},
    {"duplicate 1%", Kind::DUPLICATE, 10, true, true},
    {"spikes 20-50ms", Kind::SPIKES, 0, true, true},
};

struct ResultSt {
    const CellSt* cell = nullptr;
    bool played = false;
    bool exact = false;
    size_t missing = 0;  // source frames that never arrived
    size_t foreign = 0;  // frames that are neither source nor silence
    uint64_t sent = 0;   // stream datagrams the host sent (at the relay)
    uint64_t unique = 0; // datagrams the target took in order
    uint64_t dropped = 0;
    uint64_t resends = 0; // resend requests of the target
    uint64_t maxGapUs = 0;
    std::string note;
};

std::vector<std::string> impairment(const CellSt& c) {
    switch (c.kind) {
    case Kind::REORDER:
        return {"--reorder", std::to_string(c.value), "--reorder-permille",
                std::to_string(REORDER_PERMILLE)};
    case Kind::DUPLICATE:
        return {"--duplicate-permille", std::to_string(c.value)};
    case Kind::SPIKES:
        return {"--spike-every-ms", std::to_string(SPIKE_EVERY_MS), "--spike-ms", "20-50"};
    default:
        return {};
    }
}

double overhead(const ResultSt& r) {
    return r.unique == 0 ? 0.0 : static_cast<double>(r.sent) / static_cast<double>(r.unique);
}

void printTable(const std::vector<ResultSt>& results, double seconds) {
    std::printf("\nImpaired links: %.0f s of 44.1 kHz audio per cell (pcm32 on the wire)\n",
                seconds);
    std::printf("%-16s %-6s %-9s %-9s %9s %9s %9s %8s %8s %9s  %s\n", "cell", "target", "bitexact",
                "missing", "sent", "unique", "overhead", "dropped", "resends", "max_gap_ms",
                "note");
    for (const ResultSt& r : results) {
        std::printf("%-16s %-6s %-9s %-9zu %9llu %9llu %9.3f %8llu %8llu %9.1f  %s\n", r.cell->name,
                    r.cell->mustHold ? "hold" : "report",
                    !r.played ? "no-end"
                    : r.exact ? "yes"
                              : "NO",
                    r.missing, static_cast<unsigned long long>(r.sent),
                    static_cast<unsigned long long>(r.unique), overhead(r),
                    static_cast<unsigned long long>(r.dropped),
                    static_cast<unsigned long long>(r.resends),
                    static_cast<double>(r.maxGapUs) / 1000.0, r.note.c_str());
    }
    std::fflush(stdout);
}

class ImpairedLinks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.ok()); }

    Road road;
    Relay relay;
};

} // namespace

TEST_F(ImpairedLinks, Matrix) {
    const bool full = reliability::longForm();
    const double seconds = reliability::envNumber("VANTORELLE_MATRIX_SECONDS", full ? 20 : 4);
    Host* host = road.startHost("Player");
    ASSERT_NE(host, nullptr);
    std::vector<uint16_t> spare{19642};
    ASSERT_TRUE(road.startRelayedTarget(
        {}, [&](const testhelpers::NetNamespace& m) { return relay.start(m, spare, {}); }));
    spare.push_back(road.controlPort());
    InputDrops drops(road.targetMachine(), road.controlPort());
    ASSERT_TRUE(drops.ok());
    const std::string source = road.work("matrix.wav");
    ASSERT_TRUE(reliability::makeNoise(source, seconds));
    const systemtest::Frames expected = reliability::widenedFrames(source);
    ASSERT_GT(expected.count(), 0u);

    std::vector<ResultSt> results;
    unsigned streams = 0;
    // VANTORELLE_MATRIX_CELLS="burst 128,burst 256" runs only the cells named.
    const char* named = std::getenv("VANTORELLE_MATRIX_CELLS");
    const std::string only = named == nullptr ? "" : "," + std::string(named) + ",";
    for (const CellSt& cell : CELLS) {
        if (only.empty() ? !full && !cell.inShortForm
                         : only.find("," + std::string(cell.name) + ",") == std::string::npos) {
            continue;
        }
        ResultSt r;
        r.cell = &cell;
        ASSERT_TRUE(relay.start(*road.relayMachine(), spare, impairment(cell))) << cell.name;
        switch (cell.kind) {
        case Kind::RANDOM:
            ASSERT_TRUE(drops.random(cell.value));
            break;
        case Kind::BURST:
            ASSERT_TRUE(drops.bursts(cell.value, BURST_PERIOD, BURST_FROM));
            break;
        default:
            ASSERT_TRUE(drops.clear());
            break;
        }
        ASSERT_TRUE(road.upload(*host, source)) << cell.name;
        const std::string receiver = road.findTarget(*host, Road::TARGET_NAME);
        ASSERT_FALSE(receiver.empty()) << cell.name;
        ASSERT_TRUE(road.connect(*host, receiver)) << cell.name;
        ++streams;
        const std::string summary = road.summary(streams);
        // Whatever the stream did, the host must be ready for the next connection.
        const bool idle = road.waitStatus(*host, "Disconnect", 60000);
        const reliability::RelayCountsSt counts = relay.stop();
        r.dropped = drops.dropped();
        ASSERT_TRUE(drops.clear());
        EXPECT_TRUE(idle) << cell.name << ": the host does not return to Disconnect\n"
                          << road.diagnostics();
        if (!summary.empty()) {
            const auto f = targettest::fields(summary);
            r.played = true;
            r.unique = std::stoull(f.at("packets"));
            r.resends = std::stoull(f.at("resends"));
            r.maxGapUs = std::stoull(f.at("max_gap_us"));
            r.sent = counts.impaired;
            const systemtest::Match m =
                systemtest::matchAudio(expected, Road::streamAudio(summary));
            r.exact = m.whole();
            r.missing = reliability::missingFrames(m);
            r.foreign = m.foreign;
            if (m.foreign != 0) {
                r.note = std::to_string(m.foreign) + " foreign frames";
            }
            if (f.count("ended") != 0) {
                r.note += (r.note.empty() ? "" : "; ") + std::string("ended=") + f.at("ended");
            }
            if (!r.exact && r.note.empty()) {
                r.note = m.describe().substr(0, 120);
            }
        }
        if (cell.kind == Kind::REORDER) {
            r.note +=
                (r.note.empty() ? "" : "; ") + std::to_string(counts.reordered) + " held back";
        } else if (cell.kind == Kind::DUPLICATE) {
            r.note += (r.note.empty() ? "" : "; ") + std::to_string(counts.duplicated) + " doubled";
        } else if (cell.kind == Kind::SPIKES) {
            r.note += (r.note.empty() ? "" : "; ") + std::to_string(counts.spikes) + " spikes";
        }
        results.push_back(r);
        if (cell.mustHold) {
            EXPECT_TRUE(r.played && r.exact && r.missing == 0)
                << cell.name << ": " << r.note << "\n"
                << summary << "\n"
                << road.diagnostics();
        }
        if (cell.kind == Kind::RANDOM && cell.value == 10 && r.played) {
            EXPECT_LE(overhead(r), MAX_OVERHEAD_AT_1_PERCENT) << cell.name;
        }
        if (cell.kind == Kind::RANDOM || cell.kind == Kind::BURST) {
            EXPECT_GT(r.dropped, 0u) << cell.name << ": nothing was dropped";
        }
    }
    printTable(results, seconds);
}
