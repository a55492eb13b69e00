#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace NUVEL {

// Read-only view of bytes owned elsewhere. Passed by value; never outlives the storage.
struct BufferCS_const {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    constexpr BufferCS_const() = default;
    constexpr BufferCS_const(const uint8_t* d, uint64_t n) : data(d), size(n) {}
    BufferCS_const(const std::string& text)
        : data(reinterpret_cast<const uint8_t*>(text.data())), size(text.size()) {}

    // Text of [begin, end): every byte when the last byte is not 0 (zeros inside included),
    // else the zero-terminated text starting at begin. Empty range gives "".
    static std::string get_string(const uint8_t* begin, const uint8_t* end);

    // First min(size, max) bytes as two lower-case hex digits each, separated by one space.
    std::string dump(unsigned long max) const;
    std::string dump() const { return dump(size); }
};

// Writable view of caller-owned bytes that an operation fills.
struct BufferCS {
    uint8_t* data = nullptr;
    uint64_t size = 0;

    constexpr BufferCS() = default;
    constexpr BufferCS(uint8_t* d, uint64_t n) : data(d), size(n) {}
    constexpr operator BufferCS_const() const { return {data, size}; }
};

// Owning, resizable byte array: a standard byte vector (resize fills new bytes with 0)
// that converts to the two views.
class Buffer : public std::vector<uint8_t> {
public:
    using std::vector<uint8_t>::vector;
    Buffer() = default;
    Buffer(BufferCS_const view) : std::vector<uint8_t>(view.data, view.data + view.size) {}

    // Becomes a copy of the viewed bytes (size follows the view).
    Buffer& operator=(BufferCS_const view);
    // Appends the viewed bytes at the end.
    void append(BufferCS_const view);
    // Sets every byte to value; the size stays.
    void fill(uint8_t value);

    // Splits the text into non-empty lines at CR and LF, skipping a leading UTF-8 BOM.
    // Bytes below 0x20 other than CR, LF (and tab when `tab`) are dropped; false if any was.
    [[nodiscard]] bool get_string_list(std::list<std::string>& lines, bool tab) const;

    operator BufferCS_const() const { return {data(), size()}; }
    operator BufferCS() { return {data(), size()}; }
};

} // namespace NUVEL
