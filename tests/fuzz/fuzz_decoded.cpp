// The decoding libraries' path of the controller, below its container detection: the input
// (after its first byte) is a file handed to FFmpeg (bit 0 of the first byte clear) or to
// libwavpack for DSD (bit 0 set), its tags read, then decoded piece by piece as the upload asks.
// Files that reach it through WAV::open are fuzzed by fuzz_audio_file as well.

#include "FuzzInput.h"

#include "controller/FFDecode.h"
#include "controller/WavPackDsd.h"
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
        VantorelleController::WavPackDsd dsd;
        if (dsd.open(file.path()) != VantorelleController::WavPackDsd::Opened::DSD) {
            return 0;
        }
        // What one second of stereo DSD64 asks for, at most 64 times.
        for (int i = 0; i < 64; ++i) {
            dsd.fill(705600);
            if (dsd.available() == 0) {
                break;
            }
            dsd.consume(dsd.available());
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
