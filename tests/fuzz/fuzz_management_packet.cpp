// Management packets as the discovery responder sees them: each chunk of the input is one
// datagram, its first byte choosing the sender (a remote client, a local receiver on ::1, or
// a peer using the well-known port), handed to the responder's message handling in order, so
// registrations, transfers and settings build up state across the datagrams of one input.
// The packet accessors are read as every handler reads them.

#include "FuzzInput.h"

#include "foundation/IPAddress.h"
#include "foundation/SysLogSorvani.h"
#include "management/Receive.h"
#include "management/Target.h"

#include <string>

namespace {

SORVANI::Target::Setting responderSetting() {
    SORVANI::Target::Setting s;
    s.targetID = 0x0123456789ABCDEFULL;
    s.defaultKind = 1;
    s.name = "FuzzResponder";
    s.outputDescription = "out [myaddress]";
    s.firmwareVersion = "1.0";
    s.firmwareAddress = "http://[::1]/fw";
    s.rebootAllowed = true;
    s.information0 = "info0";
    s.information1 = {"a", "b"};
    s.information5 = {"c"};
    s.information4 = "info4";
    s.loopbackDiscovery = true;
    s.synchro = true;
    SORVANI::Target::Setting::RegistSt regist;
    regist.port = 40001;
    regist.number = 0;
    regist.name = "static";
    regist.kind = 1;
    s.staticRegistrations.push_back(regist);
    regist.kind = 4;
    regist.space = 1;
    s.staticRegistrations.push_back(regist);
    s.transferParameter = 1024;
    s.transferKindCount = 2;
    s.transferKinds = {{63, 3, 3}, {255, 0, 1}};
    using Unit = SORVANI::Target::Setting::_Config::_Unit;
    for (uint16_t type = 1; type <= 7; ++type) {
        Unit u;
        u.type = type;
        u.name = "unit" + std::to_string(type);
        u.defaultText = "text";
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
    s.icons[2].width = 3;
    s.icons[2].pixels.resize(9);
    return s;
}

// A responder whose settings units accept every value, so that set, finale and transfer
// sequences run to their ends.
class FuzzResponder : public SORVANI::Target {
public:
    FuzzResponder() : Target(responderSetting()) {}
    ~FuzzResponder() override { close(); }

    // True when the datagram ended the responder (an accepted reboot or settings finale).
    bool feed(const SORVANI::Receive& rx, const NUVEL::IPAddress& from) {
        return dispatch(rx, from) == After::Reboot;
    }

protected:
    bool ConfigGet(uint16_t unit, std::string& text, uint16_t& value) override {
        text = "value" + std::to_string(unit);
        value = unit;
        return unit < 10;
    }
    bool ConfigSet(uint16_t unit, const std::string& /*text*/, const uint16_t& /*value*/,
                   bool /*reset*/) override {
        return unit < 10;
    }
    bool ConfigFinale(bool /*apply*/) override { return true; }
};

NUVEL::IPAddress sender(uint8_t choice) {
    NUVEL::IPAddress a;
    switch (choice % 4) {
    case 0: // a remote client on the link
        a.addr[0] = 0xFE;
        a.addr[1] = 0x80;
        a.addr[15] = 2;
        a.ifn = 1;
        a.set_port(40000);
        break;
    case 1: // a local receiver
        a.addr[15] = 1;
        a.set_port(static_cast<uint16_t>(40000 + choice / 4));
        break;
    case 2: // another responder
        a.addr[0] = 0xFE;
        a.addr[1] = 0x80;
        a.addr[15] = 3;
        a.set_port(SORVANI::Target::PORT);
        break;
    default: // an IPv4 client
        a.addr[10] = 0xFF;
        a.addr[11] = 0xFF;
        a.addr[12] = 192;
        a.addr[13] = 168;
        a.addr[15] = 7;
        a.set_port(40000);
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
    FuzzResponder responder;
    fuzz::Chunks chunks(data, size);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        if (n == 0) {
            continue;
        }
        SORVANI::Receive rx(NUVEL::BufferCS_const(p + 1, n - 1));
        std::string text;
        rx.get_str(text);
        NUVEL::IPAddress address;
        static_cast<void>(rx.get_add_str(address, text));
        static_cast<void>(rx.getOption());
        static_cast<void>(rx.get_data_CS());
        if (responder.feed(rx, sender(p[0]))) {
            break;
        }
    }
    return 0;
}
