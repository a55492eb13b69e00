#pragma once

#include <cstdint>

namespace SORVANI {

// The 64-bit word naming a sample format and rate. Its bit positions travel on the wire.
using FormatID = uint64_t;

// Channel byte (bits 0-7): one bit per channel count.
constexpr FormatID CHANNEL_1 = 0x01;
constexpr FormatID CHANNEL_2 = 0x02;
constexpr FormatID CHANNEL_4 = 0x04;
constexpr FormatID CHANNEL_6 = 0x08;
constexpr FormatID CHANNEL_8 = 0x10;
constexpr FormatID CHANNEL_16 = 0x20;

// PCM sample types (bits 8-15).
constexpr FormatID PCM_8 = 0x100;
constexpr FormatID PCM_16 = 0x200;
constexpr FormatID PCM_24 = 0x400;
constexpr FormatID PCM_32 = 0x800;
constexpr FormatID PCM_64 = 0x1000;
constexpr FormatID PCM_FLOAT32 = 0x2000;
constexpr FormatID PCM_FLOAT64 = 0x4000;

// DSD sample types (bits 16-19).
constexpr FormatID DSD_1 = 0x10000;
constexpr FormatID DSD_4 = 0x20000;

// DSD bit and byte order (bits 20-23).
constexpr FormatID DSD_LSB = 0x100000;
constexpr FormatID DSD_MSB = 0x200000;
constexpr FormatID DSD_LITTLE = 0x400000;
constexpr FormatID DSD_BIG = 0x800000;

// DSD word-size code (bits 24-31, a value): 2 = 32-bit words, anything else 16-bit words.
constexpr FormatID DSD_WORD32 = 0x02000000;

// Base rate (bits 32-34).
constexpr FormatID RATE_8000 = 1ULL << 32;
constexpr FormatID RATE_44100 = 1ULL << 33;
constexpr FormatID RATE_48000 = 1ULL << 34;

// Rate multiplier (bits 35-47): bit 35 + k is the multiplier 2^k.
constexpr FormatID MULTI_1 = 1ULL << 35;
constexpr FormatID MULTI_2 = 1ULL << 36;
constexpr FormatID MULTI_4 = 1ULL << 37;
constexpr FormatID MULTI_8 = 1ULL << 38;
constexpr FormatID MULTI_16 = 1ULL << 39;
constexpr FormatID MULTI_32 = 1ULL << 40;
constexpr FormatID MULTI_64 = 1ULL << 41;
constexpr FormatID MULTI_128 = 1ULL << 42;
constexpr FormatID MULTI_256 = 1ULL << 43;
constexpr FormatID MULTI_512 = 1ULL << 44;
constexpr FormatID MULTI_1024 = 1ULL << 45;
constexpr FormatID MULTI_2048 = 1ULL << 46;
constexpr FormatID MULTI_4096 = 1ULL << 47;

// Field masks.
constexpr FormatID MASK_CHANNEL = 0xFFULL;
constexpr FormatID MASK_PCM = 0xFF00ULL;
constexpr FormatID MASK_DSD = 0xF0000ULL;
constexpr FormatID MASK_TYPE = 0xFFF00ULL; // the sample type: bits 8-19 together
constexpr FormatID MASK_DSD_ORDER = 0xF00000ULL;
constexpr FormatID MASK_DSD_WORD = 0xFF000000ULL;
constexpr FormatID MASK_BASE = 0x700000000ULL;
constexpr FormatID MASK_MULTI = 0xFFF800000000ULL;
constexpr FormatID MASK_RATE = MASK_BASE | MASK_MULTI; // bits 32-47
constexpr FormatID MASK_TOP = 0xFFFF000000000000ULL;   // bits 48-63, never interpreted

// The four DSD configurations that the sender and the DSD readers produce.
constexpr FormatID DSD1_LSB_LITTLE_32 = 0x02510000;
constexpr FormatID DSD1_LSB_BIG_32 = 0x02910000;
constexpr FormatID DSD1_MSB_LITTLE_32 = 0x02610000;
constexpr FormatID DSD1_MSB_BIG_32 = 0x02A10000;

} // namespace SORVANI
