#pragma once

#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace VantorelleTarget {

// One received stream as a file: PCM as WAVE (the payload is already WAVE's sample layout,
// little-endian interleaved), 1-bit DSD in 32-bit words as DSF (the words turned back into
// DSF's per-channel blocks of bytes holding the earliest bit in bit 0). The headers carry
// the final sizes once close() has run. One owner; not thread-safe.
class StreamFile {
public:
    static constexpr uint32_t DSF_BLOCK = 4096; // bytes per channel and block

    StreamFile() = default;
    ~StreamFile() { static_cast<void>(close()); }
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;

    // True for the formats this class can write: PCM 8 to 32-bit integer, or 1-bit DSD in
    // 32-bit words, with 1 or 2 channels.
    static bool canWrite(SORVANI::FormatConfigure f);
    // "wav" or "dsf".
    static const char* extension(SORVANI::FormatConfigure f);
    // Creates (or replaces) the file and writes a provisional header. False when the format
    // cannot be written or the file cannot be created.
    [[nodiscard]] bool open(const std::string& path, SORVANI::FormatConfigure f);
    // Appends received payload bytes. False once a write failed or the file reached its
    // container's size limit (the bytes are then not written).
    [[nodiscard]] bool write(NUVEL::BufferCS_const payload);
    // Writes what is held (DSD: the last blocks, padded with zero bytes), completes the
    // header and closes. False when a write failed. Safe twice.
    [[nodiscard]] bool close();

    bool is_open() const { return out_.is_open(); }
    // Audio bytes in the file: WAVE data bytes, or DSF bytes of all channels without padding.
    uint64_t audioBytes() const { return audio_; }

private:
    bool writeHeader();
    void putDsdFrames(const uint8_t* p, uint64_t frames);
    bool flushBlocks(bool last);

    std::ofstream out_;
    SORVANI::FormatConfigure format_;
    bool dsd_ = false;
    bool failed_ = false;
    uint64_t audio_ = 0;
    std::vector<uint8_t> carry_;               // DSD: bytes of an incomplete frame
    std::vector<std::vector<uint8_t>> blocks_; // DSD: per channel, the block being filled
};

} // namespace VantorelleTarget
