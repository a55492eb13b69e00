// The DSD repack step (per-channel accumulate and word extraction) and the DSF reader around it;
// PCM widening to 32-bit stereo;
// the dry run of a FLAC file (with tests/controller/bench_flac.sh).
#include "controller/WAV.h"
#include "controller/WAVCommon.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using VantorelleController::WAV;

constexpr uint32_t DSD64 = 2822400;
constexpr size_t BYTES_PER_CHANNEL = DSD64 / 8 / 10; // a tenth of a second

SORVANI::FormatConfigure dsdFormat(unsigned channels) {
    SORVANI::FormatConfigure f;
    static_cast<void>(f.setFormat(SORVANI::DSD1_MSB_LITTLE_32));
    static_cast<void>(f.setChannel(channels));
    static_cast<void>(f.setSpeed(DSD64));
    return f;
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 random(1);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// One byte per channel in turn, as DSDIFF stores it, into 32-bit words.
void RepackStep(benchmark::State& state) {
    const auto channels = static_cast<unsigned>(state.range(0));
    SORVANI::FormatConfigure format = dsdFormat(channels);
    const std::vector<uint8_t> input = randomBytes(BYTES_PER_CHANNEL * channels);
    WAV::ReadRese rese(format);
    uint64_t lanes[32] = {};
    unsigned words[32];
    uint64_t sum = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += channels) {
            for (unsigned c = 0; c < channels; ++c) {
                lanes[c] = input[at + c];
            }
            rese.appendByte(lanes);
            if (rese.full(words)) {
                sum += words[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(RepackStep)->Arg(1)->Arg(2)->Arg(6)->Arg(16);

// readDSF over a file of a tenth of a second, one call per pass.
void ReadDsf(benchmark::State& state) {
    const auto channels = static_cast<unsigned>(state.range(0));
    const uint32_t blockSize = 4096;
    const uint64_t groups = (BYTES_PER_CHANNEL + blockSize - 1) / blockSize;
    const std::vector<uint8_t> data = randomBytes(groups * blockSize * channels);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("bench_WAV_" + std::to_string(channels) + ".dsf"))
                                 .string();
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        auto le = [&f](uint64_t v, int n) {
            for (int i = 0; i < n; ++i) {
                f.put(static_cast<char>(v >> (8 * i)));
            }
        };
        f.write("DSD ", 4);
        le(28, 8);
        le(92 + data.size(), 8);
        le(0, 8);
        f.write("fmt ", 4);
        le(52, 8);
        le(1, 4);
        le(0, 4);
        le(2, 4);
        le(channels, 4);
        le(DSD64, 4);
        le(1, 4);
        le(BYTES_PER_CHANNEL * 8, 8);
        le(blockSize, 4);
        le(0, 4);
        f.write("data", 4);
        le(12 + data.size(), 8);
        f.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    const unsigned long amount = BYTES_PER_CHANNEL * channels;
    NUVEL::Buffer out;
    for (auto _ : state) {
        WAV wav;
        if (!wav.open(path, false)) {
            state.SkipWithError("open failed");
            break;
        }
        WAV::ReadRese rese(wav.fileFormat);
        benchmark::DoNotOptimize(wav.readDSF(out, amount, rese));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * amount));
    std::filesystem::remove(path);
}
BENCHMARK(ReadDsf)->Arg(2)->Arg(6);

// One second of 16- or 24-bit 44.1 kHz stereo widened to 32-bit stereo, as an upload with
// conversion does for every block.
void PcmWiden(benchmark::State& state) {
    const auto bits = static_cast<unsigned>(state.range(0));
    SORVANI::FormatConfigure format;
    static_cast<void>(format.setFormat(bits == 16 ? SORVANI::PCM_16 : SORVANI::PCM_24));
    static_cast<void>(format.setChannel(2));
    static_cast<void>(format.setSpeed(44100));
    const std::vector<uint8_t> input = randomBytes(44100 * 2 * (bits / 8));
    NUVEL::Buffer block;
    for (auto _ : state) {
        state.PauseTiming();
        block.assign(input.begin(), input.end());
        state.ResumeTiming();
        VantorelleController::widenTo32Stereo(block, format);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(PcmWiden)->Arg(16)->Arg(24);

// The FLAC file named by VANTORELLE_FLAC_BENCH, opened as a single file is (conversion allowed).
bool openBenchFlac(benchmark::State& state, WAV& track) {
    const char* path = std::getenv("VANTORELLE_FLAC_BENCH");
    if (path == nullptr) {
        state.SkipWithError("VANTORELLE_FLAC_BENCH names no FLAC file");
        return false;
    }
    if (!track.open(path, true) || track.kind != WAV::KIND_FLAC) {
        state.SkipWithError("not a FLAC file the controller reads");
        return false;
    }
    return true;
}

// The controller's dry run of one FLAC file: one second of the upload format per read until
// the track ends. Run once per process, so that its peak memory can be taken from outside.
void FlacDryRun(benchmark::State& state) {
    uint64_t bytes = 0;
    for (auto _ : state) {
        WAV track;
        if (!openBenchFlac(state, track)) {
            break;
        }
        const SORVANI::FormatConfigure& upload =
            track.convert ? track.sendFormat : track.fileFormat;
        NUVEL::Buffer piece;
        while (!track.finished && track.readFLAC(piece, upload.get1secSize()) && !piece.empty()) {
            bytes += piece.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(FlacDryRun)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same program opening the file only: the base of the dry run's peak memory.
void FlacOpenOnly(benchmark::State& state) {
    for (auto _ : state) {
        WAV track;
        if (!openBenchFlac(state, track)) {
            break;
        }
    }
}
BENCHMARK(FlacOpenOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
