// The sender's copy functions against memcpy on the same buffers: one 1432-byte packet payload
// (in cache) and a 1 MiB block. scripts/bench/micro.sh turns them into ratios.
#include "stream/SSync.h"

#include "foundation/ByteShuffle.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using SORVANI::SSync;

// Gives memcpy the CopyFunction signature, so the baseline goes through the same indirect call as
// every other function timed here.
void plainMemcpy(uint8_t* dst, const uint8_t* src, unsigned long n) {
    std::memcpy(dst, src, n);
}

struct Named {
    const char* name;
    SSync::CopyFunction function;
};

const Named FUNCTIONS[] = {
    {"memcpy", plainMemcpy},
    {"memcpySyncOrg", SSync::memcpySyncOrg},
    {"memcpySyncAntiPhase", SSync::memcpySyncAntiPhase},
    {"memcpySyncByteSwap32", SSync::memcpySyncByteSwap32},
    {"memcpySyncByteSwap32AntiPhase", SSync::memcpySyncByteSwap32AntiPhase},
    {"memcpySyncBitSwap32", SSync::memcpySyncBitSwap32},
    {"memcpySyncBitSwap32AntiPhase", SSync::memcpySyncBitSwap32AntiPhase},
    {"memcpySyncBitByteSwap32", SSync::memcpySyncBitByteSwap32},
    {"memcpySyncBitByteSwap32AntiPhase", SSync::memcpySyncBitByteSwap32AntiPhase},
};

// Both buffers are allocated and filled once, outside the timed loop, so each iteration times
// exactly one call over all n bytes.
void copy(benchmark::State& state, SSync::CopyFunction function) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(n);
    std::vector<uint8_t> dst(n);
    for (size_t i = 0; i < n; ++i) {
        // Fills the source with a varying byte pattern: i = 0 gives 11, i = 1 gives 48, and i = 7
        // gives 270, which wraps to 14.
        src[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (auto _ : state) {
        uint8_t* d = dst.data();
        const uint8_t* s = src.data();
        // Hiding the pointers from the optimiser, and clobbering memory after the call, stops the
        // compiler from dropping or hoisting the copy.
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(s);
        function(d, s, n);
        benchmark::ClobberMemory();
    }
    // Iterations times n gives the throughput figure; for example, 1000 iterations of 1432 bytes
    // is 1,432,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

using NUVEL::ByteShuffle;

// Indexed by the ByteShuffle level number.
constexpr const char* LEVEL_NAMES[ByteShuffle::LEVELS] = {"scalar", "ssse3", "avx2", "avx512",
                                                         "avx512gfni"};
struct Operation {
    const char* name;
    unsigned bits;
};
const Operation OPERATIONS[] = {
    {"complement", ByteShuffle::COMPLEMENT},
    {"swapBytes", ByteShuffle::SWAP_BYTES},
    {"reverseBits", ByteShuffle::REVERSE_BITS},
    {"swapBytesReverseBits", ByteShuffle::SWAP_BYTES | ByteShuffle::REVERSE_BITS},
};

// Copy/<function>/<bytes>, and Level/<level>/<operation>/<bytes> for each level this CPU runs.
const bool registered = [] {
    for (const Named& f : FUNCTIONS) {
        benchmark::RegisterBenchmark((std::string("Copy/") + f.name).c_str(), copy, f.function)
            ->Arg(1432)
            ->Arg(1 << 20);
    }
    // The loop runs from level 0 up to bestLevel inclusive, so only levels this CPU can run are
    // registered.
    for (unsigned level = 0; level <= ByteShuffle::bestLevel(); ++level) {
        for (const Operation& o : OPERATIONS) {
            const std::string name =
                std::string("Level/") + LEVEL_NAMES[level] + "/" + o.name;
            // Each level and operation pair gets its own CopyFunction, timed by the same harness
            // as the Copy/ entries.
            benchmark::RegisterBenchmark(
                name.c_str(), copy,
                ByteShuffle::function(o.bits, static_cast<ByteShuffle::Level>(level)))
                ->Arg(1432)
                ->Arg(1 << 20);
        }
    }
    // The lambda runs while namespace-scope globals are initialised; the bool exists only to
    // trigger the registration.
    return true;
}();

} // namespace
