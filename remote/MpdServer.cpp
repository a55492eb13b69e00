/*
 * Runs the MPD listener on one thread of its own. start binds a dual-stack socket and launches
 * serve, which loops until running_ is cleared. Each pass waits for socket activity up to WAIT_MS,
 * accepts new connections and feeds received bytes to each connection's Mpd::Client. It then
 * passes the change bits gathered from the core to every client and flushes the queued output. The
 * core's watch callback only ORs bits into the atomic changes_, and the serving thread handles
 * clients_ and the sockets until stop joins it.
 */
#include "remote/MpdServer.h"

#include "foundation/SysLog.h"

#include <chrono>
#include <cstdio>

namespace VantorelleRemote {

using namespace NUVEL::SysLog;

namespace {

// How long a wait lasts at most: the core's changes reach waiting idle clients this soon.
constexpr int WAIT_MS = 20;
// Each read takes at most this many bytes into a stack buffer.
constexpr size_t RECEIVE_ROOM = 16384;

int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

MpdServer::MpdServer(Core& core, const Sessions& login)
    : core_(core), services_{core, database_, login, steadySeconds()}, server_(waiter_) {
    // fetch_or merges every change reported between two passes into one set of bits.
    core_.watch([this](uint32_t changes) { changes_.fetch_or(changes); });
}

MpdServer::~MpdServer() {
    stop();
}

bool MpdServer::start(const std::string& address, uint16_t port, std::string& error) {
    // An IPv4 address is listened on as its IPv6-mapped form of the dual-stack socket.
    std::string v6 = address;
    if (address == "0.0.0.0" || address.empty()) {
        v6 = "::";
    } else if (address.find(':') == std::string::npos) {
        unsigned a = 0;
        unsigned b = 0;
        unsigned c = 0;
        unsigned d = 0;
        char end = 0;
        if (std::sscanf(address.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4 ||
            a > 255 || b > 255 || c > 255 || d > 255) {
            error = "the MPD address " + address + " is not an IP address";
            return false;
        }
        char mapped[40];
        std::snprintf(mapped, sizeof mapped, "::ffff:%x:%x", a << 8 | b, c << 8 | d);
        v6 = mapped;
    }
    NUVEL::IPAddress local;
    if (!local.set_str(v6 + "," + std::to_string(port))) {
        error = "the MPD address " + address + " is not an IP address";
        return false;
    }
    if (!server_.open(true) || !server_.bind(local)) {
        error = "the MPD port " + std::to_string(port) + " on " + address +
                " cannot be listened on (in use?)";
        server_.close();
        return false;
    }
    port_ = local.get_port();
    // running_ is set before the thread starts so serve's loop runs. It is reset if the thread
    // cannot be created.
    running_.store(true);
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
        running_.store(false);
        server_.close();
        error = "the MPD thread cannot be started";
        return false;
    }
    return true;
}

void MpdServer::stop() {
    running_.store(false);
    // Joining first means the serving thread no longer uses clients_ or server_ while they are
    // cleared.
    if (thread_.joinable()) {
        thread_.join();
    }
    clients_.clear();
    server_.close();
}

void MpdServer::serve() {
    while (running_.load()) {
        static_cast<void>(waiter_.wait(NUVEL::Clock::fromMilli(WAIT_MS)));
        accept();
        receive();
        // exchange takes and resets the bits in one step, so a change arriving meanwhile is kept
        // for the next pass.
        const uint32_t changes = changes_.exchange(0);
        if (changes != 0) {
            for (NUVEL::TCPV6Server::Client* socket : server_.getClients()) {
                const auto it = clients_.find(socket);
                if (it == clients_.end()) {
                    continue;
                }
                std::string out;
                it->second->changed(changes, out);
                if (!out.empty()) {
                    static_cast<void>(send(*socket, out));
                }
            }
        }
        server_.flush();
    }
    clients_.clear();
    server_.close();
}

void MpdServer::accept() {
    const bool ok = server_.accept([this](NUVEL::TCPV6Server::Client& socket) {
        // Refused connections get no Client. With logins enabled a new client starts with no
        // permissions; otherwise it gets all of them.
        if (clients_.size() >= MAX_CLIENTS) {
            LEVEL_WARNING << "MPD client refused: too many connections";
            return false;
        }
        const unsigned permission =
            services_.login.enabled() ? Mpd::PERMISSION_NONE : Mpd::PERMISSION_ALL;
        clients_[&socket] = std::make_unique<Mpd::Client>(services_, permission);
        // The greeting is "OK MPD " plus the version. If it cannot be queued, the entry is removed
        // and the connection refused.
        if (!send(socket, std::string("OK MPD ") + Mpd::PROTOCOL_VERSION + "\n")) {
            clients_.erase(&socket);
            return false;
        }
        return true;
    });
    if (!ok) {
        LEVEL_WARNING << "MPD accept failed";
    }
}

void MpdServer::receive() {
    server_.receive([this](NUVEL::TCPV6Server::Client& socket) {
        const auto it = clients_.find(&socket);
        // False is returned whenever the socket's Client is erased or missing.
        if (socket.closeRequested || socket.socket == nullptr || it == clients_.end()) {
            if (it != clients_.end()) {
                clients_.erase(it);
            }
            return false;
        }
        char room[RECEIVE_ROOM];
        unsigned long length = 0;
        if (!socket.socket->receive(NUVEL::BufferCS(reinterpret_cast<uint8_t*>(room), sizeof room),
                                    length)) {
            clients_.erase(it);
            return false; // closed by the peer, or failed
        }
        std::string out;
        const bool keep = it->second->receive(room, length, out);
        const bool sent = out.empty() || send(socket, out);
        if (!keep || !sent) {
            clients_.erase(it);
            // When Client::receive asks to end the connection, its last answer was still queued,
            // and it is flushed before the socket goes.
            if (!keep && sent) {
                static_cast<void>(socket.socket->flush()); // the last answer, as far as it goes
            }
            return false;
        }
        return true;
    });
}

bool MpdServer::send(NUVEL::TCPV6Server::Client& socket, const std::string& text) {
    // FULL means queueing would pass OUTPUT_CAP, so a close is requested. FAILED returns false
    // without requesting a close.
    const NUVEL::TCPV6Client::Queued q = socket.send(text, OUTPUT_CAP);
    if (q == NUVEL::TCPV6Client::Queued::FULL) {
        LEVEL_WARNING << "MPD client not reading, disconnected";
        socket.requestClose();
        return false;
    }
    return q != NUVEL::TCPV6Client::Queued::FAILED;
}

} // namespace VantorelleRemote
