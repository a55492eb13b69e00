// Management packets as the stream receiver's control loop sees them: each chunk of the input
// is one datagram, its first byte choosing the sender among four addresses, handed in order to
// the receiver's message handling (negotiation, connect, settings, icons, clock offsets), so
// that a connect sequence can build up across the datagrams of one input. No socket is open,
// so the answers fail to go out, as they do when a sender vanishes.

#include "FuzzInput.h"

#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/SysLogSorvani.h"
#include "management/Receive.h"
#include "stream/Sink.h"

#include <string>

namespace {

SORVANI::Sink::Setting receiverSetting() {
    SORVANI::Sink::Setting s;
    s.instance = 3;
    s.mtu = 1500;
    s.cycleBytes = 9000;
    s.prof = 0x0F;
    s.min = 10;
    s.max = 2000;
    s.name = "FuzzReceiver";
    s.phase = 0x0101;
    s.synchro = true;
    s.synchroName = "group";
    s.synchroNode = 0x00020017;
    s.synchroTotal = 3;
    using Unit = SORVANI::Sink::Setting::_Config::_Unit;
    for (int16_t type = 1; type <= 7; ++type) {
        Unit u;
        u.type = type;
        u.name = "unit" + std::to_string(type);
        u.defaultText = "text";
        u.word = type == 2 ? 7 : 0;
        u.minimum = 0;
        u.maximum = 100;
        u.defaultValue = 1;
        if (type == 5 || type == 6) {
            u.choices = {"zero", "one", "two"};
        }
        s.units.push_back(u);
    }
    s.icons[0].width = 2;
    s.icons[0].pixels.resize(4);
    s.icons[1].width = 1;
    s.icons[1].bytePixels = true;
    s.icons[1].pixels.resize(3);
    return s;
}

// A receiver that accepts every format and sender and keeps the settings it is given.
class FuzzReceiver : public SORVANI::Sink {
public:
    explicit FuzzReceiver(NUVEL::Socket::Waiter& w) : Sink(receiverSetting(), w) {}
    ~FuzzReceiver() override { close(); }

    bool feed(const SORVANI::Receive& rx, const NUVEL::IPAddress& from) {
        return dispatch(rx, from);
    }

    void getLatency(unsigned short& a, unsigned short& b, unsigned short& c) override {
        a = static_cast<unsigned short>(a + 1);
        b = 200;
        c = static_cast<unsigned short>(c | 1);
    }
    bool checkFormat(SORVANI::FormatID& f) override {
        f &= 0x0000FFFFFFFFFFFFULL;
        return true;
    }
    bool prepareFormat(SORVANI::FormatPreConfigure& /*p*/) override { return true; }
    bool changeFormat(SORVANI::FormatConfigure& /*f*/) override { return true; }
    bool connectStream(const std::string& senderName) override {
        return senderName.size() < 40;
    }
    void startStream(NUVEL::Clock /*start*/) override {}
    bool disconnectStream() override { return true; }
    bool doneStream(bool /*feedbackRequested*/) override { return true; }
    bool getStreamRate(unsigned short& level, unsigned short& target) override {
        level = 100;
        target = 120;
        return true;
    }
    bool ConfigGet(unsigned short index, std::string& text, unsigned short& value) override {
        text = values_[index % 4];
        value = index;
        return index < 12;
    }
    bool ConfigSet(unsigned short index, const std::string& text, const unsigned short& /*value*/,
                   bool /*reset*/) override {
        values_[index % 4] = text;
        return index < 12;
    }
    bool ConfigFinale(bool /*apply*/, bool& restart) override {
        restart = false;
        return true;
    }

private:
    std::string values_[4];
};

NUVEL::IPAddress sender(uint8_t choice) {
    NUVEL::IPAddress a;
    switch (choice % 4) {
    case 0:
    case 1: // a sender on the link, from one of two ports
        a.addr[0] = 0xFE;
        a.addr[1] = 0x80;
        a.addr[15] = 2;
        a.ifn = 1;
        a.set_port(static_cast<uint16_t>(40000 + choice % 4));
        break;
    case 2: // a second sender
        a.addr[0] = 0xFE;
        a.addr[1] = 0x80;
        a.addr[15] = 3;
        a.ifn = 1;
        a.set_port(40000);
        break;
    default: // the local responder
        a.addr[15] = 1;
        a.set_port(SORVANI::Sink::RESPONDER_PORT);
        break;
    }
    return a;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SORVANI::SysLogSorvani::sorvani_log = 7; // lines are formatted, and dropped unsent
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NUVEL::Socket::Waiter waiter;
    FuzzReceiver receiver(waiter);
    fuzz::Chunks chunks(data, size);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        if (n == 0) {
            continue;
        }
        SORVANI::Receive rx(NUVEL::BufferCS_const(p + 1, n - 1));
        // The control loop hands on only valid packets.
        if (rx) {
            static_cast<void>(receiver.feed(rx, sender(p[0])));
        }
    }
    return 0;
}
