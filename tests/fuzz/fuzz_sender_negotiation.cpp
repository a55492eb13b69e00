// A receiver's answers as the stream sender's negotiation sees them: the sender negotiates
// over loopback with a scripted peer that answers each request with the next chunk of the
// input (format, latency, data size, parameters, connect-prepare, sender name), as the host
// does on "Connect", up to the point where streaming would start. A chunk's first byte says
// how it answers: 0 the plain positive answer of a willing receiver (the request's next
// identifier, status 1, options as plainOption gives them); 1 the chunk's bytes as they are;
// 2 a packet of the request's answer identifier with status, options and payload from the
// chunk; 3 no answer (the sender's short time-out runs out). Past the script the peer gives
// plain answers, so every input reaches the end of the negotiation quickly; a connect-prepare
// request, which the sender awaits for 10 s per attempt, always gets a plain answer after the
// scripted one.

#include "FuzzInput.h"

#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/PacketLayout.h"
#include "management/Receive.h"
#include "management/SendBuffer.h"
#include "stream/SSyncBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The options of a willing receiver's answer: every format, a 1500-byte MTU without a per-cycle
// limit, cycles from 100 µs to 20 ms; everything else echoed.
uint64_t plainOption(const SORVANI::Receive& request) {
    switch (request.getMessage()) {
    case SORVANI::FORMAT_REQ:
        return 0x0000FFFFFFFFFFFFULL;
    case SORVANI::DATASIZE_REQ:
        return 1500 | uint64_t{0xFFFF} << 16;
    case SORVANI::PARAMETER_REQ:
        return 10 | uint64_t{2000} << 16;
    default:
        return request.getOption();
    }
}

struct Answer {
    uint8_t mode = 0;
    std::vector<uint8_t> bytes;
};

// The scripted receiver: its own socket on ::1 and a thread that answers until stopped.
class Peer {
public:
    explicit Peer(std::vector<Answer> script) : script_(std::move(script)) {}
    ~Peer() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool start(NUVEL::IPAddress& address) {
        NUVEL::IPAddress local;
        local.addr[15] = 1;
        socket_.receiveSize = 65536;
        if (!socket_.open(NUVEL::Socket::UDPV6ONLY) || !socket_.bindV6(local, 0)) {
            return false;
        }
        address = local; // with the port the system chose
        address.ifn = 0; // as the answers arrive from ::1
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    void run() {
        SORVANI::Receive request;
        while (!stop_.load()) {
            if (socket_.wait(NUVEL::Clock::fromMilli(1)) != NUVEL::Socket::WaitReady) {
                continue;
            }
            NUVEL::IPAddress from;
            if (!socket_.receiveFromV6(request.getBuffer(), from) || !request) {
                continue;
            }
            answer(next_ < script_.size() ? script_[next_++] : Answer{}, request, from);
            // The sender waits up to 10 s per attempt for a receiver to prepare its output;
            // a plain answer behind the scripted one keeps every input short.
            if (request.getMessage() == SORVANI::CONNECTPRE_REQ) {
                answer(Answer{}, request, from);
            }
        }
    }

    void answer(const Answer& a, const SORVANI::Receive& request, const NUVEL::IPAddress& to) {
        const auto id = static_cast<SORVANI::MessageID>(request.getMessage() + 1);
        if (a.mode == 3) {
            return;
        }
        if (a.mode == 1) {
            static_cast<void>(
                socket_.sendToV6(NUVEL::BufferCS_const(a.bytes.data(), a.bytes.size()), to, true));
            return;
        }
        uint8_t head[10] = {1, 0};
        uint64_t option = plainOption(request);
        if (a.mode == 2 && !a.bytes.empty()) {
            std::memcpy(head, a.bytes.data(), std::min<size_t>(sizeof head, a.bytes.size()));
            option = SORVANI::loadLE64(head + 2);
        }
        SORVANI::SendBuffer packet(id, static_cast<SORVANI::StatusID>(SORVANI::loadLE16(head)),
                                   option);
        if (a.mode == 2 && a.bytes.size() > sizeof head) {
            const size_t n = std::min<size_t>(a.bytes.size() - sizeof head, 1400);
            if (packet.resize(static_cast<uint16_t>(n))) {
                std::memcpy(packet.get_data(), a.bytes.data() + sizeof head, n);
            }
        }
        packet.update();
        static_cast<void>(socket_.sendToV6(static_cast<NUVEL::BufferCS_const>(packet), to, true));
    }

    NUVEL::Socket socket_;
    std::vector<Answer> script_;
    size_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the host would upload: one of a few real formats.
SORVANI::FormatConfigure uploadFormat(uint8_t choice) {
    using namespace SORVANI;
    static constexpr FormatID FORMATS[] = {
        CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_1,
        CHANNEL_2 | PCM_24 | RATE_48000 | MULTI_2,
        CHANNEL_2 | PCM_32 | RATE_44100 | MULTI_4,
        CHANNEL_1 | PCM_16 | RATE_48000 | MULTI_1,
        CHANNEL_2 | DSD1_LSB_LITTLE_32 | RATE_44100 | MULTI_64,
        CHANNEL_2 | DSD1_MSB_BIG_32 | RATE_44100 | MULTI_128,
        CHANNEL_8 | PCM_FLOAT32 | RATE_48000 | MULTI_1,
        CHANNEL_6 | PCM_24 | RATE_44100 | MULTI_2,
    };
    return FormatConfigure{FORMATS[choice % 8]};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    std::vector<Answer> script;
    fuzz::Chunks chunks(data + 2, size - 2);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n) && script.size() < 64) {
        Answer a;
        if (n != 0) {
            a.mode = static_cast<uint8_t>(p[0] % 4);
            a.bytes.assign(p + 1, p + n);
        }
        script.push_back(std::move(a));
    }
    Peer peer(std::move(script));
    NUVEL::IPAddress target;
    if (!peer.start(target)) {
        return 0;
    }
    SORVANI::SSyncBuffer sender;
    if (!sender.open(static_cast<SORVANI::SSync::THRED_MODE>(1), NUVEL::Clock::fromMilli(100), 0,
                     "VantorelleHost", SORVANI::SSync::SORVANI_TAG, -1, -1, -1)) {
        return 0;
    }
    const NUVEL::Clock latency = NUVEL::Clock::fromMilli(data[1] % 4 * 10);
    if (sender.setSink(target, latency, (data[0] & 0x80) != 0) &&
        sender.setSinkConfigure(uploadFormat(data[0]))) {
        bool profile = false;
        switch ((data[0] >> 3) & 3) {
        case 0:
            profile = sender.configTransferFix(NUVEL::Clock::fromMilli(1), 0);
            break;
        case 1:
            profile = sender.configTransferVar(NUVEL::Clock::fromMilli(1), 0);
            break;
        default:
            profile = sender.configTransferAuto(NUVEL::Clock::fromMilli(data[1] % 8), NUVEL::Clock(0),
                                                NUVEL::Clock::fromMilli(1));
            break;
        }
        if (profile) {
            static_cast<void>(sender.connectPrepare());
        }
    }
    sender.close();
    return 0;
}
