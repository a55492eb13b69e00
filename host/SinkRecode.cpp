/*
 * Collects a receiver's stream into whole seconds, guarded by one mutex. changeFormat drops
 * leftover bytes and calls `format`. Each packet's payload reaches setStream through doneStream,
 * and setStream passes everything gathered to `store` once a second's worth of the wire format has
 * built up. disconnectStream hands the rest to `done`. `store` runs under the lock; the other
 * callbacks run with it released.
 */
#include "host/SinkRecode.h"

#include <utility>

namespace VantorelleHost {

SinkRecode::SinkRecode(const Setting& s, NUVEL::Socket::Waiter& w) : Sink(s, w) {}

SinkRecode::~SinkRecode() {
    close();
}

void SinkRecode::getLatency(unsigned short& a, unsigned short& b, unsigned short& c) {
    a = 5000;
    b = 200;
    c = 1000;
}

// f becomes the union of the whole sets it fits within: a request inside PCM_SET comes back as all
// of PCM_SET. A request inside neither set becomes 0, and true is returned either way.
bool SinkRecode::checkFormat(SORVANI::FormatID& f) {
    SORVANI::FormatID offered = 0;
    if ((f & ~PCM_SET) == 0) {
        offered |= PCM_SET;
    }
    if ((f & ~DSD_SET) == 0) {
        offered |= DSD_SET;
    }
    f = offered;
    return true;
}

bool SinkRecode::prepareFormat(SORVANI::FormatPreConfigure& /*p*/) {
    return true;
}

bool SinkRecode::changeFormat(SORVANI::FormatConfigure& f) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        accumulated_.clear();
    }
    return format(f);
}

bool SinkRecode::connectStream(const std::string& /*senderName*/) {
    return true;
}

void SinkRecode::startStream(NUVEL::Clock /*start*/) {}

bool SinkRecode::disconnectStream() {
    NUVEL::Buffer bytes;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        bytes.swap(accumulated_);
    }
    return done(bytes);
}

bool SinkRecode::doneStream(bool feedbackRequested) {
    const StreamBuffer& b = getStream();
    NUVEL::BufferCS_const payload;
    // Checking offset first keeps the unsigned subtraction from wrapping. With 100 bytes, offset
    // 90 and length 20, 20 > 10 rejects the packet, and an empty payload still goes on to
    // setStream.
    if (b.length != 0 && b.offset <= b.bytes.size() && b.length <= b.bytes.size() - b.offset) {
        payload = NUVEL::BufferCS_const(b.bytes.data() + b.offset, b.length);
    }
    return setStream(payload, feedbackRequested);
}

bool SinkRecode::getStreamRate(unsigned short& level, unsigned short& target) {
    level = 5000;
    target = 5000;
    return true;
}

bool SinkRecode::setStream(NUVEL::BufferCS_const data, bool update) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        accumulated_.append(data);
        // Everything gathered goes to `store` at once, not just one second: with a 1000-byte
        // second and 300-byte packets, the fourth packet passes 1200 bytes.
        if (accumulated_.size() >= getWireFormat().get1secSize()) {
            if (!store(accumulated_)) {
                return false;
            }
            accumulated_.clear();
        }
    }
    return update ? updateStreamRate(0) : true;
}

size_t SinkRecode::accumulatedSize() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return accumulated_.size();
}

} // namespace VantorelleHost
