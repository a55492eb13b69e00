#pragma once

// Helpers shared by the WAV reader's source files (WAV*.cpp); not part of its interface.

#include "foundation/Buffer.h"
#include "foundation/SysLog.h"
#include "format/FormatConfigure.h"

#include <cstdint>

namespace VantorelleController {

// Largest tag text (title, track number) read into memory; longer texts are skipped.
constexpr uint64_t TEXT_CAP = 64 * 1024;
// Largest DSF channel block accepted (the format fixes 4096 bytes).
constexpr uint64_t DSF_BLOCK_CAP = 1024 * 1024;
// File bytes read at a time by the container readers, rounded to their frames or block
// groups: a read and the conversion that follows it meet in the processor's cache, so each
// byte goes through memory once on its way from the file into the piece.
constexpr uint64_t READ_CHUNK = 64 * 1024;

// One log line of `level` without further parts.
void logLine(NUVEL::SysLog::SysLogLevel level, const char* text);

// Signed little-endian samples of `from` (8, 16 or 24 bits, one or two channels) in `in` to
// 32-bit stereo words in `to` (resized to fit), each holding its sample in the top bits; a
// mono sample is written twice. A trailing part of a sample is dropped. `in` and `to` are
// distinct buffers.
void widenInto(const NUVEL::Buffer& in, NUVEL::Buffer& to, const SORVANI::FormatConfigure& from);
// widenInto() over raw bytes: the whole samples of the `bytes` at `in` into `to` (room for 4
// bytes per stereo sample, 8 per mono one); returns the bytes written.
size_t widenBytes(const uint8_t* in, size_t bytes, uint8_t* to,
                  const SORVANI::FormatConfigure& from);
// widenInto() whose result replaces `out`.
void widenTo32Stereo(NUVEL::Buffer& out, const SORVANI::FormatConfigure& from);

// Bytes of `file` that make `amount` bytes of `send` (truncated).
uint64_t scaleAmount(unsigned long amount, const SORVANI::FormatConfigure& file,
                     const SORVANI::FormatConfigure& send);

inline void putLE32(uint8_t* to, uint32_t v) {
    to[0] = static_cast<uint8_t>(v);
    to[1] = static_cast<uint8_t>(v >> 8);
    to[2] = static_cast<uint8_t>(v >> 16);
    to[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint32_t getBE32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// ID3v2 synchronisation-safe integer: four 7-bit groups, most significant first.
inline uint32_t syncSafe(const uint8_t* p) {
    return uint32_t{p[0] & 0x7Fu} << 21 | uint32_t{p[1] & 0x7Fu} << 14 |
           uint32_t{p[2] & 0x7Fu} << 7 | (p[3] & 0x7Fu);
}

} // namespace VantorelleController
