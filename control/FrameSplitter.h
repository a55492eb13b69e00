#pragma once

#include "foundation/Buffer.h"

namespace VantorelleControll {

// Cuts a TCP byte stream into frames. Bytes of an incomplete frame stay pending and are
// completed by later receives. One owner; not thread-safe.
class FrameSplitter {
public:
    // Appends newly received bytes behind the pending ones.
    void append(NUVEL::BufferCS_const bytes);
    // The next complete frame (header included), removed from the pending bytes. The view is
    // valid until the next append(). False when more bytes are needed or the splitter stalled.
    [[nodiscard]] bool next(NUVEL::BufferCS_const& frame);
    // True when the pending bytes start with a complete frame of an unknown type: nothing
    // after it will ever be handled, so the owner should drop the connection.
    bool stalled() const;
    // Number of bytes waiting for the rest of their frame.
    size_t pending() const { return bytes_.size() - head_; }
    void clear();

private:
    NUVEL::Buffer bytes_;
    size_t head_ = 0; // first pending byte; handled frames before it are dropped on append
};

} // namespace VantorelleControll
