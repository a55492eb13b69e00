#pragma once

// Constants and small helpers shared by the receiver's source files; not part of its interface.

#include "foundation/Clock.h"
#include "foundation/IPAddress.h"
#include "management/MessageID.h"

#include <cstdint>

namespace SORVANI::sinkdetail {

constexpr NUVEL::Clock REGIST_INTERVAL = NUVEL::Clock::fromMilli(3000); // PORT_REGIST period
constexpr NUVEL::Clock CONNECT_STEP = NUVEL::Clock::fromMilli(10);      // waits of the control loop
constexpr uint16_t NO_RATE_CODE = 0xFFFF;                               // no rate feedback pending
constexpr uint16_t SENDER_CONNECTED_BIT = 0x02;                         // status bit 1
constexpr unsigned CLOCK_RECORD_SIZE = 26; // one record of SYNCHRO_NOTIFY

inline NUVEL::Clock now() {
    NUVEL::Clock t;
    return t.now();
}

// The address alone: port and interface number 0 (the key of the bar list and the offsets).
inline NUVEL::IPAddress hostOf(const NUVEL::IPAddress& a) {
    NUVEL::IPAddress key = a;
    key.port = 0;
    key.ifn = 0;
    return key;
}

// The local responder at [::1]:19642.
inline NUVEL::IPAddress responder() {
    NUVEL::IPAddress a;
    a.addr[15] = 1;
    a.set_port(19642);
    return a;
}

// Requests carry even identifiers; their answers the next odd one.
constexpr bool isRequest(uint16_t message) {
    return (message & 1) == 0;
}

} // namespace SORVANI::sinkdetail
