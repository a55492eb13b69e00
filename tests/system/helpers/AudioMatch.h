#pragma once

// The audio that reached a target, compared with what the source file holds: both as whole
// frames, the received audio split into silence and runs of source frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace systemtest {

using Bytes = std::vector<uint8_t>;

// Audio as whole frames: PCM sample frames as they travel (little-endian, interleaved), or
// DSD as one 4-byte group per channel in turn, each byte holding 8 samples with the earliest
// in bit 0 (the DSF convention). `silence` is one frame of silence.
struct Frames {
    Bytes bytes;
    size_t frameBytes = 0;
    Bytes silence;

    size_t count() const { return frameBytes == 0 ? 0 : bytes.size() / frameBytes; }
    bool isSilence(size_t frame) const;
};

// 2-channel PCM of `width` bytes per sample.
Frames pcmFrames(Bytes bytes, unsigned width);
// DSD channels (one byte stream each, earliest sample in bit 0), cut to whole 32-sample groups.
Frames dsdFrames(const std::vector<Bytes>& channels);

// Readers of the files; frameBytes is 0 when the file cannot be read.
Frames readWave(const std::string& path);   // the "data" chunk of a WAVE file
Frames readDsf(const std::string& path);    // the samples of a DSF file, per its sample count
Frames readDsdiff(const std::string& path); // the "DSD " chunk of a DSDIFF file
// The standard output of a shell command (a decoder writing raw samples).
Bytes commandOutput(const std::string& command);

// One run of consecutive source frames [begin, end) met in the received audio.
struct Segment {
    size_t begin = 0;
    size_t end = 0;
    size_t at = 0; // where it starts in the received frames
};

struct Match {
    std::vector<Segment> segments; // in the order received
    size_t silent = 0;             // received frames of silence between and around them
    size_t foreign = 0;            // received frames that are neither silence nor source audio
    size_t firstForeign = 0;       // received frame index of the first of them
    size_t sourceBegin = 0;        // the source without its own leading and trailing silence
    size_t sourceEnd = 0;

    // The received audio is the whole source once, in order, framed only by silence.
    bool whole() const;
    // The received audio is the source played through in order, split only by silence.
    bool contiguous() const;
    std::string describe() const;
};

// Walks the received frames: silence is passed over; anything else must continue a run of
// source frames or start one (found by its first frames). The source's own silence at its
// ends cannot be told from the framing silence and is left out of the runs.
Match matchAudio(const Frames& source, const Frames& received);

} // namespace systemtest
