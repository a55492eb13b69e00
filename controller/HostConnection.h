#pragma once

#include "control/FrameSplitter.h"
#include "control/ReceiveMessageFrames.h"
#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/TCPV6Client.h"

#include <cstdint>
#include <functional>

namespace VantorelleController {

// The controller's one TCP connection to a host, with the bytes of frames not yet handled.
// Every failure is logged here in the controller's words. Main thread only.
class HostConnection {
public:
    static constexpr uint64_t RECEIVE_SIZE = 16384;
    // How long the upload waits for the acknowledgement of one frame.
    static constexpr uint64_t ACK_TIMEOUT = 2 * NUVEL::Clock::SECOND;

    // Logs "Host Connect to" and connects; false ("Socket Open Error" or "Host Connect Error"
    // with the system error number logged) when it fails.
    [[nodiscard]] bool connect(const NUVEL::IPAddress& host);
    // Sends the whole frame; false ("Socket Error" logged) when it could not.
    [[nodiscard]] bool send(NUVEL::BufferCS_const frame);
    // Waits until the host reports "DataStack" or "DataTag" equal to `block`; false on a
    // failure, or after 2 seconds without it ("Timeout Data " logged). Frames behind the
    // matching one stay for later.
    [[nodiscard]] bool waitAck(uint64_t block);

    // Waits up to `timeout` for bytes from the host; a Socket::WaitResult. With `report`, a
    // failed wait logs "Socket Error".
    [[nodiscard]] int wait(NUVEL::Clock timeout, bool report = false);
    // Receives what is waiting and queues it for nextFrame; false when the connection failed
    // or ended.
    [[nodiscard]] bool receive();
    // The next complete frame (header included), valid until the next receive. A complete
    // frame of an unknown type would block every frame behind it, so it drops all the
    // received bytes.
    [[nodiscard]] bool nextFrame(NUVEL::BufferCS_const& frame);

    // Receives what is waiting and hands the lines of each complete header frame, in order,
    // to `handle`, logging "FrameType : " for every frame and "GetMessage " name=value for
    // every line. Stops at the frame after which `handle` returns true (the rest stays for
    // later).
    enum class Received {
        FAILED, // the receive failed or the connection ended ("Socket Error" logged)
        MORE,   // every complete frame was handled
        DONE,   // `handle` returned true
    };
    [[nodiscard]] Received receiveMessages(
        const std::function<bool(const VantorelleControll::ReceiveMessageFrames&)>& handle);

    NUVEL::TCPV6Client& socket() { return socket_; }

private:
    NUVEL::TCPV6Client socket_;
    NUVEL::Buffer received_;
    VantorelleControll::FrameSplitter frames_;
};

} // namespace VantorelleController
