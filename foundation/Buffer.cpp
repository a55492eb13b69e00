/*
 * Implements the byte view and buffer helpers: text extraction and hex dumps. It also provides
 * copy and append operations that still work when the view points into the buffer itself, and a
 * line splitter for text.
 */
#include "foundation/Buffer.h"

#include <algorithm>
#include <cstring>

namespace NUVEL {

std::string BufferCS_const::get_string(const uint8_t* begin, const uint8_t* end) {
    if (begin == nullptr || end <= begin) {
        return {};
    }
    // The length comes from the range, so inner zeros stay: the bytes a, 0, b give three
    // characters.
    if (*(end - 1) != 0) {
        return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    }
    // The range ends with a zero, so the zero-terminated text cannot run past it.
    return std::string(reinterpret_cast<const char*>(begin));
}

std::string BufferCS_const::dump(unsigned long max) const {
    static constexpr char digits[] = "0123456789abcdef";
    const uint64_t count = std::min<uint64_t>(size, max);
    std::string out;
    if (count == 0) {
        return out;
    }
    // Two digits per byte plus one space between bytes; 4 bytes need 11 characters.
    out.reserve(count * 3 - 1);
    for (uint64_t i = 0; i < count; ++i) {
        if (i != 0) {
            out.push_back(' ');
        }
        // The high nibble is written first.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

Buffer& Buffer::operator=(BufferCS_const view) {
    if (view.size == 0) {
        clear();
        return *this;
    }
    // The view may point into this buffer: copy through assign, which handles aliasing
    // only for iterators of another container, so take a copy first in that case.
    const uint8_t* first = view.data;
    const uint8_t* last = view.data + view.size;
    if (!empty() && first >= data() && first < data() + size()) {
        std::vector<uint8_t> copy(first, last);
        swap(copy);
        return *this;
    }
    assign(first, last);
    return *this;
}

void Buffer::append(BufferCS_const view) {
    if (view.size == 0) {
        return;
    }
    const size_t old = size();
    // resize could reallocate and leave view.data dangling, so a view into this buffer is copied
    // before inserting.
    if (!empty() && view.data >= data() && view.data < data() + old) {
        const std::vector<uint8_t> copy(view.data, view.data + view.size);
        insert(end(), copy.begin(), copy.end());
        return;
    }
    resize(old + view.size);
    std::memcpy(data() + old, view.data, view.size);
}

void Buffer::fill(uint8_t value) {
    if (!empty()) {
        std::memset(data(), value, size());
    }
}

bool Buffer::get_string_list(std::list<std::string>& lines, bool tab) const {
    lines.clear();
    size_t pos = 0;
    // The BOM is skipped only when at least three bytes are present.
    if (size() > 2 && (*this)[0] == 0xEF && (*this)[1] == 0xBB && (*this)[2] == 0xBF) {
        pos = 3;
    }
    bool clean = true;
    std::string line;
    for (; pos < size(); ++pos) {
        const uint8_t b = (*this)[pos];
        // CR and LF both end a line, and empty lines are never stored, so CRLF adds no blank line.
        if (b == 0x0D || b == 0x0A) {
            if (!line.empty()) {
                lines.push_back(std::move(line));
                line.clear();
            }
        } else if (b >= 0x20 || (b == 0x09 && tab)) {
            line.push_back(static_cast<char>(b));
        } else {
            // Bytes 0x7F and above are kept; only control bytes are dropped.
            clean = false;
        }
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return clean;
}

} // namespace NUVEL
