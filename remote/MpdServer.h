#pragma once

#include "foundation/Socket.h"
#include "foundation/TCPV6Server.h"
#include "remote/Core.h"
#include "remote/MpdClient.h"
#include "remote/MpdDatabase.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace VantorelleRemote {

// The MPD protocol face: a listener and its connections, served by one thread of their own
// that hands every change to the core (Core::act) and reads its snapshots. A client that does
// not read its answers is dropped when its waiting output passes OUTPUT_CAP; beyond
// MAX_CLIENTS connections, new ones are closed at once.
class MpdServer {
public:
    static constexpr size_t MAX_CLIENTS = 32;
    static constexpr uint64_t OUTPUT_CAP = 8 * 1024 * 1024;

    // Registers with the core for its changes: before Core::start().
    MpdServer(Core& core, const Sessions& login);
    ~MpdServer();
    MpdServer(const MpdServer&) = delete;
    MpdServer& operator=(const MpdServer&) = delete;

    // Listens on ADDR ("::" or an IPv4 "0.0.0.0" take both families) and PORT (0: one the
    // system chooses, see port()), then serves. False with `error` for a person.
    [[nodiscard]] bool start(const std::string& address, uint16_t port, std::string& error);
    // Closes every connection and the listener and joins the thread; safe to call twice.
    void stop();
    uint16_t port() const { return port_; }

private:
    void serve();
    void accept();
    void receive();
    // Sends `text` to a client; false when its output passed the cap (it is then dropped).
    bool send(NUVEL::TCPV6Server::Client& socket, const std::string& text);

    Core& core_;
    Mpd::Database database_;
    Mpd::Services services_;
    NUVEL::Socket::Waiter waiter_;
    NUVEL::TCPV6Server server_;
    std::map<NUVEL::TCPV6Server::Client*, std::unique_ptr<Mpd::Client>> clients_;
    std::atomic<uint32_t> changes_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
    uint16_t port_ = 0;
};

} // namespace VantorelleRemote
