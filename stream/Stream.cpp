#include "stream/Stream.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace SORVANI {

namespace {

// aux after a copy-assignment: the source's low 32 bits, then 0 and 0xFFFF.
constexpr uint64_t AUX_VIEW_HIGH = 0xFFFFull << 48;

} // namespace

Stream::Stream(Stream&& other) noexcept {
    swap(other);
}

Stream& Stream::operator=(Stream&& other) noexcept {
    swap(other);
    return *this;
}

Stream& Stream::operator=(const Stream& other) {
    // Emptying the storage that other's bytes live in would leave data pointing at released
    // elements; such a source (itself, or a view of this unit) keeps the storage alive.
    const uint8_t* first = storage.data();
    const uint8_t* last = first + storage.size();
    const std::less<const uint8_t*> before;
    const bool intoOwn = other.data != nullptr && !storage.empty() && !before(other.data, first) &&
                         before(other.data, last);
    if (!intoOwn) {
        storage.clear();
    }
    data = other.data;
    frames = other.frames;
    format = other.format;
    aux = (other.aux & 0xFFFFFFFFull) | AUX_VIEW_HIGH;
    size = other.size;
    return *this;
}

void Stream::reset() {
    data = nullptr;
    frames = 0;
    format = 0;
    aux = 0;
}

void Stream::clear() {
    storage.clear();
    size = 0;
    reset();
}

void Stream::resize(unsigned long n) {
    storage.resize(n, 0);
    size = n;
    data = storage.data();
}

void Stream::resize(unsigned long n, uint8_t value) {
    resize(n);
    fill(value);
}

void Stream::fill(uint8_t value) {
    std::fill(storage.begin(), storage.end(), value);
}

void Stream::swap(Stream& other) noexcept {
    std::swap(data, other.data);
    std::swap(frames, other.frames);
    std::swap(format, other.format);
    std::swap(aux, other.aux);
    storage.swap(other.storage);
    std::swap(size, other.size);
}

void Stream::resize_fmt(int frameCount, _sorvani_stream_format fmt) {
    if (fmt != 0) {
        format = fmt;
    }
    storage.clear();
    data = nullptr;
    size = 0;
    aux = 0;
    // A negative count would turn into a huge unsigned size.
    const int64_t count = std::max(frameCount, 0);
    const uint64_t bytes =
        static_cast<uint64_t>(count) * (format & 0xFF) * ((format >> 8) & 0xFF) / 8;
    resize(bytes);
    frames = static_cast<int32_t>(count);
}

} // namespace SORVANI
