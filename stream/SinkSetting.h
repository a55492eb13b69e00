#pragma once

#include "management/Icon.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace SORVANI {

// The construction record of a stream receiver (known as SORVANI::Sink::Setting), copied into
// the receiver. A default-constructed one names receiver 0 with 1500 bytes of receive room, no
// limit per cycle, no profile parameters, no phase report, no group and no units or icons.
struct SinkSetting {
    struct _Config {
        // One remote setting, numbered from 1 on the wire in vector order.
        struct _Unit {
            int16_t type = 0; // 1, 2 and 7 numeric, 3 switch, 4 text, 5 and 6 choice
            std::string name;
            std::string defaultText;
            uint64_t word = 0;                // 0: answers carry the text form of the default
            uint16_t minimum = 0;             // lowest value of a numeric unit
            uint16_t maximum = 0;             // highest value of a numeric unit
            uint16_t defaultValue = 0;        // for choices: an index into choices
            std::vector<std::string> choices; // texts of the values 0 .. n-1 of a choice unit
        };
    };

    static constexpr unsigned ICON_COUNT = 4;

    uint16_t instance = 0;        // receiver number n: default ports 19642 + 2n and 19643 + 2n
    uint16_t mtu = 1500;          // receive room of the sockets; option0 of DATASIZE_ANS
    uint16_t cycleBytes = 0xFFFF; // option1 of DATASIZE_ANS; 0xFFFF = no limit per cycle
    uint16_t prof = 0;            // option2 of PARAMETER_ANS (profile bits)
    uint16_t min = 0;             // option0 of PARAMETER_ANS, 10 µs units
    uint16_t max = 0;             // option1 of PARAMETER_ANS, 10 µs units
    std::string name;             // announced to the responder
    uint16_t phase = 0;           // low byte not 0: phase reported; high byte not 0: inverted
    bool synchro = false;         // offer the three synchronisation units
    std::string synchroName;      // group name; payload of SYNCHRONODE_ANS
    uint32_t synchroNode = 0;     // low half: group-name check value; high half: own position
    uint16_t synchroTotal = 0;    // receivers in the group
    std::vector<_Config::_Unit> units;
    std::array<Icon, ICON_COUNT> icons; // SINKQUERY_REQ icons 1 to 4
};

} // namespace SORVANI
