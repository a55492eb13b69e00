#pragma once

#include "foundation/Buffer.h"
#include "foundation/TCPV6Server.h"
#include "host/ClientST.h"

#include <string>

namespace SORVANI {
class SSyncBuffer;
}

namespace VantorelleHost {

struct HostSetting;
class MemoryStore;

// The controller connections: the accept and receive handlers of the control server, the
// frame loop over each connection's bytes and the commands of header frames. Data and tag
// frames go to the memory store. Main thread only; owns nothing it is given.
class Controllers {
public:
    Controllers(const HostSetting& setting, SORVANI::SSyncBuffer& sender, MemoryStore& store,
                ClientMap& clients);
    Controllers(const Controllers&) = delete;
    Controllers& operator=(const Controllers&) = delete;

    // A new connection: always accepted, with a 1 MiB receive size.
    bool onAccept(NUVEL::TCPV6Server::Client& client);
    // Bytes may wait on the connection. False ends it (its record is erased).
    bool onReceive(NUVEL::TCPV6Server::Client& client);
    // Handles every complete frame in the record's bytes (onReceive puts the connection's
    // pending bytes in front); the rest waits in the connection's pending bytes. False ends
    // the connection.
    bool frameLoop(NUVEL::TCPV6Server::Client& client, ClientST& record);

private:
    bool headerFrame(NUVEL::TCPV6Server::Client& client, ClientST& record,
                     NUVEL::BufferCS_const frame);
    void statusReport(NUVEL::TCPV6Server::Client& client, ClientST& record);
    bool targetList(NUVEL::TCPV6Server::Client& client);
    bool connect(const std::string& value);
    void chooseProfile();
    void autoProfile();

    const HostSetting& setting_;
    SORVANI::SSyncBuffer& sender_;
    MemoryStore& store_;
    ClientMap& clients_;
};

} // namespace VantorelleHost
