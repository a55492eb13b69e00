#pragma once

#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <FLAC++/decoder.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace VantorelleController {

class OurDecoder;

// The FLAC reader's decoder state: the stream's format and tags, and the decoded audio not yet
// taken. The audio is decoded frame by frame as take() asks, so a track holds at most one
// read plus one frame in memory, whatever its length. One thread at a time.
class FlacDecode {
public:
    FlacDecode();
    FlacDecode(FlacDecode&& other) noexcept;
    FlacDecode& operator=(FlacDecode&& other) noexcept;
    ~FlacDecode();

    // Runs a libFLAC file decoder over `p`: the metadata only, or with `full` the metadata, after
    // which the decoder stays open for take(). False only when no decoder could be created; a
    // failed init shows in what was stored (and in a line on standard error), and then take()
    // has nothing to give.
    [[nodiscard]] bool open(const std::filesystem::path& p, bool full);
    // Replaces `out` with the next min(n, bytes left in the stream) decoded bytes, decoding
    // frames as far as needed. False, `out` empty and the memory released: no audio is left.
    // When decoding ends (at the end of the stream, or where it failed) the decoder's result
    // and state go to standard error and the decoder is closed; what was decoded until then
    // is still handed out.
    [[nodiscard]] bool take(NUVEL::Buffer& out, uint64_t n);
    // Drops the decoder and the decoded audio not yet taken.
    void close();

    SORVANI::FormatConfigure format; // from STREAMINFO
    std::vector<uint8_t> samples;    // decoded, not yet taken: frames in order, channels
                                     // interleaved, samples little-endian in format.getWid()
                                     // bytes
    std::string title;               // Vorbis comment TITLE; empty when none
    int track = 0;                   // Vorbis comment TRACKNUMBER; 0 when none

private:
    // Decodes frames until `samples` holds at least n bytes or decoding has ended.
    void decodeUntil(uint64_t n);
    // Decoding has ended: reports how, and closes the decoder.
    void endDecoding(bool ok);
    // Points the decoder's callbacks at this object's fields.
    void attach();

    std::unique_ptr<OurDecoder> decoder_; // open between open(p, true) and the end of decoding
};

// The last STREAMINFO block seen by any decoder of the process.
struct StreamInfoSt {
    uint64_t totalSamples = 0; // 0: not known (a stream written to a pipe)
    unsigned sampleRate = 0;
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
};
const StreamInfoSt& lastStreamInfo();

// The decoder whose callbacks fill a FlacDecode. Owns nothing; its callbacks run inside the
// processing calls, on the calling thread.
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
    friend class FlacDecode; // points a moved decoder at its new owner's fields

    SORVANI::FormatConfigure* format_;
    std::vector<uint8_t>* samples_;
    std::string* title_;
    int* track_;
};

} // namespace VantorelleController
