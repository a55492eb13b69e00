// The host's frame splitter on an upload: one-second data frames (44.1 kHz 32-bit stereo)
// arriving in TCP-sized pieces, each frame taken out as soon as it is complete.
#include "control/Frame.h"
#include "control/FrameSplitter.h"
#include "control/SnedMessage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace VantorelleControll;

constexpr unsigned long SECOND = 44100 * 8;
constexpr unsigned FRAMES = 4;

void SplitOneSecondFrames(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    SORVANI::FormatConfigure format;
    static_cast<void>(format.setFormat(SORVANI::PCM_32));
    static_cast<void>(format.setChannel(2));
    static_cast<void>(format.setSpeed(44100));
    std::vector<uint8_t> audio(SECOND);
    for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    SnedMessageData frame;
    frame.setType(FRAME_DATA);
    frame.addFormat(format);
    frame.addData(NUVEL::BufferCS_const(audio.data(), audio.size()));
    std::vector<uint8_t> stream;
    for (unsigned f = 0; f < FRAMES; ++f) {
        stream.insert(stream.end(), frame.data(), frame.data() + frame.size());
    }
    FrameSplitter splitter;
    for (auto _ : state) {
        unsigned frames = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            splitter.append(NUVEL::BufferCS_const(stream.data() + at, n));
            NUVEL::BufferCS_const out;
            while (splitter.next(out)) {
                benchmark::DoNotOptimize(out);
                ++frames;
            }
        }
        if (frames != FRAMES) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
// Pieces as a loopback or LAN receive hands them over.
BENCHMARK(SplitOneSecondFrames)->Arg(1448)->Arg(65536);

} // namespace
