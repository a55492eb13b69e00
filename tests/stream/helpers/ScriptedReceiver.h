#pragma once

// A scripted stand-in for a stream receiver on [::1] with system-chosen ports: a control
// socket that answers the negotiation as the test dictates, a stream socket that records the
// STREAM_INFO packets and answers keep-alive, feedback and disconnect requests, and an
// optional compact socket that records compact frames. One thread serves all three; the
// hooks run on it. Recorded data is read through the accessors at any time.

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/ThreadPriority.h"
#include "management/MessageID.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

// One stream packet as it arrived.
struct Packet {
    uint16_t sequence = 0; // option0, or the trailer's low 7 bits for compact frames
    uint16_t status = 0;   // header status; for compact frames 0x20 when trailer bit 7 is set
    std::vector<uint8_t> payload;
    bool compact = false;
    uint8_t trailer = 0;
};

// What the receiver answers. An empty optional keeps it silent for that request.
struct Script {
    std::map<uint64_t, uint64_t> formats; // FORMAT_REQ option -> FORMAT_ANS option
    std::optional<std::array<uint16_t, 3>> parameter = std::array<uint16_t, 3>{100, 2000, 0x06};
    std::optional<uint16_t> latencyHw = 5; // LATENCY_ANS option1
    uint16_t latencyGrant = 20;            // option0 when the sender only asks
    std::optional<std::array<uint16_t, 2>> dataSize = std::array<uint16_t, 2>{1500, 0xFFFF};
    bool answerConnectPre = true;
    bool echoConnectPre = false; // answer CONNECTPRE_REQ with its own identifier (busy)
    bool answerConnectName = true;
    bool answerSynchroNode = false;            // true: the sender uses MSCONNECT_REQ
    bool offerCompactPort = false;             // MSCONNECT_ANS option1 = the compact socket's port
    std::optional<uint16_t> connectStatus = 1; // CONNECT_ANS / MSCONNECT_ANS status word
    bool answerDisconnect = true;
    bool answerFeedbackRequests = true; // STREAM_FEEDBACK for packets with status bit 5
    uint16_t feedbackCode = 0x8000;     // option0 of those feedbacks
};

class ScriptedReceiver {
public:
    using PacketHook = std::function<void(ScriptedReceiver&, const Packet&)>;

    explicit ScriptedReceiver(Script script = Script())
        : script_(std::move(script)), feedbackCode_(script_.feedbackCode) {}
    ~ScriptedReceiver() { stop(); }
    ScriptedReceiver(const ScriptedReceiver&) = delete;
    ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

    // Binds the three sockets to [::1] and starts the thread.
    bool start() {
        if (!bind(control_, controlPort_) || !bind(stream_, streamPort_) ||
            !bind(compact_, compactPort_)) {
            return false;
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

    // The address a sender negotiates with.
    NUVEL::IPAddress controlAddress() const { return loopback(controlPort_); }
    uint16_t streamPort() const { return streamPort_; }
    uint16_t compactPort() const { return compactPort_; }

    // Runs on the receiver thread for every stream packet, before the automatic answers.
    void onPacket(PacketHook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    // While set, the stream side answers nothing at all.
    void setSilent(bool silent) { silent_ = silent; }
    // From a hook: sends a stream message from the stream socket to the connected sender.
    void sendStream(SORVANI::MessageID message, uint16_t status, uint16_t o0, uint16_t o1,
                    uint16_t o2) {
        const SORVANI::SendBuffer packet(message, SORVANI::StatusID(status), o0, o1, o2, 0);
        (void)stream_.sendToV6(packet, sender_, true);
    }
    void setFeedbackCode(uint16_t code) { feedbackCode_ = code; }

    std::vector<Packet> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // Control requests (message identifiers) in arrival order.
    std::vector<uint16_t> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t countRequests(SORVANI::MessageID m) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (uint16_t r : requests_) {
            n += r == m ? 1 : 0;
        }
        return n;
    }
    // Stream-side messages other than STREAM_INFO, in arrival order.
    std::vector<uint16_t> streamMessages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return streamMessages_;
    }
    size_t countStream(SORVANI::MessageID m) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (uint16_t r : streamMessages_) {
            n += r == m ? 1 : 0;
        }
        return n;
    }
    std::string senderName() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return name_;
    }
    uint64_t senderTag() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tag_;
    }
    uint64_t connectPreOption() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connectPre_;
    }

    // Waits until `done` holds (checked whenever something arrives); false on the time-out.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(waitMutex_);
        return cv_.wait_for(lock, limit, done);
    }

