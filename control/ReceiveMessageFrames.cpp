/*
 * Splits the body of one header frame into name/value pairs in arrival order, reading from after
 * the six reserved bytes up to the smaller of the stated end and the view's end.
 */
#include "control/ReceiveMessageFrames.h"

#include "control/Frame.h"

#include <algorithm>

namespace VantorelleControll {

ReceiveMessageFrames::ReceiveMessageFrames(NUVEL::BufferCS_const frame) {
    if (frame.size < FRAME_HEADER_SIZE) {
        return;
    }
    // Never read past the view, whatever the length field claims.
    const uint64_t end =
        std::min<uint64_t>(FRAME_HEADER_SIZE + frameLength(frame.data), frame.size);
    std::string name;
    std::string value;
    bool inValue = false;
    const auto finishLine = [&]() {
        if (!name.empty()) {
            emplace_back(std::move(name), std::move(value));
        }
        name.clear();
        value.clear();
        inValue = false;
    };
    for (uint64_t i = FRAME_HEADER_SIZE + HEADER_FRAME_SUB; i < end; ++i) {
        const char c = static_cast<char>(frame.data[i]);
        // CR LF ends a line twice; the empty second line has no name and is dropped.
        if (c == '\r' || c == '\n') {
            finishLine();
        } else if (inValue) {
            value.push_back(c);
        } else if (c == '=') {
            // Only the first "=" splits; later ones stay in the value, so "A=b=c" gives ("A",
            // "b=c").
            inValue = true;
        } else {
            name.push_back(c);
        }
    }
    finishLine();
}

} // namespace VantorelleControll
