/*
 * Plays the host on a TCP port of this machine. start binds the listening socket and runs a thread
 * that accepts one connection at a time, cuts the received bytes into frames and records each one
 * as a FrameSt. Data and tag frames are acknowledged with a count, and header lines matching an
 * on() entry get their scripted frames and may end the connection. Recorded frames, scripts and
 * queued pushes are shared with the test thread under mutex_, while stop_ and drop_ steer the
 * serving loops.
 */
#include "controller/helpers/FakeHost.h"

#include "control/Frame.h"
#include "control/FrameSplitter.h"
#include "control/ReceiveMessageFrames.h"
#include "control/SnedMessage.h"
#include "foundation/Clock.h"

#include <chrono>
#include <cstring>

namespace testhelpers {

namespace {

// Each wait for a connection or for data gives up after this, so the loops notice stop_, drop_ and
// new pushes within about 20 ms.
constexpr uint64_t POLL = 20 * NUVEL::Clock::MILLISECOND;

} // namespace

NUVEL::Buffer FrameSt::payload() const {
    // A data frame's body starts with a sub-header byte and an 8-byte format, and a tag frame's
    // with one sub-header byte. A body shorter than that yields an empty payload.
    const size_t skip = type == VantorelleControll::FRAME_DATA ? 9 : 1;
    if (body.size() < skip) {
        return {};
    }
    return NUVEL::Buffer(body.begin() + static_cast<long>(skip), body.end());
}

uint64_t FrameSt::format() const {
    uint64_t f = 0;
    // Reads body bytes 1 to 8 as little-endian, so body[8] ends up most significant. Bodies
    // shorter than 9 bytes give 0.
    if (body.size() >= 9) {
        for (int i = 7; i >= 0; --i) {
            f = f << 8 | body[1 + static_cast<size_t>(i)];
        }
    }
    return f;
}

FakeHost::FakeHost(Options options) : options_(options) {}

FakeHost::~FakeHost() {
    stop();
}

bool FakeHost::start(bool any) {
    if (!server_.open(NUVEL::Socket::TCPV46)) {
        return false;
    }
    NUVEL::IPAddress local;
    if (!any) {
        // Unless any is set, the bind address gets a last byte of 1, the same address that
        // address() hands to clients.
        local.addr[15] = 1;
    }
    if (!server_.bindV6(local, 4)) {
        return false;
    }
    // The port is read back from local after bindV6 and before the thread starts, so address() is
    // usable as soon as start returns true.
    port_ = local.get_port();
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeHost::stop() {
    // The thread's waits time out after POLL, so it sees stop_ and the join returns. The server
    // socket is closed only after that.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.close();
}

NUVEL::IPAddress FakeHost::address() const {
    NUVEL::IPAddress a;
    a.addr[15] = 1;
    a.set_port(port_);
    return a;
}

void FakeHost::on(const std::string& name, const std::string& value, std::vector<Lines> frames,
                  bool close) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later on() with the same name and value replaces the earlier entry.
    script_[name + "=" + value] = {std::move(frames), close};
}

void FakeHost::push(const Lines& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The serving thread sends these at the top of its next loop pass. With no connection open,
    // they wait for the next one.
    outbox_.push_back(lines);
}

void FakeHost::drop() {
    drop_ = true;
}

std::vector<FrameSt> FakeHost::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::string> FakeHost::lines() const {
    std::vector<std::string> out;
    for (const FrameSt& f : frames()) {
        for (const auto& [name, value] : f.lines) {
            out.push_back(name + "=" + value);
        }
    }
    return out;
}

bool FakeHost::eventually(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // done is checked before the deadline, so it runs at least once even when ms is zero, then
    // again every 5 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeHost::waitLine(const std::string& line, int ms) const {
    return eventually(
        [&] {
            for (const std::string& l : lines()) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        },
        ms);
}

void FakeHost::run() {
    while (!stop_) {
        NUVEL::Socket client;
        NUVEL::IPAddress peer;
        // Timeouts and failed accepts loop back to check stop_. No other client is accepted while
        // serve runs.
        if (server_.acceptV6(client, peer, NUVEL::Clock(POLL)) != NUVEL::Socket::WaitReady) {
            continue;
        }
        ++connections_;
        client.receiveSize = 1 << 20;
        serve(client);
        client.close();
        drop_ = false;
    }
}

void FakeHost::serve(NUVEL::Socket& client) {
    VantorelleControll::FrameSplitter splitter;
    NUVEL::Buffer bytes;
    while (!stop_ && !drop_) {
        std::vector<Lines> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out.swap(outbox_);
        }
        for (const Lines& l : out) {
            sendLines(client, l, false);
        }
        const int ready = client.wait(NUVEL::Clock(POLL));
        if (ready == NUVEL::Socket::WaitError) {
            return;
        }
        if (ready == NUVEL::Socket::WaitTimeout) {
            continue;
        }
        if (!client.receive(bytes)) {
            return;
        }
        splitter.append(bytes);
        NUVEL::BufferCS_const view;
        while (splitter.next(view)) {
            FrameSt f;
            f.type = VantorelleControll::frameType(view.data);
            // The body is everything after the frame header, sub-header included. Only header
            // frames are parsed into lines.
            f.body.assign(view.data + VantorelleControll::FRAME_HEADER_SIZE, view.data + view.size);
            if (f.type == VantorelleControll::FRAME_HEADER) {
                for (const auto& pair : VantorelleControll::ReceiveMessageFrames(view)) {
                    f.lines.push_back(pair);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The frame is recorded before handle runs, so one that triggers a close is still
                // visible to the test. Frames buffered behind it are not recorded.
                frames_.push_back(f);
            }
            handle(client, f);
            if (drop_) {
                return;
            }
        }
    }
}

void FakeHost::handle(NUVEL::Socket& client, const FrameSt& f) {
    if (f.type == VantorelleControll::FRAME_DATA || f.type == VantorelleControll::FRAME_TAG) {
        if (f.type == VantorelleControll::FRAME_DATA) {
            // A data frame of exactly 9 body bytes (sub-header and format, no audio) restarts the
            // count at 0, and any other data frame adds 1. Tag frames report the current count
            // without changing it.
            stored_ = f.body.size() == 9 ? 0 : stored_ + 1;
        }
        // The data frame whose count equals holdAck gets no acknowledgment. For example, with
        // holdAck 2 the acks are 0 and 1, then nothing, then 3.
        const bool held = f.type == VantorelleControll::FRAME_DATA && stored_ == options_.holdAck;
        if (options_.acknowledge && !held) {
            sendLines(client,
                      {{f.type == VantorelleControll::FRAME_DATA ? "DataStack" : "DataTag",
                        std::to_string(stored_)}},
                      options_.splitAcks);
        }
        return;
    }
    for (const auto& [name, value] : f.lines) {
        std::vector<Lines> replies;
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = script_.find(name + "=" + value);
            if (it == script_.end()) {
                continue;
            }
            // Replies are copied under the lock and sent after it is released. A closing entry
            // still lets the remaining lines of this frame be matched.
            replies = it->second.first;
            close = it->second.second;
        }
        for (const Lines& l : replies) {
            sendLines(client, l, false);
        }
        if (close) {
            drop_ = true;
        }
    }
}