private:
    static NUVEL::IPAddress loopback(uint16_t port) {
        NUVEL::IPAddress a;
        a.addr[15] = 1;
        a.set_port(port);
        return a;
    }

    static bool bind(NUVEL::Socket& s, uint16_t& port) {
        NUVEL::IPAddress local = loopback(0);
        if (!s.open(NUVEL::Socket::UDPV6ONLY) || !s.bindV6(local, 0)) {
            return false;
        }
        s.receiveSize = 65536;
        port = local.get_port();
        return true;
    }

    void notify() {
        { std::lock_guard<std::mutex> lock(waitMutex_); }
        cv_.notify_all();
    }

    void run() {
        // Answers are due within the sender's 10 ms attempts, also on a loaded machine.
        (void)NUVEL::ThreadPriority::setPriority(NUVEL::ThreadPriority::getSelfThreadID(),
                                                 NUVEL::ThreadPriority::HIGH);
        NUVEL::Socket::Waiter waiter;
        waiter.set(control_);
        waiter.set(stream_);
        waiter.set(compact_);
        SORVANI::Receive in;
        NUVEL::IPAddress from;
        while (running_) {
            if (waiter.wait(NUVEL::Clock::fromMilli(5)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            if (waiter.check(control_) && control_.receiveFromV6(in.getBuffer(), from) && in) {
                control(in, from);
                notify();
            }
            if (waiter.check(stream_) && stream_.receiveFromV6(in.getBuffer(), from) && in) {
                streamSide(in);
                notify();
            }
            if (waiter.check(compact_) && compact_.receiveFromV6(in.getBuffer(), from)) {
                compactFrame(in.getBuffer());
                notify();
            }
        }
    }

    void answer(const NUVEL::IPAddress& to, SORVANI::MessageID m, uint16_t status, uint16_t o0,
                uint16_t o1, uint16_t o2, uint16_t o3) {
        const SORVANI::SendBuffer packet(m, SORVANI::StatusID(status), o0, o1, o2, o3);
        (void)control_.sendToV6(packet, to, true);
    }
    void answer64(const NUVEL::IPAddress& to, SORVANI::MessageID m, uint16_t status,
                  uint64_t option) {
        const SORVANI::SendBuffer packet(m, SORVANI::StatusID(status), option);
        (void)control_.sendToV6(packet, to, true);
    }

    void control(const SORVANI::Receive& r, const NUVEL::IPAddress& from) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(r.getMessage());
        }
        using namespace SORVANI;
        switch (r.getMessage()) {
        case FORMAT_REQ: {
            const auto it = script_.formats.find(r.getOption());
            if (it != script_.formats.end()) {
                answer64(from, FORMAT_ANS, 1, it->second);
            }
            break;
        }
        case PARAMETER_REQ:
            if (script_.parameter) {
                const auto& p = *script_.parameter;
                answer(from, PARAMETER_ANS, 1, p[0], p[1], p[2], 0);
            }
            break;
        case LATENCY_REQ:
            if (script_.latencyHw) {
                const uint16_t wanted = r.getOption0();
                answer(from, LATENCY_ANS, 1, wanted != 0 ? wanted : script_.latencyGrant,
                       *script_.latencyHw, 0, 0);
            }
            break;
        case DATASIZE_REQ:
            if (script_.dataSize) {
                uint16_t sum = 0;
                const uint8_t* data = r.get_data();
                for (unsigned i = 0; i < r.size_data(); ++i) {
                    sum = static_cast<uint16_t>(sum + data[i]);
                }
                answer(from, DATASIZE_ANS, 1, (*script_.dataSize)[0], (*script_.dataSize)[1],
                       r.size_data(), sum);
            }
            break;
        case CONNECTPRE_REQ: {
            std::lock_guard<std::mutex> lock(mutex_);
            connectPre_ = r.getOption();
        }
            if (script_.echoConnectPre) {
                answer(from, CONNECTPRE_REQ, 0, 0, 0, 0, 0);
            } else if (script_.answerConnectPre) {
                answer64(from, CONNECTPRE_ANS, 1, r.getOption());
            }
            break;
        case CONNECTNAME_SET:
            if (script_.answerConnectName) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    r.get_str(name_);
                    tag_ = r.getOption();
                }
                answer(from, CONNECTNAME_ANS, 1, 0, 0, 0, 0);
            }
            break;
        case BREAK_REQ:
            answer(from, BREAK_REQ, 0, 0, 0, 0, 0); // the echo of a receiver without a bar
            break;
        case SYNCHRONODE_REQ:
            if (script_.answerSynchroNode) {
                answer(from, SYNCHRONODE_ANS, 1, 3, 0, 0, 0);
            }
            break;
        case CONNECT_REQ:
        case MSCONNECT_REQ:
            if (script_.connectStatus) {
                sender_ = from;
                const bool ms = r.getMessage() == MSCONNECT_REQ;
                answer(from, ms ? MSCONNECT_ANS : CONNECT_ANS, *script_.connectStatus, streamPort_,
                       ms && script_.offerCompactPort ? compactPort_ : 0, 0, 0);
            }
            break;
        default:
            break;
        }
    }

    void streamSide(const SORVANI::Receive& r) {
        using namespace SORVANI;
        if (r.getMessage() == STREAM_INFO) {
            Packet p;
            p.sequence = r.getOption0();
            p.status = r.getStatus();
            p.payload.assign(r.get_data(), r.get_data() + r.size_data());
            packet(p);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            streamMessages_.push_back(r.getMessage());
        }
        if (silent_) {
            return;
        }
        if (r.getMessage() == DSICONNECT_REQ && script_.answerDisconnect) {
            sendStream(DSICONNECT_ANS, 0, 0, 0, 0);
        } else if (r.getMessage() == SYNCHRO_STATUS_REQ) {
            sendStream(SYNCHRO_STATUS_ANS, 0, 0, 0, 0);
        }
    }

    void compactFrame(const NUVEL::Buffer& bytes) {
        if (bytes.empty()) {
            return;
        }
        Packet p;
        p.compact = true;
        p.trailer = bytes.back();
        p.sequence = p.trailer & 0x7F;
        p.status = (p.trailer & 0x80) != 0 ? 0x20 : 0;
        p.payload.assign(bytes.begin(), bytes.end() - 1);
        packet(p);
    }

    void packet(const Packet& p) {
        PacketHook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.push_back(p);
            hook = hook_;
        }
        if (hook) {
            hook(*this, p);
        }
        if (!silent_ && script_.answerFeedbackRequests && (p.status & 0x20) != 0) {
            // Like a real receiver, the feedback carries its status word with the phase bits.
            const uint16_t phase = script_.connectStatus ? (*script_.connectStatus & 0x180) : 0;
            sendStream(SORVANI::STREAM_FEEDBACK, 0x21 | phase, feedbackCode_.load(), 0, 0);
        }
    }

    Script script_;
    NUVEL::Socket control_;
    NUVEL::Socket stream_;
    NUVEL::Socket compact_;
    uint16_t controlPort_ = 0;
    uint16_t streamPort_ = 0;
    uint16_t compactPort_ = 0;
    NUVEL::IPAddress sender_; // receiver thread only
    std::atomic<bool> running_{false};
    std::atomic<bool> silent_{false};
    std::atomic<uint16_t> feedbackCode_;
    std::thread thread_;
    mutable std::mutex mutex_;
    PacketHook hook_;
    std::vector<Packet> packets_;
    std::vector<uint16_t> requests_;
    std::vector<uint16_t> streamMessages_;
    std::string name_;
    uint64_t tag_ = 0;
    uint64_t connectPre_ = 0;
    std::mutex waitMutex_;
    std::condition_variable cv_;
};

} // namespace streamtest
