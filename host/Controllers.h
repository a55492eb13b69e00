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
    // Bytes may wait on the connection. While a data frame's audio is arriving they go
    // straight into its unit; otherwise the connection's pending bytes take what the frame at
    // their front still needs (as far as its head tells) and go through frameLoop. False ends
    // the connection (its record is erased).
    bool onReceive(NUVEL::TCPV6Server::Client& client);
    // Handles the record's bytes (onReceive puts the connection's pending bytes in front):
    // first the rest of the audio of a data frame in progress, then every complete frame. A
    // data frame whose head has come, whose audio has not all come and whose audio the store
    // takes becomes the record's unit in progress. The rest waits in the connection's pending
    // bytes. False ends the connection.
    bool frameLoop(NUVEL::TCPV6Server::Client& client, ClientST& record);

private:
    // Makes the record's unit `size` bytes for a data frame of `format`; false (no unit) when
    // the memory cannot be had.
    bool startUnit(ClientST& record, SORVANI::FormatConfigure format, uint64_t size);
    // Copies up to `n` bytes at `from` into the unit in progress (hands it to the store once
    // it is whole); returns the bytes taken.
    size_t fillUnit(NUVEL::TCPV6Server::Client& client, ClientST& record, const uint8_t* from,
                    size_t n);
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
