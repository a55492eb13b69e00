#pragma once

#include "foundation/Buffer.h"
#include "foundation/Socket.h"

#include <cstdint>

namespace NUVEL {

// A TCP connection that also keeps received bytes its owner has handed back for later
// (the start of an incomplete frame), and bytes to send that the peer has not taken yet.
// The owner reads and writes `pending` directly; sends go through queueSend and flush, which
// never wait, so one peer that stops reading cannot hold the thread that serves the others.
class TCPV6Client : public Socket {
public:
    // What queueSend did with the bytes.
    enum class Queued {
        SENT,    // every byte went out at once
        WAITING, // the rest (or all) waits in the output queue for room in the socket
        FULL,    // the rest would have passed the queue's limit and was not queued (bytes the
                 // socket took at once went out): the caller must end the connection
        FAILED,  // the connection failed (errno in lastError); it shows at its next receive
    };

    // Sends what the socket takes now and queues the rest behind bytes already waiting, so
    // bytes leave in the order given; the queue never holds more than `limit` bytes.
    [[nodiscard]] Queued queueSend(BufferCS_const data, uint64_t limit);
    // Sends waiting bytes while the socket takes them. False on a failure: the queue is
    // dropped and the failure shows at the next receive.
    [[nodiscard]] bool flush();
    // Bytes in the output queue.
    uint64_t waiting() const { return outgoing_.size() - outgoingStart_; }

    Buffer pending;

private:
    Buffer outgoing_;            // queued bytes from outgoingStart_ on
    uint64_t outgoingStart_ = 0; // bytes at the front already sent
};

} // namespace NUVEL
