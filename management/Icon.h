#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SORVANI {

// A small picture served by responders and receivers. Pixels are stored row
// after row exactly as the source sends them; the empty icon has width 0, no
// pixels and the byte-pixel flag false.
struct Icon {
    // One pixel: 4 bytes in the order the source sends them. For a byte-pixel
    // icon the received byte sits in byte 3 and bytes 0 to 2 are 0.
    struct Pixel {
        uint8_t bytes[4] = {0, 0, 0, 0};

        bool operator==(const Pixel&) const = default;
    };

    bool bytePixels = false;   // true when the source sends one byte per pixel
    std::vector<Pixel> pixels; // row after row
    uint16_t width = 0;        // pixels per row

    // Number of rows: pixels / width; 0 for the empty icon.
    std::size_t height() const { return width == 0 ? 0 : pixels.size() / width; }
    bool empty() const { return width == 0 || pixels.empty(); }
    void clear() {
        bytePixels = false;
        pixels.clear();
        width = 0;
    }
};

static_assert(sizeof(Icon::Pixel) == 4, "a pixel is 4 bytes on the wire");

} // namespace SORVANI
