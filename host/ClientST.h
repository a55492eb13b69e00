#pragma once

#include "foundation/Buffer.h"
#include "format/FormatConfigure.h"
#include "foundation/TCPV6Server.h"
#include "stream/Stream.h"

#include <cstdint>
#include <map>

namespace VantorelleControll {

// Bytes received from a controller and not consumed yet, with the length and type of the
// frame at their front.
struct ReceiveMessage {
    NUVEL::Buffer buffer;
    uint8_t type = 0;
    uint64_t length = 0;
};

} // namespace VantorelleControll

namespace VantorelleHost {

// One connected controller. Created on its first receive, erased when its connection ends.
struct ClientST {
    bool status = false;     // registered for the state, tag and progress reports
    bool notReading = false; // its output queue overflowed: it is being disconnected
    VantorelleControll::ReceiveMessage message;
    // The audio of a data frame that is still arriving, received straight into the unit it
    // is stored as: sized to the frame's audio while such a frame is in progress, else empty.
    SORVANI::Stream unit;
    uint64_t unitFilled = 0;             // bytes of `unit` received
    SORVANI::FormatConfigure unitFormat; // the frame's format
};

// Bytes that may wait for one controller to read them. Far above what a reading controller
// ever lets pile up (a reply or a report is a few dozen bytes, a tag a few KiB); a controller
// that lets more wait has stopped reading and is disconnected.
constexpr uint64_t CONTROLLER_OUTPUT_LIMIT = 1048576;

using ClientMap = std::map<NUVEL::TCPV6Server::Client*, ClientST>;

} // namespace VantorelleHost
