#pragma once

#include "management/Icon.h"

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace SORVANI {

// What the owner of a discovery responder fills in before constructing it (known as
// SORVANI::Target::Setting). A default-constructed one describes a responder with no
// identity, no receivers, no settings units and no transfer kinds.
struct TargetSetting {
    // A receiver that is always present (never expires).
    struct RegistSt {
        uint16_t port = 0;   // host order
        uint16_t number = 0; // receiver number within its space
        std::string name;
        uint8_t space = 0; // 0 = the option1 number space, 1 = the option0 number space
        uint16_t kind = 0; // 1, 2 or 4; entries of other kinds are ignored
    };

    struct _Config {
        // One settings unit, numbered from 1 on the wire in vector order.
        struct _Unit {
            uint16_t type = 0; // 1 unsigned, 2 signed, 3 switch, 4 text, 5 choice,
                               // 6 read-only choice, 7 number
            std::string name;
            std::string defaultText;          // default value as text (text units), or empty
            uint16_t minimum = 0;             // lowest value of a numeric unit
            int16_t maximum = 0;              // highest value of a numeric unit
            uint16_t defaultValue = 0;        // for choices: an index into choices
            std::vector<std::string> choices; // texts of values 0 .. n-1; empty unless a choice
            uint64_t reserved = 0;            // copied with the unit, unused by the responder
        };
    };

    // One transfer kind; every number is one less than the quantity it counts.
    struct TranceferKind {
        uint16_t chunk = 0;   // payload bytes per packet - 1
        uint16_t packets = 0; // packets per block - 1
        uint16_t blocks = 0;  // blocks - 1
    };

    static constexpr unsigned ICON_COUNT = 8;

    TargetSetting() {
        // Icons 3, 4, 7 and 8 are one byte per pixel unless the owner says otherwise.
        for (unsigned i : {2u, 3u, 6u, 7u}) {
            icons[i].bytePixels = true;
        }
    }

    uint64_t targetID = 0xFFFFFFFFFFFFFFFFULL; // 64-bit option of DISCOVER_ANS
    uint16_t defaultKind = 0;                  // reported for a PORT_REQ naming kind 0
    std::string name;                          // payload of DISCOVER_ANS
    std::string outputDescription;             // payload of OUTPUT_ANS, may hold "[myaddress]"
    std::string firmwareVersion;               // payload of FWVERSION_ANS
    std::string firmwareAddress;               // payload of FWURL_ANS
    bool rebootAllowed = false;                // whether REBOOT_REQ is honoured
    bool relaySyslog = false;                  // forward local log datagrams to [::1]:514
    std::string information0;                  // information item 0
    std::vector<std::string> information1;     // information item 1
    std::vector<std::string> information5;     // information item 5
    std::string information4;                  // information item 4
    bool loopbackDiscovery = false;            // answer DISCOVER from ::1; lets open(int) use ::1
    bool synchro = false; // accept SYNCHRO_SET, run the worker at raised priority
    std::list<RegistSt> staticRegistrations;
    uint16_t transferParameter = 0xFFFF; // largest burst in bytes before an acknowledgement
    uint16_t transferKindCount = 0;      // kinds 1..count on the wire; at most the records below
    std::vector<TranceferKind> transferKinds;
    std::vector<_Config::_Unit> units;
    std::array<Icon, ICON_COUNT> icons; // ICON_REQ numbers 1 to 8
};

} // namespace SORVANI
