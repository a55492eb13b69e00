// Stream packets as the receiver's stream thread sees them. The process moves into a network
// namespace of its own (the receiver's ports are fixed), opens a receiver per input with its
// control loop on a host thread, and connects to it from a sender socket on loopback with the
// regular negotiation (CONNECTPRE, CONNECTNAME, then CONNECT or, when bit 0 of the first byte
// is set, MSCONNECT for compact frames). Each chunk of the input is then one datagram to the
// stream port (or, with the top bit of its first byte, to the compact port), the bytes after
// that first byte sent as they are. A SYNCHRO_STATUS_REQ fence waits until the stream thread
// has handled them all; DSICONNECT_REQ ends the stream and the receiver is closed.

#include "FuzzInput.h"

#include "format/FormatConfigure.h"
#include "format/FormatID.h"
#include "format/FormatPreConfigure.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "management/Receive.h"
#include "management/Send.h"
#include "management/SendBuffer.h"
#include "stream/Sink.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using NUVEL::Clock;
using NUVEL::IPAddress;

const Clock ANSWER_WAIT = Clock::fromMilli(200);

// A receiver that takes every format and sender and only looks at what it is handed.
class FuzzReceiver : public SORVANI::Sink {
public:
    FuzzReceiver(const Setting& s, NUVEL::Socket::Waiter& w) : Sink(s, w) {}
    ~FuzzReceiver() override { close(); }

    void getLatency(unsigned short& /*a*/, unsigned short& /*b*/, unsigned short& /*c*/) override {}
    bool checkFormat(SORVANI::FormatID& /*f*/) override { return true; }
    bool prepareFormat(SORVANI::FormatPreConfigure& /*p*/) override { return true; }
    bool changeFormat(SORVANI::FormatConfigure& /*f*/) override { return true; }
    bool connectStream(const std::string& /*senderName*/) override { return true; }
    void startStream(Clock /*start*/) override {}
    bool disconnectStream() override { return true; }
    bool doneStream(bool /*feedbackRequested*/) override {
        // Read the payload the way a subclass does.
        const StreamBuffer& b = getStream();
        uint8_t sum = 0;
        for (uint64_t i = 0; i < b.length; ++i) {
            sum = static_cast<uint8_t>(sum + b.bytes.at(b.offset + i));
        }
        checksum_ = static_cast<uint8_t>(checksum_ + sum);
        static_cast<void>(updateStreamRate(b.length));
        return true;
    }
    bool getStreamRate(unsigned short& level, unsigned short& target) override {
        level = 100;
        target = 100;
        return true;
    }

private:
    std::atomic<uint8_t> checksum_{0};
};

// The owner's thread of the receiver: waits and runs the control loop until stopped.
class HostLoop {
public:
    explicit HostLoop(SORVANI::Sink& sink, NUVEL::Socket::Waiter& w) : sink_(sink), waiter_(w) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (waiter_.wait(Clock::fromMilli(1)) == NUVEL::Socket::WaitError) {
                    return;
                }
                static_cast<void>(sink_.controlLoop());
            }
        });
    }
    ~HostLoop() {
        stop_.store(true);
        thread_.join();
    }

private:
    SORVANI::Sink& sink_;
    NUVEL::Socket::Waiter& waiter_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

IPAddress loopback(uint16_t port) {
    IPAddress a;
    a.addr[15] = 1;
    a.set_port(port);
    return a;
}

// The sender's socket: sends and waits for one answer identifier.
class Sender {
public:
    bool open() {
        IPAddress local = loopback(0);
        socket_.receiveSize = 65536;
        return socket_.open(NUVEL::Socket::UDPV6ONLY) && socket_.bindV6(local, 0);
    }
    bool send(NUVEL::BufferCS_const bytes, const IPAddress& to) {
        return socket_.sendToV6(bytes, to, false);
    }
    bool send(SORVANI::Send& packet, const IPAddress& to) {
        packet.update();
        return send(static_cast<NUVEL::BufferCS_const>(packet), to);
    }
    // The first packet with identifier id within the wait; false when none came.
    bool await(uint16_t id, SORVANI::Receive& out) {
        Clock until;
        until.now();
        until += ANSWER_WAIT;
        for (;;) {
            Clock now;
            now.now();
            if (now.Comp(until) >= 0 ||
                socket_.wait(Clock(until.get() - now.get())) != NUVEL::Socket::WaitReady) {
                return false;
            }
            IPAddress from;
            if (socket_.receiveFromV6(out.getBuffer(), from) && out && out.getMessage() == id) {
                return true;
            }
        }
    }
    bool ask(SORVANI::Send& packet, uint16_t id, const IPAddress& to, SORVANI::Receive& out) {
        return send(packet, to) && await(id, out);
    }

private:
    NUVEL::Socket socket_;
};

