// The controller's audio file opening and readers: the input (after its first byte) is a file,
// opened as the controller opens every file, container detection first (WAVE, AIFF, DSF,
// DSDIFF, FLAC, M4A, with ID3v2, RIFF LIST and M4A tags), then read piece by piece as the
// upload and the dry run read it, DSD through the word repacker. Bit 0 of the first byte
// allows the widening of small PCM to 32-bit stereo.

#include "FuzzInput.h"

#include "controller/TrackStore.h"
#include "controller/WAV.h"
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
    VantorelleController::WAV track;
    if (!track.open(file.path(), (data[0] & 1) != 0)) {
        return 0;
    }
    SORVANI::FormatConfigure format = VantorelleController::TrackStore::uploadFormat(track);
    // What the upload reads at a time: one second of the upload format.
    const unsigned long second = format.get1secSize();
    if (second == 0) {
        return 0;
    }
    VantorelleController::WAV::ReadRese rese(format);
    NUVEL::Buffer piece;
    for (int i = 0; i < 64 && VantorelleController::TrackStore::hasMore(track); ++i) {
        static_cast<void>(VantorelleController::TrackStore::readPiece(track, piece, second, rese));
        if (piece.empty()) {
            break;
        }
    }
    rese.final(piece);
    return 0;
}
