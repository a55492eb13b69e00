#include "foundation/TCPV6Client.h"

#include <cstring>

namespace NUVEL {

namespace {

constexpr uint64_t IDLE_CAPACITY = 65536; // kept by an empty queue for the next replies

} // namespace

TCPV6Client::Queued TCPV6Client::queueSend(BufferCS_const data, uint64_t limit) {
    uint64_t sent = 0;
    if (waiting() == 0) {
        if (!sendAvailable(data, sent)) {
            return Queued::FAILED;
        }
        if (sent == data.size) {
            return Queued::SENT;
        }
    }
    const uint64_t rest = data.size - sent;
    if (waiting() + rest > limit) {
        // Bytes the socket took already are on their way; a caller that gets FULL ends the
        // connection, so the peer never reads half a frame as a whole one.
        return Queued::FULL;
    }
    if (outgoingStart_ != 0 && outgoingStart_ >= outgoing_.size() / 2) {
        // Sent bytes at the front are dropped once they are half the queue, so the queue's
        // memory stays within twice its limit without moving bytes at every send.
        const uint64_t keep = waiting();
        std::memmove(outgoing_.data(), outgoing_.data() + outgoingStart_, keep);
        outgoing_.resize(keep);
        outgoingStart_ = 0;
    }
    outgoing_.append(BufferCS_const(data.data + sent, rest));
    return Queued::WAITING;
}

bool TCPV6Client::flush() {
    if (waiting() == 0) {
        return true;
    }
    uint64_t sent = 0;
    if (!sendAvailable(BufferCS_const(outgoing_.data() + outgoingStart_, waiting()), sent)) {
        outgoing_.clear();
        outgoing_.shrink_to_fit();
        outgoingStart_ = 0;
        return false;
    }
    outgoingStart_ += sent;
    if (outgoingStart_ == outgoing_.size()) {
        outgoing_.clear();
        outgoingStart_ = 0;
        if (outgoing_.capacity() > IDLE_CAPACITY) {
            outgoing_.shrink_to_fit(); // a drained burst gives its memory back
        }
    }
    return true;
}

} // namespace NUVEL
