#pragma once

#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace VantorelleTarget {

// Plays a stream's bytes unchanged on an ALSA device (libasound): PCM in the stream's own
// sample format, 1-bit DSD as the device's native DSD words (most significant bit first
// only; ALSA has no DSD format with the earliest bit in bit 0). The stream thread queues
// bytes; a writer thread of this object feeds the device at the device's own pace. open and
// close belong to one owner thread; queue and pendingBytes may be called from another.
class AlsaOut {
public:
    explicit AlsaOut(std::string device) : device_(std::move(device)) {}
    ~AlsaOut() { close(false); }
    AlsaOut(const AlsaOut&) = delete;
    AlsaOut& operator=(const AlsaOut&) = delete;

    // Opens the device for `f` with about `latencyMs` of device buffer and starts the writer.
    // False, with a sentence for the user in `error`, when the device cannot be opened or
    // does not take the format.
    [[nodiscard]] bool open(SORVANI::FormatConfigure f, uint32_t latencyMs, std::string& error);
    // Queues bytes to play. False when the queue already holds `queueLimit` bytes (the bytes
    // are dropped and counted) or the device is not open.
    bool queue(NUVEL::BufferCS_const bytes);
    // Bytes queued plus the bytes the device holds and has not played yet.
    uint64_t pendingBytes() const;
    // With drain, plays everything queued first; then stops the writer and closes the
    // device. Safe twice.
    void close(bool drain);

    bool is_open() const { return pcm_ != nullptr; }
    uint64_t droppedBytes() const { return dropped_.load(); }
    uint64_t xruns() const { return xruns_.load(); }
    // Bytes handed to the device so far in this stream.
    uint64_t writtenBytes() const { return written_.load(); }

private:
    void writer();

    std::string device_;
    void* pcm_ = nullptr; // snd_pcm_t*, owned
    uint32_t frameBytes_ = 0;
    uint64_t queueLimit_ = 0;

    mutable std::mutex mutex_; // guards queue_, stop_, drain_
    std::condition_variable wake_;
    std::deque<uint8_t> queue_;
    bool stop_ = false;
    bool drain_ = false;
    std::thread thread_;

    std::atomic<uint64_t> deviceBytes_{0}; // device delay after the last write
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<uint64_t> written_{0};
};

} // namespace VantorelleTarget
