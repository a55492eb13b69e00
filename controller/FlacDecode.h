#pragma once

#include "format/FormatConfigure.h"

#include <FLAC++/decoder.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VantorelleController {

// The FLAC reader's decoder state: the stream's format and tags, and all decoded audio.
class FlacDecode {
public:
    // Runs a libFLAC file decoder over `p`: the metadata only, or with `full` the whole stream,
    // appending its audio to `samples`. False only when no decoder could be created; a failed
    // init or decode shows in what was stored (and in lines on standard error).
    [[nodiscard]] bool open(const std::filesystem::path& p, bool full);

    SORVANI::FormatConfigure format; // from STREAMINFO
    std::vector<uint8_t> samples;    // frames in order, channels interleaved, samples
                                     // little-endian in format.getWid() bytes
    std::string title;               // Vorbis comment TITLE; empty when none
    int track = 0;                   // Vorbis comment TRACKNUMBER; 0 when none
};

// The last STREAMINFO block seen by any decoder of the process.
struct StreamInfoSt {
    uint64_t totalSamples = 0; // 0: not known (a stream written to a pipe)
    unsigned sampleRate = 0;
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
};
const StreamInfoSt& lastStreamInfo();

// The decoder whose callbacks fill a FlacDecode. Owns nothing; lives inside one
// FlacDecode::open call, and its callbacks run on that call's thread.
class OurDecoder : public FLAC::Decoder::File {
public:
    OurDecoder(SORVANI::FormatConfigure* format, std::vector<uint8_t>* samples, std::string* title,
               int* track);

    // Appends one frame to the samples; ABORT when the frame does not match the format.
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[]) override;
    // STREAMINFO sets the format, VORBIS_COMMENT the title and track; others are ignored.
    void metadata_callback(const ::FLAC__StreamMetadata* metadata) override;
    // Reports the error on standard error; libFLAC decides whether decoding goes on.
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override;

private:
    SORVANI::FormatConfigure* format_;
    std::vector<uint8_t>* samples_;
    std::string* title_;
    int* track_;
};

} // namespace VantorelleController
