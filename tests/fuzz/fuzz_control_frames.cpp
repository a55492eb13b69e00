// The control-frame stream as the controller's connection receives it: the input arrives in
// pieces (each chunk one receive), cut into frames by the splitter; every header frame's
// lines are parsed. A stalled splitter drops what it holds, as the connection does.

#include "FuzzInput.h"

#include "control/Frame.h"
#include "control/FrameSplitter.h"
#include "control/ReceiveMessageFrames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VantorelleControll::FrameSplitter splitter;
    fuzz::Chunks chunks(data, size);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        splitter.append(NUVEL::BufferCS_const(p, n));
        NUVEL::BufferCS_const frame;
        while (splitter.next(frame)) {
            // A frame is its header and exactly the length it announces.
            if (frame.size < VantorelleControll::FRAME_HEADER_SIZE ||
                frame.size !=
                    VantorelleControll::FRAME_HEADER_SIZE +
                        VantorelleControll::frameLength(frame.data)) {
                std::abort();
            }
            if (VantorelleControll::frameType(frame.data) == VantorelleControll::FRAME_HEADER) {
                const VantorelleControll::ReceiveMessageFrames lines(frame);
                for (const auto& [name, value] : lines) {
                    if (name.empty()) {
                        std::abort();
                    }
                }
            }
        }
        if (splitter.stalled()) {
            splitter.clear();
        }
    }
    return 0;
}
