#pragma once

#include "foundation/Buffer.h"

#include <cstdint>

namespace VantorelleControll {

// Every frame starts with 9 bytes: a 24-bit big-endian length of what follows, a type byte
// and 5 reserved bytes.
constexpr unsigned long FRAME_HEADER_SIZE = 9;
constexpr unsigned long FRAME_LENGTH_MAX = 0xFFFFFF;
// A header frame has 6 reserved bytes after the frame header; data and tag frames have 1.
constexpr unsigned long HEADER_FRAME_SUB = 6;
constexpr unsigned long DATA_FRAME_SUB = 1;
// A data frame's 8-byte little-endian format follows its reserved byte.
constexpr unsigned long DATA_FORMAT_SIZE = 8;

enum FrameType : uint8_t {
    FRAME_DATA = 0,
    FRAME_HEADER = 1,
    FRAME_TAG = 2,
};

// The two tag texts with a meaning of their own; every other tag text is a free label.
constexpr const char* TAG_LOOP = "@@Sorvani-TAG-LOOP@@";
constexpr const char* TAG_QUIT = "@@Sorvani-TAG-QUIT@@";

// Length field of the frame starting at `frame` (at least 9 bytes must be there).
inline unsigned long frameLength(const uint8_t* frame) {
    return static_cast<unsigned long>(frame[0]) << 16 | static_cast<unsigned long>(frame[1]) << 8 |
           frame[2];
}

inline uint8_t frameType(const uint8_t* frame) {
    return frame[3];
}

} // namespace VantorelleControll
