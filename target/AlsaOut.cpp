/*
 * Feeds an ALSA playback device from a byte queue. open maps the stream format to an ALSA sample
 * format and rate, configures the device, resets the counters and starts the writer thread. queue
 * appends bytes under mutex_ and wakes the writer, which takes whole frames in chunks of up to
 * 1024 frames, writes them with snd_pcm_writei and then records the device delay. close sets stop_
 * and drain_ under the lock, joins the writer, optionally drains the device and closes it; open
 * calls close first, so reopening needs no separate close.
 */
#include "target/AlsaOut.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace VantorelleTarget {

namespace {

snd_pcm_t* handle(void* p) {
    return static_cast<snd_pcm_t*>(p);
}

// The ALSA sample format that carries the stream's bytes unchanged; false when none does.
bool alsaFormat(SORVANI::FormatConfigure f, snd_pcm_format_t& out, unsigned& rate,
                std::string& error) {
    if (f.isPCM()) {
        switch (f.type()) {
        case SORVANI::PCM_16:
            out = SND_PCM_FORMAT_S16_LE;
            break;
        case SORVANI::PCM_24:
            out = SND_PCM_FORMAT_S24_3LE;
            break;
        case SORVANI::PCM_32:
            out = SND_PCM_FORMAT_S32_LE;
            break;
        default:
            error = "no ALSA sample format for this PCM type";
            return false;
        }
        rate = f.getSpeed();
        return true;
    }
    if (f.type() != SORVANI::DSD_1 || f.getWid() != 4) {
        error = "only 1-bit DSD in 32-bit words can be played";
        return false;
    }
    if (f.isDSDlsb()) {
        error = "ALSA takes DSD only with the earliest bit first in each byte (MSB); this "
                "stream is LSB first";
        return false;
    }
    out = f.isDSDbig() ? SND_PCM_FORMAT_DSD_U32_BE : SND_PCM_FORMAT_DSD_U32_LE;
    // Speed counts bits per second per channel, so a DSD speed of 2822400 gives 88200 ALSA frames
    // per second.
    rate = f.getSpeed() / 32; // one ALSA frame holds 32 bits of each channel
    return true;
}

} // namespace

bool AlsaOut::open(SORVANI::FormatConfigure f, uint32_t latencyMs, std::string& error) {
    // Any previous device and writer are stopped without playing what is still queued.
    close(false);
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0;
    if (!alsaFormat(f, format, rate, error)) {
        return false;
    }
    snd_pcm_t* pcm = nullptr;
    int r = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (r < 0) {
        error = std::string("cannot open ALSA device ") + device_ + ": " + snd_strerror(r);
        return false;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    const std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> hwOwner(
        hw, snd_pcm_hw_params_free);
    // The device buffer is at least 20 ms (latencyMs 5 asks for 20000 µs); set_buffer_time_near
    // may change bufferUs to what the device offers.
    unsigned bufferUs = std::max<uint32_t>(latencyMs, 20) * 1000;
    const char* step = "";
    // Each step runs only when the previous one succeeded, so r holds the first failure and step
    // names it for the message.
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0) {
        step = "no configuration";
    } else if ((r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        step = "no interleaved access";
    } else if ((r = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) {
        step = f.isDSD() ? "the device does not take native DSD words"
                         : "the device does not take this sample format";
    } else if ((r = snd_pcm_hw_params_set_channels(pcm, hw, f.getChannel())) < 0) {
        step = "the device does not take this channel count";
    } else if ((r = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) {
        step = "the device does not take this rate";
    } else if ((r = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr)) < 0) {
        step = "no buffer size";
    } else if ((r = snd_pcm_hw_params(pcm, hw)) < 0) {
        step = "configuration refused";
    }
    if (r < 0) {
        error = std::string("ALSA device ") + device_ + " refuses " + snd_pcm_format_name(format) +
                " at " + std::to_string(rate) + " Hz: " + step + " (" + snd_strerror(r) + ")";
        // pcm_ is not set yet, so the handle is closed here; hwOwner frees the parameters on every
        // return.
        snd_pcm_close(pcm);
        return false;
    }
    // Set before the writer starts, which reads it without the lock; for example 4-byte words in 2
    // channels give 8-byte frames.
    frameBytes_ = f.getWid() * f.getChannel();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pcm_ = pcm;
        // The writer keeps up with the device; a queue of two seconds absorbs the bursts.
        queueLimit_ = 2ULL * f.get1secSize();
        stop_ = false;
        drain_ = false;
        queue_.clear();
    }
    // The counters start from zero for each stream before the writer can touch them.
    deviceBytes_ = 0;
    dropped_ = 0;
    xruns_ = 0;
    written_ = 0;
    try {
        thread_ = std::thread([this] { writer(); });
    } catch (...) {
        // When the thread cannot be created the device is closed and pcm_ cleared, so is_open
        // reports false and queue refuses bytes.
        snd_pcm_close(pcm);
        const std::lock_guard<std::mutex> lock(mutex_);
        pcm_ = nullptr;
        error = "cannot start the ALSA writer thread";
        return false;
    }
    return true;
}

bool AlsaOut::queue(NUVEL::BufferCS_const bytes) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pcm_ == nullptr || stop_) {
            return false;
        }
        // A block that does not fit is refused whole rather than queued in part; only its bytes
        // are counted as dropped.
        if (queue_.size() + bytes.size > queueLimit_) {
            dropped_ += bytes.size;
            return false;
        }
        queue_.insert(queue_.end(), bytes.data, bytes.data + bytes.size);
    }
    wake_.notify_one();
    return true;
}

