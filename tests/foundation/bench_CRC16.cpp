/*
 * Measures CRC16 throughput. Each iteration builds a fresh CRC16, feeds it the whole byte range
 * once and keeps the result alive, for a packet-sized input and a one-mebibyte input.
 */
#include "foundation/CRC16.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One stream packet's payload and a whole transferred block.
void BM_CRC16Update(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    for (auto _ : state) {
        NUVEL::CRC16 crc;
        crc.update(NUVEL::BufferCS_const(data.data(), data.size()));
        benchmark::DoNotOptimize(crc.get());
    }
    // Bytes per iteration times the iteration count lets the framework report throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC16Update)->Arg(1432)->Arg(1 << 20);

} // namespace
