#pragma once

#include "foundation/Buffer.h"
#include "foundation/Clock.h"
#include "foundation/IPAddress.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace NUVEL {

// One owned socket descriptor with the options the whole system relies on. Move-only; closed
// by the destructor. Never logs: failures are false results, with errno kept in lastError
// where stated. No lock: used by its owner's threads under the owner's rules.
class Socket {
public:
    enum Type : int {
        TCPV4 = 0,     // AF_INET stream
        UDPV4 = 1,     // AF_INET datagram, broadcast allowed
        TCPV6 = 2,     // AF_INET6 stream, IPv6 only
        UDPV6ONLY = 3, // AF_INET6 datagram, IPv6 only (every UDP socket of the system)
        TCPV46 = 4,    // AF_INET6 stream, IPv4-mapped peers accepted
        UDPV46 = 5,    // AF_INET6 datagram, IPv4-mapped peers accepted
    };

    // Result of the waiting operations.
    enum WaitResult : int {
        WaitError = 0,   // the wait (or, for acceptV6, the accept) failed
        WaitTimeout = 1, // nothing became readable in time
        WaitReady = 2,   // something is readable (acceptV6: a client was accepted)
    };

    // Value of the interface maps: the system's interface name; `other` stays empty.
    struct Interfase {
        std::string name;
        std::string other;
    };

    class Waiter;

    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const { return descriptor != -1; }
    int getDescriptor() const { return descriptor; }
    Type getType() const { return type; }

    // Closes an open socket first, creates one of type t and sets the standard options.
    [[nodiscard]] bool open(Type t);
    // Shuts a stream socket down, then closes; safe to call twice. Result of close(2).
    int close();
    [[nodiscard]] bool shutdown();
    [[nodiscard]] bool setBlocking(bool on);
    // Asks the kernel to queue up to `bytes` of received datagrams (beyond the system's usual
    // limit where the process may); true when at least that much was granted.
    [[nodiscard]] bool setReceiveQueue(int bytes);
    bool getBlocking() const { return blocking; }

    // Binds to an IPv6 address (link-local and ::1 take their scope as interfaceIndex),
    // writes a system-chosen port back into `local`, listens for stream types.
    [[nodiscard]] bool bindV6(IPAddress& local, unsigned backlog);
    [[nodiscard]] bool bindV4(IPAddress local);
    // Joins the group on its ifn; true also when the socket is already a member there.
    [[nodiscard]] bool memberV6(const IPAddress& group);
    [[nodiscard]] bool memberV4(const IPAddress& group, const IPAddress& iface);
    [[nodiscard]] bool memberV4(const IPAddress& group);
    // IPV6_MULTICAST_IF; does not change interfaceIndex.
    [[nodiscard]] bool setInterface(unsigned index);
    [[nodiscard]] bool connectV6(const IPAddress& peer);
    [[nodiscard]] bool connectV4(const IPAddress& peer);
    // Accepts into `client` (closed first); `peer` gets address and port, not the interface.
    [[nodiscard]] bool acceptV6(Socket& client, IPAddress& peer);
    // wait(timeout) first; WaitReady when a client was accepted.
    [[nodiscard]] int acceptV6(Socket& client, IPAddress& peer, Clock timeout);

    void setToV6(const IPAddress& to);
    void getToV6(IPAddress& to) const;
    // One datagram to toAddress. With `retry`, ENOBUFS/EAGAIN are retried in blocking mode
    // until the datagram goes out; any other error ends with false.
    [[nodiscard]] bool sendToV6(BufferCS_const data, bool retry);
    // The same to `to`; toAddress is restored afterwards whatever the outcome.
    [[nodiscard]] bool sendToV6(BufferCS_const data, const IPAddress& to, bool retry);
    // To a 239.x.x.x destination once per IPv4 interface; else one datagram.
    [[nodiscard]] bool sendToV4(BufferCS_const data, const IPAddress& to, bool retry);
    [[nodiscard]] bool sendToV4(BufferCS_const data, const IPAddress& to, const IPAddress& iface,
                                bool retry);
    // True exactly when every byte went out.
    [[nodiscard]] bool send(BufferCS_const data);
    // Sends data from `offset`; `end` = offset + bytes sent (0 on failure, errno in lastError).
    [[nodiscard]] bool sendNoBlock(BufferCS_const data, unsigned long offset, unsigned long& end);
    // Sends as much of `data` as the socket takes now, never waiting, whatever its blocking
    // mode: true with `sent` bytes (0 when its send queue is full), false on a failure (errno
    // in lastError, `sent` 0).
    [[nodiscard]] bool sendAvailable(BufferCS_const data, uint64_t& sent);

