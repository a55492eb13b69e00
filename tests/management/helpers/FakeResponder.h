#pragma once

// A scripted stand-in for a responder or a receiver: a UDP socket on [::]:port in the
// caller's network namespace whose thread hands every valid packet to the test's handler.
// The handler runs on that thread; the test reads what it recorded after stop().

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

class FakeResponder {
public:
    using Handler = std::function<void(FakeResponder& self, const SORVANI::Receive& request,
                                       const NUVEL::IPAddress& from)>;

    FakeResponder() = default;
    ~FakeResponder() { stop(); }
    FakeResponder(const FakeResponder&) = delete;
    FakeResponder& operator=(const FakeResponder&) = delete;

    // Binds [::]:port (the responders' port by default).
    bool open(uint16_t port = 19642) { return bind(socket_, port); }
    // A second socket on another port (0: chosen by the system), to answer from elsewhere.
    bool openOther(uint16_t port = 0) { return bind(other_, port); }
    uint16_t otherPort() const { return otherPort_; }
    // Joins ff02::1 on the interface, as a responder on a link does.
    bool join(uint32_t ifn) {
        NUVEL::IPAddress group;
        group.addr[0] = 0xFF;
        group.addr[1] = 0x02;
        group.addr[15] = 0x01;
        group.ifn = ifn;
        return socket_.memberV6(group);
    }

    // Starts the thread that serves both sockets with `handler`.
    void start(Handler handler) {
        handler_ = std::move(handler);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Answers from the main socket (fromOther: from the second one).
    void answer(const NUVEL::IPAddress& to, SORVANI::MessageID message, uint16_t status,
                uint16_t o0 = 0, uint16_t o1 = 0, uint16_t o2 = 0, uint16_t o3 = 0,
                const std::string& payload = std::string(), bool fromOther = false) {
        SORVANI::SendBuffer packet(message, static_cast<SORVANI::StatusID>(status), o0, o1, o2, o3);
        if (!packet.set_str(payload)) {
            return;
        }
        packet.update();
        send(packet, to, fromOther);
    }
    void send(NUVEL::BufferCS_const bytes, const NUVEL::IPAddress& to, bool fromOther = false) {
        (void)(fromOther ? other_ : socket_).sendToV6(bytes, to, true);
    }

    // Every valid packet received so far, with the socket it came in on (true: the other).
    struct Seen {
        SORVANI::Receive packet;
        NUVEL::IPAddress from;
        bool onOther = false;
    };
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Count of packets received with that MessageID.
    size_t count(SORVANI::MessageID message) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const Seen& s : seen_) {
            n += s.packet.getMessage() == message ? 1 : 0;
        }
        return n;
    }

    // Set by the handler: the socket the current packet came in on.
    bool onOther() const { return currentOnOther_; }

private:
    bool bind(NUVEL::Socket& s, uint16_t port) {
        NUVEL::IPAddress any;
        any.set_port(port);
        if (!s.open(NUVEL::Socket::UDPV6ONLY) || !s.bindV6(any, 0)) {
            return false;
        }
        s.receiveSize = 65536;
        if (&s == &other_) {
            otherPort_ = any.get_port();
        }
        return true;
    }

    void run() {
        NUVEL::Socket::Waiter waiter;
        waiter.set(socket_);
        waiter.set(other_);
        while (running_) {
            if (waiter.wait(NUVEL::Clock::fromMilli(10)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            for (NUVEL::Socket* s : {&socket_, &other_}) {
                if (!s->is_open() || !waiter.check(*s)) {
                    continue;
                }
                SORVANI::Receive request;
                NUVEL::IPAddress from;
                if (!s->receiveFromV6(request.getBuffer(), from) || !request) {
                    continue;
                }
                currentOnOther_ = s == &other_;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back({request, from, currentOnOther_});
                }
                handler_(*this, request, from);
            }
        }
    }

    NUVEL::Socket socket_;
    NUVEL::Socket other_;
    uint16_t otherPort_ = 0;
    Handler handler_;
    std::atomic<bool> running_{false};
    bool currentOnOther_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

} // namespace testhelpers
