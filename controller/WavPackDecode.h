#pragma once

#include "controller/TrackTagInfo.h"
#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// libwavpack's context, declared here so that its header stays in the .cpp.
typedef struct WavpackContext WavpackContext;

namespace VantorelleController {

// The reader of WavPack files, through libwavpack, decoded block by block as fill() asks, so
// memory does not grow with the file. PCM comes out as stored: interleaved little-endian
// samples of 1 to 4 bytes (or 32-bit float); DSD as its bits exactly, laid out as DSDIFF lays
// them out (one byte per channel in turn, earliest sample in bit 7). One thread at a time.
class WavPackDecode {
public:
    // How open() ended.
    enum class Opened {
        PCM,     // PCM of a format the host takes
        DSD,     // DSD of a format the host takes
        REFUSED, // not a file libwavpack reads, or audio the host cannot take; logged
    };

    // Opens `p` and reads its format, tags and cover.
    [[nodiscard]] Opened open(const std::filesystem::path& p);
    // Decodes until at least n bytes are available or the audio has ended.
    void fill(size_t n);
    // The decoded bytes not yet used, and their count.
    const uint8_t* data() const { return bytes_.data() + used_; }
    size_t available() const { return bytes_.size() - used_; }
    // Marks k of the available bytes used.
    void consume(size_t k) { used_ += k; }
    // PCM: replaces `out` with the next min(n, bytes left) bytes; false, `out` empty, when
    // none are left.
    [[nodiscard]] bool take(NUVEL::Buffer& out, size_t n);
    // Drops the decoder and the bytes not yet used.
    void close();

    // Length of the audio in whole seconds; 0 when unknown.
    uint64_t seconds() const { return seconds_; }
    // True when decoding stopped on damaged data (logged "Read error").
    bool failed() const { return failed_; }

    SORVANI::FormatConfigure format; // PCM as stored, or DSD as 1-bit MSB-first words
    bool lossy = false;              // a hybrid file without its correction file
    TrackTagInfo tags;

    struct ContextFree {
        void operator()(WavpackContext* p) const;
    };

private:
    bool choosePcm(int bytesPerSample, bool isFloat);
    void readTags();

    std::unique_ptr<WavpackContext, ContextFree> context_;
    int channels_ = 0;
    uint32_t width_ = 1;      // bytes per delivered sample (1 for DSD: one byte of 8 samples)
    uint64_t framesLeft_ = 0; // frames (DSD: bytes per channel) not yet decoded
    bool failed_ = false;
    uint64_t seconds_ = 0;
    std::vector<int32_t> unpacked_; // one decode call's samples, reused
    std::vector<uint8_t> bytes_;    // decoded, from used_ on not yet used
    size_t used_ = 0;
};

} // namespace VantorelleController