    // Receives: true with length 0 (or an empty buffer) for an empty queue, false for a
    // failure or (stream sockets) a closed connection.
    [[nodiscard]] bool receiveFromV6(BufferCS room, unsigned long& length, IPAddress& from);
    [[nodiscard]] bool receiveFromV4(BufferCS room, unsigned long& length, IPAddress& from);
    [[nodiscard]] bool receive(BufferCS room, unsigned long& length);
    [[nodiscard]] bool receiveOff(BufferCS room, unsigned long offset, unsigned long& length);
    [[nodiscard]] bool receiveFromV6(Buffer& buf, IPAddress& from);
    [[nodiscard]] bool receiveFromV4(Buffer& buf, IPAddress& from);
    [[nodiscard]] bool receive(Buffer& buf);
    [[nodiscard]] bool receiveOff(Buffer& buf, unsigned long offset);

    // Readability of this socket within `timeout` (0: a poll). A WaitResult.
    [[nodiscard]] int wait(Clock timeout);
    [[nodiscard]] int wait() { return wait(Clock(0)); }

    // The machine's interface addresses (port 0, interface number in ifn); false when the
    // enumeration fails, `out` then empty.
    [[nodiscard]] static bool getMyAddresV6(std::map<IPAddress, Interfase>& out);
    [[nodiscard]] static bool getMyAddresV4(std::map<IPAddress, Interfase>& out);
    // Only link-local (fe80) addresses, and ::1 when withLoopback.
    [[nodiscard]] static bool getMyLocalAddresV6(std::map<IPAddress, Interfase>& out,
                                                 bool withLoopback);

    uint64_t receiveSize = 1500; // room the Buffer receive forms make
    int lastError = 0;           // errno of the last failed bind, connect or send
    uint32_t interfaceIndex = 0; // link-local interface set by bindV6; overrides destinations

private:
    [[nodiscard]] bool isStream() const;
    [[nodiscard]] bool sendDatagram(BufferCS_const data, const void* address, unsigned length,
                                    bool retry);
    [[nodiscard]] bool receiveFromBuffer(Buffer& buf, IPAddress& from, bool v6);

    int descriptor = -1;
    IPAddress toAddress; // default destination; ifn holds its scope
    Type type = TCPV4;
    bool blocking = true;
};

// The stream sender's control connection passes its socket under this name.
class UDPV6 : public Socket {};

// Waits on many sockets at once. Belongs to the one thread that calls wait(); set and clear
// are called by that thread or while it is not waiting. A wait allocates nothing once the
// registered set has been waited on.
class Socket::Waiter {
public:
    // A descriptor set of 1024 bits for select(); descriptors from 1024 up never enter it.
    struct fbsType {
        uint64_t bits[16];
    };

    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Registers the socket (ignored when closed; twice has no further effect).
    void set(Socket& s);
    // Removes the socket (ignored when closed), its write watch included.
    void clear(Socket& s);
    // Watches a registered socket for room to send as well (on), or no longer (off). A wait
    // then also ends when the socket can take more bytes.
    void setWrite(Socket& s, bool on);
    void clear();
    bool empty() const { return registered_.empty(); }
    // Waits for any registered socket to become readable; a WaitResult. With nothing
    // registered it sleeps for the time-out.
    [[nodiscard]] int wait(Clock timeout);
    // After wait(): true when the socket was reported readable.
    bool check(Socket& s) const;
    // After wait(): true when a socket watched for writing was reported able to take more
    // (or failed: the send then reports it).
    bool checkWrite(Socket& s) const;

    static fbsType* fbsNew();
    static void fbsDelere(fbsType* set);
    // Fills the set (descriptors from 1024 up are skipped); the largest of max and them.
    static unsigned long fbsSetup(fbsType* set, const std::set<unsigned long>& fds,
                                  unsigned long max);
    static bool fbsCheck(fbsType* set, Socket& s);
    static int fbsSelect(fbsType* read, fbsType* write, unsigned long max, Clock timeout);

private:
    struct Ready;

    std::set<unsigned long> registered_;
    std::set<unsigned long> writers_; // registered sockets also watched for room to send
    std::unique_ptr<Ready> ready_;    // poll records of the last wait, reused
};

} // namespace NUVEL
