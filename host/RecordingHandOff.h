#pragma once

#include "foundation/Buffer.h"

#include <deque>
#include <mutex>
#include <utility>

namespace VantorelleHost {

// Carries the recorder's work from the receiver's stream thread to the main thread, which
// owns the memory store, the tags and the connections: the stream thread posts a second of
// audio or the end of a recording, the main thread runs them in order after each wait.
class RecordingHandOff {
public:
    enum Kind { STORE, DONE };

    // Any thread.
    void post(Kind kind, NUVEL::BufferCS_const bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        items_.emplace_back(kind, NUVEL::Buffer(bytes));
    }

    // Main thread: runs handler(kind, bytes) for every posted item, oldest first, without
    // holding the lock while it runs.
    template <typename F> void drain(F handler) {
        for (;;) {
            std::pair<Kind, NUVEL::Buffer> item;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (items_.empty()) {
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            handler(item.first, NUVEL::BufferCS_const(item.second));
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<Kind, NUVEL::Buffer>> items_;
};

} // namespace VantorelleHost