void FakeHost::sendLines(NUVEL::Socket& client, const Lines& lines, bool split) {
    VantorelleControll::SnedMessageFrames frame;
    for (const auto& [name, value] : lines) {
        frame.addHeader(name, value);
    }
    if (!split) {
        static_cast<void>(client.send(frame));
        return;
    }
    // Cut inside the frame header, so neither segment alone is a frame.
    const NUVEL::BufferCS_const all = frame;
    // Five bytes stop short of the 9-byte header. The 30 ms pause gives the peer time to read the
    // first part on its own.
    static_cast<void>(client.send(NUVEL::BufferCS_const(all.data, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    static_cast<void>(client.send(NUVEL::BufferCS_const(all.data + 5, all.size - 5)));
}

SORVANI::TargetSetting announcing(const std::string& name, uint16_t port) {
    SORVANI::TargetSetting s;
    s.targetID = 0;
    s.defaultKind = 5; // a port query without a kind answers for this one, as the host's does
    s.name = name;
    s.loopbackDiscovery = true;
    s.synchro = true; // a raised worker answers in time on a busy machine
    s.staticRegistrations = {{port, 1, "VL1", 1, 4}};
    return s;
}

NUVEL::IPAddress ipAddress(const std::string& text, uint32_t ifn) {
    NUVEL::IPAddress a;
    if (!a.set_str(text)) {
        return {};
    }
    a.ifn = ifn;
    return a;
}

} // namespace testhelpers
