#pragma once

#include "foundation/Buffer.h"
#include "foundation/Socket.h"

namespace NUVEL {

// A TCP connection that also keeps received bytes its owner has handed back for later
// (the start of an incomplete frame). The owner reads and writes `pending` directly.
class TCPV6Client : public Socket {
public:
    Buffer pending;
};

} // namespace NUVEL
