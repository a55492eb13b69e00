#pragma once

// A relay on ::1 between a stream sender and a receiver, standing on the receiver's side of
// the network: it forwards the negotiation, the stream, the compact frames and everything the
// receiver sends back, and on request drops SYNCHRONODE_REQ (so that the sender falls back to
// the regular stream), every n-th stream datagram or a share of them at random (so that the
// receiver must ask for them again). The sender is pointed at control(); the relay rewrites the
// ports of the connect answer to its own, so that every later packet passes through it too.

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/ThreadPriority.h"
#include "management/MessageID.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "stream/StreamPacket.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace sinktest {

class LossyRelay {
public:
    std::atomic<bool> dropSynchroNode{false}; // the sender then connects with CONNECT_REQ
    std::atomic<unsigned> dropEvery{0};       // n > 0: drop one stream datagram in n
    // Set before start: drop each stream datagram with this chance in millionths, drawn from
    // a generator with the given seed (the same seed drops the same datagrams).
    uint32_t dropPerMillion = 0;
    uint32_t seed = 1;
    bool urgent = false; // set before start: the relay thread runs at high priority

    ~LossyRelay() { stop(); }

    // Opens the relay's sockets towards the receiver whose control port is `receiver`.
    bool start(const NUVEL::IPAddress& receiver) {
        receiver_ = receiver;
        for (NUVEL::Socket* s : {&control_, &stream_, &compact_, &towards_, &towardsCompact_}) {
            NUVEL::IPAddress local;
            local.addr[15] = 1;
            s->receiveSize = 65536;
            if (!s->open(NUVEL::Socket::UDPV6ONLY) || !s->bindV6(local, 0)) {
                return false;
            }
            if (s == &control_) {
                controlAddress_ = local;
            } else if (s == &stream_) {
                streamPort_ = local.get_port();
            } else if (s == &compact_) {
                compactPort_ = local.get_port();
            }
            waiter_.set(*s);
        }
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Where the sender finds "the receiver".
    NUVEL::IPAddress control() const { return controlAddress_; }
    unsigned dropped() const { return dropped_.load(); }
    unsigned resendRequests() const { return resends_.load(); }
    unsigned streamDatagrams() const { return streamCount_.load(); }

private:
    void run() {
        if (urgent) {
            static_cast<void>(NUVEL::ThreadPriority::setPriority(
                NUVEL::ThreadPriority::getSelfThreadID(), NUVEL::ThreadPriority::HIGH));
        }
        random_.seed(seed);
        SORVANI::Receive rx;
        while (running_) {
            if (waiter_.wait(NUVEL::Clock::fromMilli(5)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            if (waiter_.check(control_)) {
                fromSenderControl(rx);
            }
            if (waiter_.check(stream_)) {
                fromSenderStream(rx);
            }
            if (waiter_.check(compact_)) {
                fromSenderCompact(rx);
            }
            if (waiter_.check(towards_)) {
                fromReceiver(rx);
            }
            if (waiter_.check(towardsCompact_)) {
                NUVEL::IPAddress from;
                static_cast<void>(towardsCompact_.receiveFromV6(rx.getBuffer(), from));
            }
        }
    }

    void fromSenderControl(SORVANI::Receive& rx) {
        NUVEL::IPAddress from;
        if (!control_.receiveFromV6(rx.getBuffer(), from) || rx.getBuffer().empty()) {
            return;
        }
        sender_ = from;
        if (rx && rx.getMessage() == SORVANI::SYNCHRONODE_REQ && dropSynchroNode) {
            return;
        }
        static_cast<void>(towards_.sendToV6(rx.getBuffer(), receiver_, true));
    }

    void fromSenderStream(SORVANI::Receive& rx) {
        NUVEL::IPAddress from;
        if (!stream_.receiveFromV6(rx.getBuffer(), from) || rx.getBuffer().empty()) {
            return;
        }
        if (rx && rx.getMessage() == SORVANI::STREAM_INFO && dropNow()) {
            return;
        }
        NUVEL::IPAddress to = receiver_;
        to.set_port(receiverStream_);
        static_cast<void>(towards_.sendToV6(rx.getBuffer(), to, true));
    }

    void fromSenderCompact(SORVANI::Receive& rx) {
        NUVEL::IPAddress from;
        if (!compact_.receiveFromV6(rx.getBuffer(), from) || dropNow()) {
            return;
        }
        NUVEL::IPAddress to = receiver_;
        to.set_port(receiverCompact_);
        static_cast<void>(towardsCompact_.sendToV6(rx.getBuffer(), to, true));
    }

    void fromReceiver(SORVANI::Receive& rx) {
        NUVEL::IPAddress from;
        if (!towards_.receiveFromV6(rx.getBuffer(), from) || rx.getBuffer().empty()) {
            return;
        }
        if (from.get_port() == receiver_.get_port()) {
            // A connect answer names the receiver's ports: the sender is given the relay's.
            const uint16_t id = rx ? rx.getMessage() : 0;
            if ((id == SORVANI::CONNECT_ANS || id == SORVANI::MSCONNECT_ANS) &&
                (rx.getStatus() & 1) != 0) {
                uint8_t* options = rx.getBuffer().data() + SORVANI::PACKET_OFFSET_OPTION;
                receiverStream_ = rx.getOption0();
                receiverCompact_ = rx.getOption1();
                SORVANI::storeLE16(options, streamPort_);
                SORVANI::storeLE16(options + 2, receiverCompact_ != 0 ? compactPort_ : 0);
            }
            static_cast<void>(control_.sendToV6(rx.getBuffer(), sender_, true));
            return;
        }
        if (rx && rx.getMessage() == SORVANI::STREAM_FEEDBACK &&
            SORVANI::isResendRequest(rx.getStatus())) {
            ++resends_;
        }
        static_cast<void>(stream_.sendToV6(rx.getBuffer(), sender_, true));
    }

    bool dropNow() {
        const unsigned n = dropEvery.load();
        const unsigned index = streamCount_++;
        // Never the first datagrams, so that the stream is under way before anything is lost.
        if (index < 8) {
            return false;
        }
        const bool drop = n != 0 ? index % n == n / 2
                                 : dropPerMillion != 0 && random_() % 1000000u < dropPerMillion;
        if (!drop) {
            return false;
        }
        ++dropped_;
        return true;
    }

    NUVEL::Socket control_, stream_, compact_, towards_, towardsCompact_;
    NUVEL::Socket::Waiter waiter_;
    NUVEL::IPAddress receiver_;
    NUVEL::IPAddress controlAddress_;
    NUVEL::IPAddress sender_; // the sender's control socket (relay thread only)
    uint16_t streamPort_ = 0, compactPort_ = 0;
    uint16_t receiverStream_ = 0, receiverCompact_ = 0; // relay thread only
    std::mt19937 random_;                               // relay thread only
    std::atomic<bool> running_{false};
    std::atomic<unsigned> dropped_{0}, resends_{0}, streamCount_{0};
    std::thread thread_;
};

} // namespace sinktest