// Moves the process into a network namespace of its own with loopback up.
bool ownNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

constexpr SORVANI::FormatID FORMATS[] = {
    SORVANI::CHANNEL_2 | SORVANI::PCM_16 | SORVANI::RATE_44100 | SORVANI::MULTI_1,
    SORVANI::CHANNEL_2 | SORVANI::PCM_32 | SORVANI::RATE_48000 | SORVANI::MULTI_2,
    SORVANI::CHANNEL_2 | SORVANI::DSD1_LSB_LITTLE_32 | SORVANI::RATE_44100 | SORVANI::MULTI_64,
    SORVANI::CHANNEL_1 | SORVANI::PCM_24 | SORVANI::RATE_44100 | SORVANI::MULTI_1,
};

Sender* sender = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!ownNetwork()) {
        std::fprintf(stderr, "fuzz_sink_stream: needs a network namespace of its own (root)\n");
        std::exit(1);
    }
    sender = new Sender;
    if (!sender->open()) {
        std::fprintf(stderr, "fuzz_sink_stream: no sender socket\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    SORVANI::Sink::Setting setting;
    setting.instance = 2;
    setting.name = "FuzzStream";
    setting.mtu = 9000;
    NUVEL::Socket::Waiter waiter;
    FuzzReceiver sink(setting, waiter);
    unsigned short controlPort = 0;
    unsigned short streamPort = 0;
    if (!sink.open(controlPort, streamPort)) {
        return 0;
    }
    HostLoop host(sink, waiter);
    const IPAddress control = loopback(controlPort);
    const IPAddress stream = loopback(streamPort);

    const SORVANI::FormatConfigure format{FORMATS[(data[0] >> 1) % 4]};
    SORVANI::Receive rx;
    SORVANI::Send pre(SORVANI::CONNECTPRE_REQ, SORVANI::StatusID(0),
                      SORVANI::FormatPreConfigure(format, 20).id);
    SORVANI::SendBuffer named(SORVANI::CONNECTNAME_SET, SORVANI::StatusID(1), uint64_t{0x1234});
    static_cast<void>(named.set_str("fuzz"));
    const bool compact = (data[0] & 1) != 0;
    SORVANI::Send connect(compact ? SORVANI::MSCONNECT_REQ : SORVANI::CONNECT_REQ,
                          SORVANI::StatusID(compact ? data[1] : 0), format.id);
    if (!sender->ask(pre, SORVANI::CONNECTPRE_ANS, control, rx) ||
        !sender->ask(named, SORVANI::CONNECTNAME_ANS, control, rx) ||
        !sender->ask(connect, compact ? SORVANI::MSCONNECT_ANS : SORVANI::CONNECT_ANS, control,
                     rx)) {
        return 0;
    }
    IPAddress compactPort = loopback(sink.getCompactPort());

    fuzz::Chunks chunks(data + 2, size - 2);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        if (n == 0) {
            continue;
        }
        const bool toCompact = (p[0] & 0x80) != 0 && compactPort.get_port() != 0;
        static_cast<void>(sender->send(NUVEL::BufferCS_const(p + 1, n - 1),
                                       toCompact ? compactPort : stream));
    }
    // The stream thread works in order: its answer to the fence comes after everything above.
    SORVANI::Send fence(SORVANI::SYNCHRO_STATUS_REQ, SORVANI::StatusID(0));
    static_cast<void>(sender->ask(fence, SORVANI::SYNCHRO_STATUS_ANS, stream, rx));
    SORVANI::Send bye(SORVANI::DSICONNECT_REQ, SORVANI::StatusID(0));
    static_cast<void>(sender->send(bye, stream));
    // Left-over answers of this input are drained by the next one's waits.
    return 0;
}
