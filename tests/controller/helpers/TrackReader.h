#pragma once

#include "controller/WAV.h"
#include "format/FormatConfigure.h"

#include <cstdint>
#include <vector>

// What the upload loop got from one track.
struct TrackReadSt {
    std::vector<uint8_t> bytes; // every piece, in order
    bool lastResult = true;     // result of the call that ended the loop
    int pieces = 0;             // calls that delivered bytes
};

// Asks the reader of the track's kind for `amount` bytes at a time, the way the upload loop
// does: until a call yields nothing, the track reports its end or (not FLAC) its stream fails.
// DSD readers use `rese`.
TrackReadSt readTrack(VantorelleController::WAV& wav, unsigned long amount,
                      VantorelleController::WAV::ReadRese* rese = nullptr);

// The format of `type` with that many channels at that rate; a refused value fails the test.
SORVANI::FormatConfigure makeFormat(SORVANI::FormatID type, unsigned channels, unsigned long rate);
