#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "format/FormatPreConfigure.h"
#include "stream/Sink.h"

#include <functional>
#include <mutex>
#include <string>

namespace VantorelleHost {

// The host's recording receiver: accepts 2-channel 32-bit PCM and 2-channel 1-bit DSD, and
// turns each received stream into the memory store's content through three callbacks, set
// before open(): `format` when a stream's format is fixed (control loop, main thread),
// `store` with each complete second of received audio and `done` with the rest when the
// stream ends (either may run on the stream thread).
class SinkRecode : public SORVANI::Sink {
public:
    // 2 channels, 32-bit PCM, 44.1 and 48 kHz times 1 to 16.
    static constexpr SORVANI::FormatID PCM_SET = 0x000000FE00000802ULL;
    // 2 channels, 1-bit DSD LSB first in little-endian 32-bit words, 44.1 and 48 kHz
    // times 64 to 512.
    static constexpr SORVANI::FormatID DSD_SET = 0x00001E0602510002ULL;

    SinkRecode(const Setting& s, NUVEL::Socket::Waiter& w);
    ~SinkRecode() override;

    void getLatency(unsigned short& a, unsigned short& b, unsigned short& c) override;
    bool checkFormat(SORVANI::FormatID& f) override;
    bool prepareFormat(SORVANI::FormatPreConfigure& p) override;
    // Starts a recording: the bytes of an earlier one are dropped, then `format`.
    bool changeFormat(SORVANI::FormatConfigure& f) override;
    bool connectStream(const std::string& senderName) override;
    void startStream(NUVEL::Clock start) override;
    // Ends a recording: `done` with the accumulated bytes, which are then emptied.
    bool disconnectStream() override;
    // Hands each accepted packet's payload and feedback flag to setStream.
    bool doneStream(bool feedbackRequested) override;
    bool getStreamRate(unsigned short& level, unsigned short& target) override;

    // Accumulates received audio; once a second of the stream's format has gathered, all of
    // it goes to `store` (kept when that fails, with false). With update, the rate feedback
    // is renewed.
    virtual bool setStream(NUVEL::BufferCS_const data, bool update);

    // Bytes accumulated and not yet stored. Any thread.
    size_t accumulatedSize();

    std::function<bool(NUVEL::BufferCS_const)> store;
    std::function<bool(SORVANI::FormatConfigure&)> format;
    std::function<bool(NUVEL::BufferCS_const)> done;

private:
    std::mutex mutex_; // guards accumulated_: the stream thread fills it, either thread ends it
    NUVEL::Buffer accumulated_;
};

} // namespace VantorelleHost
