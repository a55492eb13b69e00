// The decoding libraries' path of the controller, below its container detection: the input
// (after its first byte) is a file handed to FFmpeg (bit 0 of the first byte clear) or to
// libwavpack (bit 0 set), its tags read, then decoded piece by piece as the upload asks.
// Files that reach it through WAV::open are fuzzed by fuzz_audio_file as well.

#include "FuzzInput.h"

#include "controller/FFDecode.h"
#include "controller/WavPackDecode.h"
#include "foundation/Buffer.h"
#include "foundation/SysLogSorvani.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SORVANI::SysLogSorvani::sorvani_log = 7; // lines are formatted, and dropped unsent
    fuzz::silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzz::forgetOutput();
    fuzz::MemoryFile file(data + 1, size - 1);
    if (!file.ok()) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        VantorelleController::WavPackDecode wavpack;
        if (wavpack.open(file.path()) == VantorelleController::WavPackDecode::Opened::REFUSED) {
            return 0;
        }
        // One second of the format at a time, at most 64 times.
        const size_t second = wavpack.format.get1secSize();
        for (int i = 0; i < 64; ++i) {
            wavpack.fill(second);
            if (wavpack.available() == 0) {
                break;
            }
            wavpack.consume(wavpack.available());
        }
        return 0;
    }
    VantorelleController::FFDecode decoder;
    if (decoder.open(file.path()) != VantorelleController::FFDecode::Opened::OK) {
        return 0;
    }
    const uint64_t second = decoder.format.get1secSize();
    NUVEL::Buffer piece;
    for (int i = 0; i < 64 && decoder.take(piece, second); ++i) {
    }
    return 0;
}
