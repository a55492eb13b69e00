// Control frames as the host receives them from controllers: each chunk of the input is one
// receive of controller 0 or 1 (its first byte), put behind the bytes that connection kept and
// run through the host's frame loop: data frames into the memory store, tag frames, and header
// frames with their commands. A connection the loop ends is dropped and comes back fresh.
// Inputs holding "Connect", "TargetList" or "Pause" are skipped: those commands reach out to
// the network or wait, which a fuzz run cannot do per input (the address form of "Connect" has
// its own target, fuzz_address).

#include "FuzzInput.h"

#include "foundation/Buffer.h"
#include "foundation/SysLogSorvani.h"
#include "foundation/TCPV6Server.h"
#include "host/ClientST.h"
#include "host/Controllers.h"
#include "host/HostSetting.h"
#include "host/MemoryStore.h"
#include "stream/SSyncBuffer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

bool holds(const std::vector<uint8_t>& bytes, const std::string& word) {
    return std::search(bytes.begin(), bytes.end(), word.begin(), word.end()) != bytes.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SORVANI::SysLogSorvani::sorvani_log = 7; // lines are formatted, and dropped unsent
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What each connection receives in all, to skip the commands that leave the process.
    std::vector<uint8_t> streams[2];
    {
        fuzz::Chunks chunks(data, size);
        const uint8_t* p = nullptr;
        size_t n = 0;
        while (chunks.next(p, n)) {
            if (n != 0) {
                streams[p[0] & 1].insert(streams[p[0] & 1].end(), p + 1, p + n);
            }
        }
    }
    for (const auto& s : streams) {
        if (holds(s, "Connect") || holds(s, "TargetList") || holds(s, "Pause")) {
            return 0;
        }
    }

    const VantorelleHost::HostSetting setting;
    SORVANI::SSyncBuffer sender;
    VantorelleHost::TagList tags;
    VantorelleHost::ClientMap clients;
    VantorelleHost::MemoryStore store(sender, tags, clients);
    VantorelleHost::Controllers controllers(setting, sender, store, clients);
    // Unconnected sockets: the host's replies fail, as to a controller that has gone.
    std::unique_ptr<NUVEL::TCPV6Server::Client> peers[2] = {
        std::make_unique<NUVEL::TCPV6Server::Client>(nullptr),
        std::make_unique<NUVEL::TCPV6Server::Client>(nullptr)};

    fuzz::Chunks chunks(data, size);
    const uint8_t* p = nullptr;
    size_t n = 0;
    while (chunks.next(p, n)) {
        if (n == 0) {
            continue;
        }
        NUVEL::TCPV6Server::Client& client = *peers[p[0] & 1];
        VantorelleHost::ClientST& record = clients[&client];
        // As onReceive: the kept bytes first, then the new ones.
        NUVEL::Buffer& bytes = record.message.buffer;
        bytes.assign(client.socket->pending.begin(), client.socket->pending.end());
        client.socket->pending.clear();
        bytes.append(NUVEL::BufferCS_const(p + 1, n - 1));
        if (!controllers.frameLoop(client, record)) {
            clients.erase(&client);
            client.socket->pending.clear();
        }
    }
    return 0;
}
