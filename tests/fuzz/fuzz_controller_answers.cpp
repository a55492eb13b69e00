// The host's answers as the controller reads them: the input, in pieces (each chunk one
// receive), is cut into frames the way the controller's connection cuts them, and every line
// of every header frame goes where the command loop and the interactive loop take it: the tag
// list ("Tag"), the play time ("LastTime"), the cycle ("CycleTime"), with everything printed.

#include "FuzzInput.h"

#include "control/Frame.h"
#include "control/FrameSplitter.h"
#include "control/ReceiveMessageFrames.h"
#include "controller/CommandLoop.h"
#include "controller/Interactive.h"

#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VantorelleControll::FrameSplitter splitter;
    VantorelleController::TagList tags;
    std::ostringstream out;
    fuzz::Chunks chunks(data, size);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        splitter.append(NUVEL::BufferCS_const(p, n));
        NUVEL::BufferCS_const frame;
        while (splitter.next(frame)) {
            if (VantorelleControll::frameType(frame.data) != VantorelleControll::FRAME_HEADER) {
                continue;
            }
            const VantorelleControll::ReceiveMessageFrames lines(frame);
            for (const auto& [name, value] : lines) {
                if (name == "Tag") {
                    tags.add(value, true, out);
                } else if (name == "LastTime") {
                    out << VantorelleController::lastTimeLine(
                        std::strtol(value.c_str(), nullptr, 10));
                } else if (name == "CycleTime") {
                    out << VantorelleController::cycleLine(
                        std::strtol(value.c_str(), nullptr, 10));
                }
            }
        }
        if (splitter.stalled()) {
            splitter.clear();
        }
    }
    return 0;
}
