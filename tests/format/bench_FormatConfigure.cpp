/*
 * Google Benchmark timings for the format word. Each benchmark rotates through a fixed table,
 * building a FormatConfigure from the next entry on every iteration. It then times one of four
 * things: the getters a packet path calls, the validity check alone, rate setting on one reused
 * object, or a sink admit test followed by an announcement comparison. DoNotOptimize keeps every
 * built object and result alive, so the measured calls cannot be removed.
 */
#include "format/FormatConfigure.h"
#include "format/FormatPreConfigure.h"
#include "format/FormatSupport.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace {

using namespace SORVANI;

// Formats a stream path meets: PCM at common rates, the DSD words, and a few malformed ones.
constexpr FormatID WORDS[] = {
    CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_1,
    CHANNEL_2 | PCM_24 | RATE_48000 | MULTI_2,
    CHANNEL_6 | PCM_32 | RATE_48000 | MULTI_4,
    CHANNEL_8 | PCM_FLOAT32 | RATE_44100 | MULTI_8,
    CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100 | MULTI_64,
    CHANNEL_2 | DSD1_MSB_BIG_32 | RATE_44100 | MULTI_128,
    CHANNEL_1 | PCM_8 | RATE_8000,
    3 | PCM_16 | PCM_24 | RATE_44100 | RATE_48000 | MULTI_1,
};
// Element count of WORDS, the modulus of every rotating index.
constexpr size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

// The queries a sender or receiver makes for each packet it handles.
void PerPacketQueries(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        FormatConfigure f{WORDS[i]};
        benchmark::DoNotOptimize(f);
        // Summing the getters into one value keeps each call measured behind a single
        // DoNotOptimize.
        uint64_t sum = f.getWid() + f.getChannel() + f.getBits() + f.get1secSize() +
                       f.getMuteByte() + (f.isValid() ? 1 : 0) + (f.isDSD() ? 2 : 0);
        benchmark::DoNotOptimize(sum);
        i = (i + 1) % WORD_COUNT;
    }
}
BENCHMARK(PerPacketQueries);

void IsValid(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        FormatConfigure f{WORDS[i]};
        benchmark::DoNotOptimize(f);
        bool valid = f.isValid();
        benchmark::DoNotOptimize(valid);
        i = (i + 1) % WORD_COUNT;
    }
}
BENCHMARK(IsValid);

void SetSpeed(benchmark::State& state) {
    constexpr unsigned long RATES[] = {8000, 44100, 96000, 2822400, 196608000, 22050};
    constexpr size_t RATE_COUNT = sizeof(RATES) / sizeof(RATES[0]);
    // One object is reused, so each setSpeed call starts from whatever the previous iteration
    // left, including after refused rates.
    FormatConfigure f{CHANNEL_2 | PCM_16};
    size_t i = 0;
    for (auto _ : state) {
        unsigned long rate = RATES[i];
        benchmark::DoNotOptimize(rate);
        bool accepted = f.setSpeed(rate);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(f);
        i = (i + 1) % RATE_COUNT;
    }
}
BENCHMARK(SetSpeed);

// The sender's admit test and announcement comparison, made once per candidate sink.
void AdmitAndAnnounce(benchmark::State& state) {
    const FormatSupport sink{0x3F | 0x7F00 | DSD1_LSB_LITTLE_32 | MASK_RATE};
    size_t i = 0;
    for (auto _ : state) {
        FormatConfigure f{WORDS[i]};
        benchmark::DoNotOptimize(f);
        // The FormatPreConfigure is rebuilt from f with 100 on every iteration, so its
        // construction is timed along with the comparison.
        const FormatPreConfigure pre(f, 100);
        bool match = sink.admits(f.id) && pre == f;
        benchmark::DoNotOptimize(match);
        i = (i + 1) % WORD_COUNT;
    }
}
BENCHMARK(AdmitAndAnnounce);

} // namespace
