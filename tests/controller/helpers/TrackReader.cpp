/*
 * Test helpers that read a whole track the way the upload loop does, and build a format
 * configuration whose setters are checked by gtest. readTrack calls the reader for the track's
 * kind once per pass, appends each non-empty piece and keeps the last call's result. It stops when
 * TrackStore reports no more data or a piece comes back empty.
 */
#include "controller/helpers/TrackReader.h"

#include "controller/TrackStore.h"

#include <gtest/gtest.h>

using VantorelleController::WAV;

TrackReadSt readTrack(WAV& wav, unsigned long amount, WAV::ReadRese* rese) {
    TrackReadSt got;
    // A bound far above any test file, so a reader that never ends fails the test instead.
    for (int calls = 0; calls < 100000; ++calls) {
        if (!VantorelleController::TrackStore::hasMore(wav)) {
            break;
        }
        NUVEL::Buffer piece;
        switch (wav.kind) {
        case WAV::KIND_WAVE:
            got.lastResult = wav.readPCM(piece, amount);
            break;
        case WAV::KIND_AIFF:
            got.lastResult = wav.readAIFF(piece, amount);
            break;
        case WAV::KIND_DSF:
            // Without a rese the reader isn't called, so the piece stays empty and the loop ends
            // with lastResult false and no bytes.
            got.lastResult = rese != nullptr && wav.readDSF(piece, amount, *rese);
            break;
        case WAV::KIND_DFF:
            got.lastResult = rese != nullptr && wav.readDFF(piece, amount, *rese);
            break;
        case WAV::KIND_FLAC:
            got.lastResult = wav.readFLAC(piece, amount);
            break;
        case WAV::KIND_DECODED:
        case WAV::KIND_WAVPACK:
            got.lastResult = wav.readDecoded(piece, amount);
            break;
        case WAV::KIND_WAVPACK_DSD:
            got.lastResult = rese != nullptr && wav.readWavPackDsd(piece, amount, *rese);
            break;
        // A kind with no reader ends the read at once and returns what was gathered so far.
        default:
            return got;
        }
        // An empty piece ends the loop even when the call returned true, and it isn't counted.
        if (piece.empty()) {
            break;
        }
        ++got.pieces;
        got.bytes.insert(got.bytes.end(), piece.begin(), piece.end());
    }
    return got;
}

SORVANI::FormatConfigure makeFormat(SORVANI::FormatID type, unsigned channels, unsigned long rate) {
    SORVANI::FormatConfigure f;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
    // a refused setter fails the test, and the format is still returned.
    EXPECT_TRUE(f.setFormat(type));
    EXPECT_TRUE(f.setChannel(channels));
    EXPECT_TRUE(f.setSpeed(rate));
    return f;
}
