#pragma once

#include "controller/TrackTagInfo.h"
#include "format/FormatConfigure.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// libwavpack's context, declared here so that its header stays in the .cpp.
typedef struct WavpackContext WavpackContext;

namespace VantorelleController {

// The reader of DSD in WavPack files, through libwavpack: the DSD bits exactly as stored,
// handed out as DSDIFF lays them out (one byte per channel in turn, earliest sample in bit 7),
// decoded block by block as fill() asks. A WavPack file of PCM is only probed here (is it
// lossless?) and read by FFDecode. One thread at a time.
class WavPackDsd {
public:
    // How open() ended.
    enum class Opened {
        DSD,     // DSD audio of a format the host takes; fill() delivers it
        PCM,     // PCM audio: closed again, `lossless` tells whether it is stored whole
        REFUSED, // not a WavPack file libwavpack reads, or DSD the host cannot take; logged
    };

    // Opens `p`, reads its format and (for DSD) its tags and cover.
    [[nodiscard]] Opened open(const std::filesystem::path& p);
    // Decodes until at least n bytes are available or the audio has ended.
    void fill(size_t n);
    // The decoded bytes not yet used, and their count.
    const uint8_t* data() const { return bytes_.data() + used_; }
    size_t available() const { return bytes_.size() - used_; }
    // Marks k of the available bytes used.
    void consume(size_t k) { used_ += k; }
    // Drops the decoder and the bytes not yet used.
    void close();

    // Length of the audio in whole seconds; 0 when unknown.
    uint64_t seconds() const { return seconds_; }
    // True when decoding stopped on damaged data (logged "Read error").
    bool failed() const { return failed_; }

    SORVANI::FormatConfigure format; // DSD: 1-bit MSB-first words, channels and rate
    bool lossless = true;            // PCM: the samples as stored (false: hybrid lossy)
    TrackTagInfo tags;

    struct ContextFree {
        void operator()(WavpackContext* p) const;
    };

private:
    void readTags();

    std::unique_ptr<WavpackContext, ContextFree> context_;
    int channels_ = 0;
    uint64_t framesLeft_ = 0; // DSD bytes per channel not yet decoded
    bool failed_ = false;
    uint64_t seconds_ = 0;
    std::vector<int32_t> unpacked_; // one decode call's samples, reused
    std::vector<uint8_t> bytes_;    // decoded, from used_ on not yet used
    size_t used_ = 0;
};

} // namespace VantorelleController