uint64_t AlsaOut::pendingBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // deviceBytes_ is the delay measured after the writer's last chunk, so it can lag behind what
    // the device has played since.
    return queue_.size() + deviceBytes_.load();
}

void AlsaOut::writer() {
    snd_pcm_t* pcm = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The handle is copied once; close clears pcm_ only after joining this thread.
        pcm = handle(pcm_);
    }
    std::vector<uint8_t> chunk;
    // For 8-byte frames a chunk holds at most 8192 bytes.
    const size_t chunkLimit = static_cast<size_t>(frameBytes_) * 1024;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes on a stop without drain, when at least one whole frame is queued, or on a stop
            // with less than a frame left.
            wake_.wait(lock, [this] {
                return (stop_ && !drain_) || queue_.size() >= frameBytes_ ||
                       (stop_ && queue_.size() < frameBytes_);
            });
            // Without drain the writer stops even with bytes queued; with drain it goes on until
            // less than one frame remains, and that remainder is not played.
            if (stop_ && (!drain_ || queue_.size() < frameBytes_)) {
                break;
            }
            // Rounds down to whole frames: with 8-byte frames, 8195 queued bytes give 8192 and 20
            // give 16, leaving 4 in the queue.
            const size_t take = std::min(queue_.size(), chunkLimit) / frameBytes_ * frameBytes_;
            chunk.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        size_t done = 0;
        // snd_pcm_writei may take fewer frames than asked, so the loop advances by the frames
        // actually written.
        while (done < chunk.size()) {
            const snd_pcm_sframes_t n =
                snd_pcm_writei(pcm, chunk.data() + done, (chunk.size() - done) / frameBytes_);
            if (n < 0) {
                ++xruns_;
                // Every negative return is counted; recover re-prepares the device quietly, and a
                // further failure abandons the rest of this chunk.
                if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
                    break; // the device is gone: these bytes are lost, later ones are tried
                }
                continue;
            }
            done += static_cast<size_t>(n) * frameBytes_;
            written_ += static_cast<uint64_t>(n) * frameBytes_;
        }
        snd_pcm_sframes_t delay = 0;
        // The delay in frames is converted to bytes; a failed query or a delay that is not
        // positive reads as 0.
        deviceBytes_ = snd_pcm_delay(pcm, &delay) == 0 && delay > 0
                           ? static_cast<uint64_t>(delay) * frameBytes_
                           : 0;
    }
}

void AlsaOut::close(bool drain) {
    // Returns at once when nothing is open, so a second close, or the destructor after a failed
    // open, does nothing.
    if (pcm_ == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        drain_ = drain;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    // After the join every whole frame has been handed to the device; snd_pcm_drain waits until it
    // has played them.
    if (drain) {
        snd_pcm_drain(handle(pcm_));
    }
    snd_pcm_close(handle(pcm_));
    const std::lock_guard<std::mutex> lock(mutex_);
    pcm_ = nullptr;
    deviceBytes_ = 0;
}

} // namespace VantorelleTarget
