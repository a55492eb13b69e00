#pragma once

#include "foundation/Buffer.h"
#include "foundation/TCPV6Server.h"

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
    bool status = false; // registered for the state, tag and progress reports
    VantorelleControll::ReceiveMessage message;
};

using ClientMap = std::map<NUVEL::TCPV6Server::Client*, ClientST>;

} // namespace VantorelleHost
