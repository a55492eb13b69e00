#pragma once

// Raw peers of the discovery responder for its tests: a management socket that sends packets
// built with Send/SendBuffer and reads answers with Receive, a catcher for the log lines, and
// a runner that puts a responder into a network namespace of its own (the responder binds the
// fixed ports 19642 and 19641, so every test gets its own namespace).

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/SysLog.h"
#include "foundation/SysLogSorvani.h"
#include "helpers/NetNamespace.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "management/Target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace targettest {

// Long enough for a responder running at the idle scheduling class on a busy machine.
inline const NUVEL::Clock ANSWER_WAIT = NUVEL::Clock::fromMilli(5000);

inline NUVEL::IPAddress address(const std::string& text, uint16_t port = 0, uint32_t ifn = 0) {
    NUVEL::IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    a.ifn = ifn;
    return a;
}

inline NUVEL::IPAddress responderAt(const std::string& text = "::1", uint32_t ifn = 0) {
    return address(text, SORVANI::Target::PORT, ifn);
}

// One UDP socket speaking the management protocol.
class Peer {
public:
    // Binds to `local` (port 0: chosen by the system).
    bool open(const std::string& local = "::1", uint16_t port = 0, uint32_t ifn = 0) {
        bound_ = address(local, port, ifn);
        socket_.receiveSize = 65536;
        return socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(bound_, 0);
    }
    const NUVEL::IPAddress& local() const { return bound_; }
    NUVEL::Socket& socket() { return socket_; }

    bool send(SORVANI::Send& packet, const NUVEL::IPAddress& to) {
        packet.update();
        return socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(packet), to, false);
    }
    bool sendRaw(NUVEL::BufferCS_const bytes, const NUVEL::IPAddress& to) {
        return socket_.sendToV6(bytes, to, false);
    }

    // Next datagram within the wait; false when none came.
    bool next(SORVANI::Receive& out, NUVEL::IPAddress& from, NUVEL::Clock wait = ANSWER_WAIT) {
        if (socket_.wait(wait) != NUVEL::Socket::WaitReady) {
            return false;
        }
        return socket_.receiveFromV6(out.getBuffer(), from) && !out.getBuffer().empty();
    }

    // The first valid packet with MessageID id; others are skipped.
    bool await(uint16_t id, SORVANI::Receive& out, NUVEL::IPAddress* from = nullptr) {
        NUVEL::IPAddress sender;
        while (next(out, sender)) {
            if (out && out.getMessage() == id) {
                if (from != nullptr) {
                    *from = sender;
                }
                return true;
            }
        }
        return false;
    }

    // Sends the request and waits for the answer `id`.
    bool ask(SORVANI::Send& request, uint16_t id, SORVANI::Receive& answer,
             const NUVEL::IPAddress& to = responderAt()) {
        return send(request, to) && await(id, answer);
    }

    // What arrived before the answer to a fence request (FWVERSION_REQ, always answered):
    // the responder handles its requests in order, so anything sent before the fence and
    // still unanswered gets no answer at all.
    std::vector<SORVANI::Receive> drainToFence(const NUVEL::IPAddress& to = responderAt()) {
        std::vector<SORVANI::Receive> before;
        SORVANI::Send fence(SORVANI::FWVERSION_REQ, SORVANI::StatusID(0));
        EXPECT_TRUE(send(fence, to));
        SORVANI::Receive rx;
        NUVEL::IPAddress from;
        while (next(rx, from)) {
            if (rx && rx.getMessage() == SORVANI::FWVERSION_ANS) {
                return before;
            }
            before.push_back(rx);
        }
        ADD_FAILURE() << "the fence got no answer";
        return before;
    }

    // True when nothing is queued right now.
    bool quiet() { return socket_.wait() == NUVEL::Socket::WaitTimeout; }

private:
    NUVEL::Socket socket_;
    NUVEL::IPAddress bound_;
};

// Receives the log lines of this process: the log sender is pointed at a port of its own on
// ::1 with every level on. Construct before the responder is opened and destroy after it
// has been closed (the threshold is a plain word read by the worker).
class LogCatcher {
public:
    LogCatcher() {
        NUVEL::IPAddress local = address("::1");
        ok_ = socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(local, 0);
        socket_.receiveSize = 4096;
        ok_ = ok_ && SORVANI::SysLogSorvani::initialize(NUVEL::SysLog::FACILITY_LOCAL0,
                                                        local.get_port(), false);
        SORVANI::SysLogSorvani::sorvani_log = NUVEL::SysLog::LEVEL_DEBUG;
    }
    ~LogCatcher() {
        SORVANI::SysLogSorvani::sorvani_log = -1;
        NUVEL::SysLog::finalize();
    }
    LogCatcher(const LogCatcher&) = delete;
    LogCatcher& operator=(const LogCatcher&) = delete;

    bool ok() const { return ok_; }

    // Reads lines until one contains `text`; false when none does within the wait.
    bool waitFor(const std::string& text, NUVEL::Clock wait = ANSWER_WAIT) {
        NUVEL::Buffer line;
        NUVEL::IPAddress from;
        NUVEL::Clock deadline;
        deadline.now();
        deadline += wait.get();
        NUVEL::Clock now;
        while (now.now().Comp(deadline) < 0) {
            if (socket_.wait(NUVEL::Clock(deadline.get() - now.get())) !=
                NUVEL::Socket::WaitReady) {
                return false;
            }
            if (!socket_.receiveFromV6(line, from)) {
                return false;
            }
            const std::string s(line.begin(), line.end());
            seen_.push_back(s);
            if (s.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Every line read so far.
    const std::vector<std::string>& seen() const { return seen_; }

private:
    NUVEL::Socket socket_;
    bool ok_ = false;
    std::vector<std::string> seen_;
};

// Runs `body` in a fresh namespace (loopback only, plus the given commands run there first)
// on a thread that has entered it; sockets and threads it creates live there.
inline void inNamespace(const std::vector<std::string>& setup, const std::function<void()>& body) {
    testhelpers::NetNamespace ns("tgt");
    ASSERT_TRUE(ns.ok());
    for (const std::string& command : setup) {
        ASSERT_TRUE(ns.exec(command)) << command;
    }
    ASSERT_TRUE(ns.run(body));
}

// Polls the worker state until it leaves 0 (the worker ended) or a generous time passed.
inline int finalState(const SORVANI::Target& t) {
    for (int i = 0; i < 500 && t.getState() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return t.getState();
}

// Builds a management packet with a string payload.
inline SORVANI::SendBuffer packet(uint16_t id, uint16_t status, uint16_t o0, uint16_t o1,
                                  uint16_t o2, uint16_t o3, const std::string& payload = {}) {
    SORVANI::SendBuffer b(static_cast<SORVANI::MessageID>(id), SORVANI::StatusID(status), o0, o1,
                          o2, o3);
    EXPECT_TRUE(b.set_str(payload));
    return b;
}

inline std::string payloadText(const SORVANI::Receive& rx) {
    std::string s;
    rx.get_str(s);
    return s;
}

} // namespace targettest
