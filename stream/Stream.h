#pragma once

#include <cstdint>
#include <vector>

namespace SORVANI {

// Frame layout code of a stream unit: bits 0-7 times bits 8-15, divided by 8, is the number
// of bytes of one frame (for example 2 channels in bits 0-7 and 16 bits in bits 8-15).
using _sorvani_stream_format = uint32_t;

// One block of audio bytes in the sender's wire format, handed by a data source to the
// sender's worker. A unit is owning (data is the first byte of its own storage and size its
// length) or a view (data and size describe bytes owned by another unit, which must outlive
// the view; its own storage is empty but keeps its capacity). Used by one thread at a time.
class Stream {
public:
    // All fields zero, no storage.
    Stream() = default;
    // Both exchange every field, storage included, with other.
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    // Makes this unit a view of other's bytes: own storage emptied (capacity kept), then data,
    // frames, format, size and the low 32 bits of aux copied; aux bits 32-47 become 0 and bits
    // 48-63 0xFFFF. When other views this unit's own storage, that storage is kept.
    Stream& operator=(const Stream& other);
    // A copy would silently become a view; use copy-assignment where that is meant.
    Stream(const Stream&) = delete;
    ~Stream() = default;

    // data, frames, format and aux become 0; storage and size stay.
    void reset();
    // Storage emptied (capacity kept); size, data, frames, format and aux 0.
    void clear();
    // Storage resized to n bytes (new bytes 0), size n, data = first storage byte (which may
    // be null when n is 0).
    void resize(unsigned long n);
    // As resize(n), then every storage byte set to value.
    void resize(unsigned long n, uint8_t value);
    // Every storage byte set to value; size unchanged.
    void fill(uint8_t value);
    void swap(Stream& other) noexcept;
    // A block of `frames` frames in format `fmt` (0 keeps the current format): storage of
    // frames * (fmt bits 0-7 * fmt bits 8-15) / 8 bytes, size that, aux 0. A negative frame
    // count gives an empty block with frames 0.
    void resize_fmt(int frames, _sorvani_stream_format fmt);

    // Fields in wire-handover order. The sender's worker reads only data and size.
    uint8_t* data = nullptr;           // first byte of the block, own or another unit's
    int32_t frames = 0;                // frames set by resize_fmt, 0 otherwise
    _sorvani_stream_format format = 0; // frame layout code
    uint64_t aux = 0;                  // opaque: low 32 bits, then two 16-bit values
    std::vector<uint8_t> storage;      // the bytes this unit owns
    uint64_t size = 0;                 // valid bytes at data
};

} // namespace SORVANI
