#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/MessageID.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace SORVANI {

class Send;
class Receive;

// The stream sender's control socket and its request/answer exchange. Not polymorphic.
// The owner's threads use it under the owner's rules (SSync).
class Connection {
public:
    // Receive room of the control socket, in bytes.
    static constexpr uint64_t RECEIVE_ROOM = 4096;
    // Attempts of one sendAck exchange.
    static constexpr int SEND_ACK_ATTEMPTS = 3;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the control socket (UDPV6ONLY, 4096 bytes of receive room) and binds it to
    // `local` (a system-chosen port is written back). False on any failure.
    [[nodiscard]] bool open(NUVEL::IPAddress& local);
    // Closes the control socket; safe to call twice.
    void close();
    // The control socket's default destination (stream packets go there).
    void setTo(const NUVEL::IPAddress& to);

    // One exchange on `socket`: sends `request` to `to` and waits up to `timeout` per attempt,
    // three attempts. True with `answer` holding the answer when one with status bit 0 came;
    // true with `answer` empty when the peer echoed the request, answered without bit 0, or
    // stayed silent. False only for a local failure (send, wait or receive), or when
    // abortExchanges() stopped it.
    [[nodiscard]] bool sendAck(NUVEL::UDPV6& socket, const NUVEL::IPAddress& to,
                               const Send& request, MessageID answerId, Receive& answer,
                               NUVEL::Clock timeout);
    // The same on the control socket.
    [[nodiscard]] bool sendAck(const NUVEL::IPAddress& to, const Send& request, MessageID answerId,
                               Receive& answer, NUVEL::Clock timeout);

    // Appends the bytes to the file at `path` ("/tmp/dump" when empty). A debugging aid.
    [[nodiscard]] static bool dumpfile(NUVEL::BufferCS_const bytes, const std::string& path);

protected:
    // While set, every running and later sendAck ends with false within one wait slice; lets
    // the owner stop a thread that is in an exchange before it closes the sockets.
    void abortExchanges(bool on) { abort_.store(on); }
    bool exchangesAborted() const { return abort_.load(); }

    NUVEL::UDPV6 socket_; // the control socket
    uint16_t localPort_ = 0;

private:
    std::atomic<bool> abort_{false};
};

} // namespace SORVANI
