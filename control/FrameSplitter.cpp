#include "control/FrameSplitter.h"

#include "control/Frame.h"

#include <cstring>

namespace VantorelleControll {

void FrameSplitter::append(NUVEL::BufferCS_const bytes) {
    // Handled frames are dropped here rather than in next(), so the pending tail moves at
    // most once per receive and views handed out stay valid until this call.
    if (head_ != 0) {
        const size_t rest = bytes_.size() - head_;
        if (rest != 0) {
            std::memmove(bytes_.data(), bytes_.data() + head_, rest);
        }
        bytes_.resize(rest);
        head_ = 0;
    }
    bytes_.append(bytes);
}

bool FrameSplitter::next(NUVEL::BufferCS_const& frame) {
    const size_t available = pending();
    if (available < FRAME_HEADER_SIZE) {
        return false;
    }
    const uint8_t* p = bytes_.data() + head_;
    const size_t total = FRAME_HEADER_SIZE + frameLength(p);
    if (available < total) {
        return false;
    }
    const uint8_t type = frameType(p);
    if (type > FRAME_TAG) {
        return false;
    }
    if (type == FRAME_HEADER && available < FRAME_HEADER_SIZE + HEADER_FRAME_SUB) {
        return false;
    }
    frame = NUVEL::BufferCS_const(p, total);
    head_ += total;
    return true;
}

bool FrameSplitter::stalled() const {
    if (pending() < FRAME_HEADER_SIZE) {
        return false;
    }
    const uint8_t* p = bytes_.data() + head_;
    return pending() >= FRAME_HEADER_SIZE + frameLength(p) && frameType(p) > FRAME_TAG;
}

void FrameSplitter::clear() {
    bytes_.clear();
    head_ = 0;
}

} // namespace VantorelleControll
