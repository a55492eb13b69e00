// The FLAC path through libFLAC: the input is a FLAC file (in an in-memory file, since the
// decoder wants a path), its metadata read and its audio decoded frame by frame as the
// controller's FLAC reader takes it, then opened once more through the controller's file
// opening and read as the upload reads it.

#include "FuzzInput.h"

#include "controller/FlacDecode.h"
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
    fuzz::forgetOutput();
    fuzz::MemoryFile file(data, size);
    if (!file.ok()) {
        return 0;
    }
    {
        VantorelleController::FlacDecode decode;
        if (decode.open(file.path(), true)) {
            NUVEL::Buffer out;
            for (int i = 0; i < 64 && decode.take(out, 65536); ++i) {
            }
        }
    }
    VantorelleController::WAV track;
    if (!track.open(file.path(), false)) {
        return 0;
    }
    SORVANI::FormatConfigure format = VantorelleController::TrackStore::uploadFormat(track);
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
    return 0;
}
