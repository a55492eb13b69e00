#pragma once

#include "foundation/IPAddress.h"
#include "foundation/Socket.h"
#include "foundation/TCPV6Client.h"

#include <functional>
#include <list>
#include <memory>

namespace NUVEL {

// Accepts TCP connections and hands new and readable ones to the owner's handlers. Driven by
// the owner's waiter; no thread and no lock: everything runs on the thread that waits.
class TCPV6Server {
public:
    // One accepted connection; the server owns the record.
    class Client {
    public:
        explicit Client(TCPV6Server* owner);
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // Removes the socket from the waiter and hands it to the caller (none when already
        // detached); the record stays in the list without a socket.
        std::unique_ptr<TCPV6Client> detach();
        // Sends without waiting (TCPV6Client::queueSend); while bytes wait, the server's
        // waiter watches the socket for room and flush() sends them. FAILED without a socket.
        [[nodiscard]] TCPV6Client::Queued send(BufferCS_const data, uint64_t limit);
        // Asks the server to end this connection at its next receive step.
        void requestClose() { closeRequested = true; }

        TCPV6Server* server;
        TCPV6Client* socket;         // none after detach
        IPAddress peer;              // address and port as accepted (interface 0)
        bool closeRequested = false; // ended at the next receive step
    };

    explicit TCPV6Server(Socket::Waiter& waiter);
    ~TCPV6Server();
    TCPV6Server(const TCPV6Server&) = delete;
    TCPV6Server& operator=(const TCPV6Server&) = delete;

    // Drops every client, then opens the listener as TCPV46 (dualStack) or TCPV6.
    [[nodiscard]] bool open(bool dualStack);
    // Binds with backlog 1000 (a chosen port is written back) and registers the listener.
    [[nodiscard]] bool bind(IPAddress& local);
    // Closes every client and the listener, unregistering them from the waiter.
    void close();
    // Sends to every client in order; failures show at each client's next receive.
    void send(BufferCS_const data);

    // When the waiter reports the listener readable: accepts, asks the handler, keeps the
    // client when it returns true. False only when the accept itself failed.
    [[nodiscard]] bool _accept(std::function<bool(Client&)> handler);
    // Calls the handler for every readable client; one that returns false is closed and
    // removed, the others are not affected. A client whose close was requested is handed to
    // the handler too, readable or not, so its owner can forget it, and is then closed.
    void _receive(std::function<bool(Client&)> handler);
    // After a wait: sends the waiting bytes of every client whose socket can take more; a
    // client whose queue empties is no longer watched for room.
    void flush();

    template <typename F> [[nodiscard]] bool accept(F handler) {
        return _accept(std::function<bool(Client&)>(std::move(handler)));
    }
    template <typename F> void receive(F handler) {
        _receive(std::function<bool(Client&)>(std::move(handler)));
    }

    std::unique_ptr<TCPV6Client> detach(Client& client);

    Socket& getListener() { return listener; }
    const std::list<Client*>& getClients() const { return clients; }

private:
    void dropClient(Client* client);

    Socket listener;
    std::list<Client*> clients; // in order of acceptance; owned
    Socket::Waiter& waiter;
};

} // namespace NUVEL
