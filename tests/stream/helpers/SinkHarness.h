#pragma once

// Test parts for the stream receiver: a recording subclass with adjustable answers, a host
// loop that runs the control loop on its own thread, a scripted sender that speaks the
// negotiation and stream packets, and a fake responder on [::1]:19642. The receiver's default
// ports and its registration are fixed, so every test that opens one runs in its own network
// namespace (inNamespace).

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "helpers/NetNamespace.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "stream/Sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sinktest {

using NUVEL::Clock;
using NUVEL::IPAddress;
using SORVANI::Receive;
using SORVANI::Send;
using SORVANI::SendBuffer;
using SORVANI::StatusID;

// Generous: the receiver's threads share two cores with sanitizers and other builds.
inline const Clock ANSWER_WAIT = Clock::fromMilli(5000);
// How long a test listens before it concludes that nothing more is coming.
inline const Clock QUIET_WAIT = Clock::fromMilli(300);

inline StatusID st(uint16_t v) {
    return static_cast<StatusID>(v);
}

inline IPAddress address(const std::string& text, uint16_t port = 0) {
    IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    return a;
}

// Runs body on a thread inside a fresh network namespace with loopback up.
inline void inNamespace(const std::function<void()>& body,
                        const std::vector<std::string>& setup = {}) {
    testhelpers::NetNamespace ns("sink");
    ASSERT_TRUE(ns.ok());
    for (const std::string& cmd : setup) {
        ASSERT_TRUE(ns.exec(cmd)) << cmd;
    }
    ASSERT_TRUE(ns.run(body));
}

// The receiver under test: every hook records what it was given and answers as configured.
class TestSink : public SORVANI::Sink {
public:
    struct PacketSt {
        std::vector<uint8_t> payload;
        uint64_t offset = 0;
        bool feedback = false;
    };

    TestSink(const Setting& s, NUVEL::Socket::Waiter& w) : Sink(s, w) {}
    ~TestSink() override { close(); }

    // Answers of the hooks; set before the exchange that uses them.
    std::atomic<bool> checkOk{true};
    std::atomic<uint64_t> supported{~0ULL}; // checkFormat offers this set
    std::atomic<bool> prepareOk{true};
    std::atomic<int> prepareLatency{-1}; // >= 0: prepareFormat changes the latency to it
    std::atomic<bool> changeOk{true};
    std::atomic<uint64_t> changeTo{0}; // not 0: changeFormat replaces the format with it
    std::atomic<bool> connectOk{true};
    std::atomic<int> connectSleepMs{0}; // connectStream takes this long before it answers
    std::atomic<bool> disconnectOk{true};
    std::atomic<bool> preSecond{false};
    std::atomic<int> failAtPacket{-1}; // doneStream refuses this packet (0-based)
    std::atomic<bool> rateOk{true};
    std::atomic<uint16_t> level{5000};
    std::atomic<uint16_t> target{5000};
    std::atomic<unsigned long> pending{0};
    std::atomic<unsigned short> latencyA{5000}, latencyB{200}, latencyC{1000};
    std::atomic<bool> finaleOk{true};
    std::atomic<bool> finaleRestart{false};

    // What the hooks saw.
    std::atomic<int> checks{0}, prepares{0}, changes{0}, connects{0}, starts{0};
    std::atomic<int> disconnects{0}, preSeconds{0};
    std::atomic<uint64_t> lastStart{0};
    std::atomic<uint64_t> lastPrepared{0};
    std::atomic<uint64_t> lastChanged{0};
    std::atomic<unsigned short> seenA{0}, seenB{0}, seenC{0};

    void getLatency(unsigned short& a, unsigned short& b, unsigned short& c) override {
        seenA = a;
        seenB = b;
        seenC = c;
        a = latencyA;
        b = latencyB;
        c = latencyC;
    }
    bool checkFormat(SORVANI::FormatID& f) override {
        ++checks;
        if (!checkOk) {
            return false;
        }
        f = supported.load();
        return true;
    }
    bool prepareFormat(SORVANI::FormatPreConfigure& p) override {
        ++prepares;
        lastPrepared = p.id;
        if (prepareLatency >= 0) {
            p.setLatency(static_cast<unsigned short>(prepareLatency.load()));
        }
        return prepareOk;
    }
    bool changeFormat(SORVANI::FormatConfigure& f) override {
        ++changes;
        lastChanged = f.id;
        if (changeTo != 0) {
            f.id = changeTo;
        }
        return changeOk;
    }
    bool connectStream(const std::string& senderName) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastName_ = senderName;
            hooks_.push_back("connect");
        }
        ++connects;
        std::this_thread::sleep_for(std::chrono::milliseconds(connectSleepMs.load()));
        const bool ok = connectOk;
        record(ok ? "connected" : "refused");
        return ok;
    }
    void startStream(Clock start) override {
        lastStart = start.get();
        ++starts;
        record("start");
    }
    bool disconnectStream() override {
        ++disconnects;
        record("disconnect");
        notify();
        return disconnectOk;
    }
    bool preDisconnectSecond() override {
        ++preSeconds;
        return preSecond;
    }
    bool doneStream(bool feedbackRequested) override {
        StreamBuffer& b = getStream();
        PacketSt p;
        p.offset = b.offset;
        p.feedback = feedbackRequested;
        if (b.length == 0) {
            // Nothing to read; in the leading compact form the offset may lie past the end.
        } else if (b.offset <= b.bytes.size() && b.length <= b.bytes.size() - b.offset) {
            p.payload.assign(b.bytes.begin() + static_cast<long>(b.offset),
                             b.bytes.begin() + static_cast<long>(b.offset + b.length));
        } else {
            ADD_FAILURE() << "payload outside the buffer";
        }
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A run of accepted packets is one entry, so long streams keep the list short.
            if (hooks_.empty() || hooks_.back() != "done") {
                hooks_.push_back("done");
            }
            index = static_cast<int>(packets_.size());
            packets_.push_back(std::move(p));
            bytes_ += b.length;
        }
        cv_.notify_all();
        if (index == failAtPacket) {
            return false;
        }
        if (feedbackRequested) {
            static_cast<void>(updateStreamRate(pending));
        }
        return true;
    }
    bool getStreamRate(unsigned short& l, unsigned short& t) override {
        l = level;
        t = target;
        return rateOk;
    }
    bool ConfigGet(unsigned short index, std::string& text, unsigned short& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        configCalls_.push_back("get " + std::to_string(index));
        auto it = values_.find(index);
        if (it == values_.end()) {
            return false;
        }
        text = it->second.first;
        value = it->second.second;
        return true;
    }
    bool ConfigSet(unsigned short index, const std::string& text, const unsigned short& value,
                   bool reset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        configCalls_.push_back("set " + std::to_string(index) + " " + text + " " +
                               std::to_string(value) + (reset ? " reset" : ""));
        values_[index] = {text, value};
        return true;
    }
    bool ConfigFinale(bool apply, bool& restart) override {
        std::lock_guard<std::mutex> lock(mutex_);
        configCalls_.push_back(apply ? "finale apply" : "finale cancel");
        restart = finaleRestart;
        return finaleOk;
    }

    // Waits until at least n packets were accepted; false when they did not come in time.
    bool waitPackets(size_t n, Clock wait = ANSWER_WAIT) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::microseconds(wait.micro()),
                            [&] { return packets_.size() >= n; });
    }
    bool waitBytes(uint64_t n, Clock wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::microseconds(wait.micro()),
                            [&] { return bytes_ >= n; });
    }
    // Waits until disconnectStream ran at least n times.
    bool waitDisconnects(int n, Clock wait = ANSWER_WAIT) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::microseconds(wait.micro()),
                            [&] { return disconnects.load() >= n; });
    }
    std::vector<PacketSt> packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // Every accepted payload, in order, as one byte string.
    std::vector<uint8_t> allBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> out;
        for (const PacketSt& p : packets_) {
            out.insert(out.end(), p.payload.begin(), p.payload.end());
        }
        return out;
    }
    std::string lastName() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastName_;
    }
    // The stream hooks in the order they ran: "connect" when connectStream begins, then
    // "connected" or "refused" when it returns, "start", "done" (one per run of packets),
    // "disconnect".
    std::vector<std::string> hooks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hooks_;
    }
    // The settings hooks' calls, in order ("get i", "set i text value [reset]", "finale ...").
    std::vector<std::string> configCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return configCalls_;
    }
    void clearPackets() {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
        bytes_ = 0;
    }
    // Waits (predicate and time-out) until the receiver has returned to waiting.
    bool waitIdle(Clock wait = ANSWER_WAIT) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(wait.micro());
        while (std::chrono::steady_clock::now() < until) {
            if (getConnectionState() == 0 && !isStreaming()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    void record(const char* hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hooks_.push_back(hook);
    }
    void notify() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PacketSt> packets_;
    uint64_t bytes_ = 0;
    std::map<unsigned short, std::pair<std::string, unsigned short>> values_;
    std::string lastName_;
    std::vector<std::string> configCalls_;
    std::vector<std::string> hooks_;
};

// The host's side of the receiver: its waiter, and a thread that waits on it and runs one
// pass of the control loop after each wait. Work for the owner's thread (stop, nop) is
// posted to that thread.
class SinkHost {
public:
    NUVEL::Socket::Waiter waiter;

    ~SinkHost() { stop(); }

    // Starts the loop for an opened receiver.
    void start(SORVANI::Sink& sink) {
        sink_ = &sink;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Ends the loop; safe twice.
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Runs fn on the loop thread and waits for it.
    void onLoop(const std::function<void()>& fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = ++posted_;
        tasks_.push_back(fn);
        cv_.wait(lock, [&] { return done_ >= ticket || !running_; });
    }
    // Number of controlLoop passes that returned false.
    int failures() const { return failures_.load(); }
    // Waits until a pass returned false; false when none did in time.
    bool waitFailure(Clock wait = ANSWER_WAIT) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(wait.micro());
        while (failures_.load() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return failures_.load() != 0;
    }

private:
    void run() {
        while (running_) {
            if (waiter.wait(Clock::fromMilli(10)) == NUVEL::Socket::WaitError) {
                ADD_FAILURE() << "waiter failed";
                return;
            }
            if (!sink_->controlLoop()) {
                ++failures_;
            }
            std::vector<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                work.swap(tasks_);
            }
            for (auto& fn : work) {
                fn();
                std::lock_guard<std::mutex> lock(mutex_);
                ++done_;
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }

    SORVANI::Sink* sink_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> tasks_;
    uint64_t posted_ = 0;
    uint64_t done_ = 0;
};

// One UDP socket on ::1 speaking the management protocol.
class Peer {
public:
    bool open(const std::string& local = "::1", uint16_t port = 0) {
        bound_ = address(local, port);
        socket_.receiveSize = 65536;
        return socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(bound_, 0);
    }
    const IPAddress& local() const { return bound_; }

    bool send(Send& packet, const IPAddress& to) {
        packet.update();
        return socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(packet), to, false);
    }
    bool sendRaw(const std::vector<uint8_t>& bytes, const IPAddress& to) {
        return socket_.sendToV6(NUVEL::BufferCS_const(bytes.data(), bytes.size()), to, false);
    }
    // Next datagram within the wait; false when none came.
    bool next(Receive& out, IPAddress* from = nullptr, Clock wait = ANSWER_WAIT) {
        if (socket_.wait(wait) != NUVEL::Socket::WaitReady) {
            return false;
        }
        IPAddress sender;
        const bool ok = socket_.receiveFromV6(out.getBuffer(), sender) && !out.getBuffer().empty();
        if (from != nullptr) {
            *from = sender;
        }
        return ok;
    }
    // The first valid packet with MessageID id; others are skipped.
    bool await(uint16_t id, Receive& out, IPAddress* from = nullptr, Clock wait = ANSWER_WAIT) {
        while (next(out, from, wait)) {
            if (out && out.getMessage() == id) {
                return true;
            }
        }
        return false;
    }
    // Sends and waits for the packet with MessageID answerId.
    bool ask(Send& request, uint16_t answerId, const IPAddress& to, Receive& out) {
        return send(request, to) && await(answerId, out);
    }
    // Every packet that arrives within the quiet wait.
    std::vector<Receive> drain(Clock wait = QUIET_WAIT) {
        std::vector<Receive> out;
        Receive rx;
        while (next(rx, nullptr, wait)) {
            out.push_back(rx);
        }
        return out;
    }

private:
    NUVEL::Socket socket_;
    IPAddress bound_;
};

inline std::string payloadText(const Receive& rx) {
    std::string s;
    rx.get_str(s);
    return s;
}

} // namespace sinktest
