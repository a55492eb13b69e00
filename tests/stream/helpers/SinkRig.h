#pragma once

// One opened receiver with its host loop, a fake responder on [::1]:19642 and a scripted
// sender, for tests that run inside their own network namespace.

#include "format/FormatID.h"
#include "stream/StreamPacket.h"
#include "stream/helpers/SinkHarness.h"

#include <gtest/gtest.h>

namespace sinktest {

// 2 channels, 32-bit PCM, 44.1 kHz: 3528 bytes per 10 ms.
constexpr SORVANI::FormatID PCM_44K_32 =
    SORVANI::CHANNEL_2 | SORVANI::PCM_32 | SORVANI::RATE_44100 | SORVANI::MULTI_1;
// 2 channels, 16-bit PCM, 48 kHz.
constexpr SORVANI::FormatID PCM_48K_16 =
    SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_48000 | SORVANI::MULTI_1;

inline SORVANI::Sink::Setting defaultSetting() {
    SORVANI::Sink::Setting s;
    s.instance = 1;
    s.name = "Vedivur";
    s.prof = 44;
    s.min = 333;
    s.max = 1000;
    return s;
}

struct Rig {
    SinkHost host; // declared first: the receiver keeps a reference to its waiter
    TestSink sink;
    Peer responder;
    Peer sender;
    IPAddress control;
    IPAddress stream;
    unsigned short controlPort = 0;
    unsigned short streamPort = 0;

    explicit Rig(const SORVANI::Sink::Setting& s = defaultSetting()) : sink(s, host.waiter) {}
    ~Rig() {
        host.stop();
        sink.close();
    }

    // Responder, receiver (default ports unless set), host loop and sender.
    bool open() {
        if (!responder.open("::1", SORVANI::Sink::RESPONDER_PORT) ||
            !sink.open(controlPort, streamPort)) {
            return false;
        }
        control = address("::1", controlPort);
        stream = address("::1", streamPort);
        host.start(sink);
        return sender.open();
    }

    // One request to the control port and its answer.
    bool ask(Send& request, uint16_t answerId, Receive& out, Peer* from = nullptr) {
        Peer& p = from != nullptr ? *from : sender;
        return p.ask(request, answerId, control, out);
    }

    // CONNECTPRE_REQ, CONNECTNAME_SET and CONNECT_REQ (MSCONNECT_REQ with msStatus >= 0)
    // from p; the connect answer in out. False when an exchange got no answer.
    bool connect(Peer& p, SORVANI::FormatID f, Receive& out, int msStatus = -1,
                 const std::string& name = "scripted") {
        Send pre(SORVANI::CONNECTPRE_REQ, st(0),
                 SORVANI::FormatPreConfigure(SORVANI::FormatConfigure{f}, 20).id);
        Receive rx;
        if (!p.ask(pre, SORVANI::CONNECTPRE_ANS, control, rx)) {
            return false;
        }
        SendBuffer named(SORVANI::CONNECTNAME_SET, st(1), uint64_t{0x1234});
        if (!named.set_str(name) || !p.ask(named, SORVANI::CONNECTNAME_ANS, control, rx)) {
            return false;
        }
        return connectOnly(p, f, out, msStatus);
    }
    bool connectOnly(Peer& p, SORVANI::FormatID f, Receive& out, int msStatus = -1) {
        if (msStatus < 0) {
            Send c(SORVANI::CONNECT_REQ, st(0), f);
            return p.ask(c, SORVANI::CONNECT_ANS, control, out);
        }
        Send c(SORVANI::MSCONNECT_REQ, st(static_cast<uint16_t>(msStatus)), f);
        return p.ask(c, SORVANI::MSCONNECT_ANS, control, out);
    }

    // One STREAM_INFO with the given sequence number, status bits and payload.
    bool sendPacket(Peer& p, uint16_t sequence, const std::vector<uint8_t>& payload,
                    uint16_t status = 0) {
        SendBuffer packet(SORVANI::STREAM_INFO, st(status), sequence, 0, 0, 0);
        if (!packet.resize(static_cast<uint16_t>(payload.size()))) {
            return false;
        }
        std::copy(payload.begin(), payload.end(), packet.get_data());
        return p.send(packet, stream);
    }

    // Sends SYNCHRO_STATUS_REQ and returns every packet that arrived before its answer:
    // the stream thread works in order, so whatever it sent for earlier packets is there.
    std::vector<Receive> fence(Peer& p) {
        Send req(SORVANI::SYNCHRO_STATUS_REQ, st(0));
        std::vector<Receive> before;
        if (!p.send(req, stream)) {
            ADD_FAILURE() << "fence not sent";
            return before;
        }
        Receive rx;
        while (p.next(rx)) {
            if (rx && rx.getMessage() == SORVANI::SYNCHRO_STATUS_ANS) {
                return before;
            }
            before.push_back(rx);
        }
        ADD_FAILURE() << "no SYNCHRO_STATUS_ANS";
        return before;
    }
};

} // namespace sinktest
