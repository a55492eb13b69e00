#include "stream/Connection.h"

#include "foundation/SysLogSorvani.h"
#include "management/Receive.h"
#include "management/Send.h"

#include <algorithm>
#include <fstream>

namespace SORVANI {

namespace {

using NUVEL::Clock;
using NUVEL::SysLog::LEVEL_DEBUG;

// Longest single wait inside an exchange, so that abortExchanges() is noticed soon.
constexpr Clock ABORT_SLICE = Clock::fromMilli(100);

} // namespace

bool Connection::open(NUVEL::IPAddress& local) {
    socket_.receiveSize = RECEIVE_ROOM;
    if (!socket_.open(NUVEL::Socket::UDPV6ONLY) || !socket_.bindV6(local, 1000)) {
        socket_.close();
        return false;
    }
    localPort_ = local.get_port();
    return true;
}

void Connection::close() {
    socket_.close();
}

void Connection::setTo(const NUVEL::IPAddress& to) {
    socket_.setToV6(to);
}

bool Connection::sendAck(NUVEL::UDPV6& socket, const NUVEL::IPAddress& to, const Send& request,
                         MessageID answerId, Receive& answer, Clock timeout) {
    answer.getBuffer().clear();
    Receive incoming;
    for (int attempt = 0; attempt < SEND_ACK_ATTEMPTS; ++attempt) {
        if (!socket.sendToV6(static_cast<NUVEL::BufferCS_const>(request), to, true)) {
            return false;
        }
        // One attempt lasts `timeout` from its send: datagrams that are ignored below do not
        // extend it, so a peer that keeps sending foreign traffic cannot hold the exchange.
        Clock deadline;
        deadline.now();
        deadline += timeout;
        for (;;) {
            if (abort_.load()) {
                return false;
            }
            Clock now;
            now.now();
            // Past the deadline the socket is still polled once: an answer that came while
            // this thread was not running counts.
            const Clock remaining(deadline.Comp(now) > 0 ? deadline.get() - now.get() : 0);
            const int r = socket.wait(std::min(remaining, ABORT_SLICE));
            if (r == NUVEL::Socket::WaitError) {
                return false;
            }
            if (r == NUVEL::Socket::WaitTimeout) {
                if (remaining.Comp(ABORT_SLICE) <= 0) {
                    break; // this attempt timed out
                }
                continue;
            }
            NUVEL::IPAddress from;
            if (!socket.receiveFromV6(incoming.getBuffer(), from)) {
                return false;
            }
            if (!incoming) {
                if (auto n = (LEVEL_DEBUG << "sendAck RCV errpacket:")) {
                    n->putUInt64(incoming.getBuffer().size());
                }
            } else if (from == to) {
                if (auto n = (LEVEL_DEBUG << "sendAck[")) {
                    n->putUInt32(localPort_);
                    n->putStr(",");
                    n->putUInt32(to.ifn);
                    n->putStr(",");
                    n->putUInt32(from.ifn);
                    n->putStr("]RCV:");
                    n->putUInt32(incoming.getMessage());
                }
                if (incoming.getMessage() == request.getMessage()) {
                    return true; // the peer echoed the request: busy
                }
                if (incoming.getMessage() == answerId) {
                    if ((incoming.getStatus() & 0x0001) != 0) {
                        answer = std::move(incoming);
                    }
                    return true;
                }
            }
            if (remaining.get() == 0) {
                break; // ignored traffic after the deadline ends the attempt
            }
        }
    }
    return true;
}

bool Connection::sendAck(const NUVEL::IPAddress& to, const Send& request, MessageID answerId,
                         Receive& answer, Clock timeout) {
    return sendAck(socket_, to, request, answerId, answer, timeout);
}

bool Connection::dumpfile(NUVEL::BufferCS_const bytes, const std::string& path) {
    std::ofstream out(path.empty() ? std::string("/tmp/dump") : path,
                      std::ios::binary | std::ios::app);
    if (!out) {
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data), static_cast<std::streamsize>(bytes.size));
    return static_cast<bool>(out);
}

} // namespace SORVANI
