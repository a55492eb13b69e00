/*
 * Keeps a listener and a list of owned client records on one shared waiter. _accept takes a
 * connection when the listener is readable. _receive hands each readable or close-requested client
 * to the handler. flush drains each client's output queue when its socket has room. Client::send
 * turns on write watching when a queue goes from empty to waiting, and flush turns it off once the
 * queue empties. Each removal goes through dropClient, which unregisters the socket before closing
 * it and deleting the record.
 */
#include "foundation/TCPV6Server.h"

namespace NUVEL {

TCPV6Server::Client::Client(TCPV6Server* owner) : server(owner), socket(new TCPV6Client) {}

TCPV6Server::Client::~Client() {
    delete socket;
}

std::unique_ptr<TCPV6Client> TCPV6Server::Client::detach() {
    if (socket == nullptr) {
        return nullptr;
    }
    // The socket is unregistered before it is handed off, so the waiter never reports a socket
    // this server no longer holds.
    server->waiter.clear(*socket);
    std::unique_ptr<TCPV6Client> out(socket);
    socket = nullptr;
    return out;
}

TCPV6Client::Queued TCPV6Server::Client::send(BufferCS_const data, uint64_t limit) {
    if (socket == nullptr) {
        return TCPV6Client::Queued::FAILED;
    }
    const bool idle = socket->waiting() == 0;
    const TCPV6Client::Queued r = socket->queueSend(data, limit);
    // Only the change from empty to waiting registers for writing. Later queued bytes rely on that
    // registration, which flush clears when the queue empties.
    if (idle && r == TCPV6Client::Queued::WAITING && server != nullptr) {
        server->waiter.setWrite(*socket, true);
    }
    return r;
}

TCPV6Server::TCPV6Server(Socket::Waiter& w) : waiter(w) {}

TCPV6Server::~TCPV6Server() {
    close();
}

void TCPV6Server::dropClient(Client* client) {
    if (client->socket != nullptr) {
        waiter.clear(*client->socket);
        static_cast<void>(client->socket->shutdown()); // the close below reports nothing either
        client->socket->close();
    }
    delete client;
}

bool TCPV6Server::open(bool dualStack) {
    close();
    listener.receiveSize = 16384;
    return listener.open(dualStack ? Socket::TCPV46 : Socket::TCPV6);
}

bool TCPV6Server::bind(IPAddress& local) {
    if (!listener.bindV6(local, 1000)) {
        return false;
    }
    waiter.set(listener);
    return true;
}

void TCPV6Server::close() {
    for (Client* c : clients) {
        dropClient(c);
    }
    clients.clear();
    waiter.clear(listener);
    listener.close();
}

void TCPV6Server::send(BufferCS_const data) {
    for (Client* c : clients) {
        if (c->socket != nullptr) {
            static_cast<void>(c->socket->send(data)); // a broken peer shows at its receive
        }
    }
}

bool TCPV6Server::_accept(std::function<bool(Client&)> handler) {
    if (!listener.is_open() || !waiter.check(listener)) {
        return true;
    }
    auto* client = new Client(this);
    if (!listener.acceptV6(*client->socket, client->peer)) {
        delete client;
        return false;
    }
    if (handler(*client)) {
        // The handler may have detached the socket; the record is then kept, but nothing is
        // registered for it.
        if (client->socket != nullptr) {
            waiter.set(*client->socket);
        }
        clients.push_back(client);
    } else {
        dropClient(client);
    }
    return true;
}

void TCPV6Server::_receive(std::function<bool(Client&)> handler) {
    for (auto it = clients.begin(); it != clients.end();) {
        Client* c = *it;
        // A detached client has no socket to check, so it reaches the handler only once its close
        // is requested.
        if (!c->closeRequested && (c->socket == nullptr || !waiter.check(*c->socket))) {
            ++it;
            continue;
        }
        if (handler(*c) && !c->closeRequested) {
            ++it;
            continue;
        }
        dropClient(c);
        // erase returns the next position, so the loop goes on without touching the erased
        // iterator.
        it = clients.erase(it);
    }
}

void TCPV6Server::flush() {
    for (Client* c : clients) {
        if (c->socket == nullptr || c->socket->waiting() == 0 || !waiter.checkWrite(*c->socket)) {
            continue;
        }
        // A failure drops the queue; the connection's error or hang-up then makes it
        // readable, and its receive ends it.
        static_cast<void>(c->socket->flush());
        if (c->socket->waiting() == 0) {
            waiter.setWrite(*c->socket, false);
        }
    }
}

std::unique_ptr<TCPV6Client> TCPV6Server::detach(Client& client) {
    return client.detach();
}

} // namespace NUVEL
