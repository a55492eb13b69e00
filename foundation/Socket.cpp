/*
 * Wraps one socket descriptor for TCP and UDP over IPv4, IPv6 or dual stack, with IPAddress on
 * both the sending and receiving side. The socket is opened first, which sets its options; then it
 * is bound, connected or accepted; then data is sent and received. The descriptor, the bound
 * interface index, the stored destination, the blocking flag and the last errno are shared by
 * these calls. The interface index set by bindV6 is used by connectV6, setToV6 and getToV6 as the
 * scope. Waiter gathers many descriptors for one ppoll; its check results describe only the most
 * recent wait. The fbs helpers do the same job with select and fd_set.
 */
#include "foundation/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

namespace NUVEL {

namespace {

constexpr int ERRNO_ENOBUFS = ENOBUFS; // 105 on Linux
constexpr int ERRNO_EAGAIN = EAGAIN;   // 11 on Linux

// Only 239.0.0.0/8 counts as an IPv4 multicast destination here.
bool isV4Multicast(const IPAddress& a) {
    return a.addr[12] == 239;
}

// IPAddress already stores the port in network order, so it is copied without conversion. The
// scope is chosen by the caller.
sockaddr_in6 toSockaddr6(const IPAddress& a, uint32_t scope) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = a.port; // both in network order
    std::memcpy(&sa.sin6_addr, a.addr, 16);
    sa.sin6_scope_id = scope;
    return sa;
}

sockaddr_in toSockaddr4(const IPAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    std::memcpy(&sa.sin_addr, a.addr + 12, 4);
    return sa;
}

// The IPv4 part of an address, 0.0.0.0 when all 16 bytes are zero.
in_addr v4Part(const IPAddress& a) {
    in_addr in{};
    if (!a.is_zero()) {
        std::memcpy(&in, a.addr + 12, 4);
    }
    return in;
}

// ifn keeps only the low 16 bits of the scope id, the same mask the text forms use.
void fromSockaddr6(const sockaddr_in6& sa, IPAddress& a) {
    std::memcpy(a.addr, &sa.sin6_addr, 16);
    a.port = sa.sin6_port;
    a.ifn = sa.sin6_scope_id & 0xFFFF;
}

// Builds the same ::ffff:a.b.c.d layout as IPAddress::set_V4_str, so is_V4 holds for every
// received IPv4 sender.
void fromSockaddr4(const sockaddr_in& sa, IPAddress& a) {
    std::memset(a.addr, 0, 10);
    a.addr[10] = 0xFF;
    a.addr[11] = 0xFF;
    std::memcpy(a.addr + 12, &sa.sin_addr, 4);
    a.port = sa.sin_port;
    a.ifn = 0;
}

// One recvfrom into `room`. errno is cleared first so that a stale value is never read as a
// failure: an empty queue (EAGAIN, or errno still 0) is true with length 0.
template <typename Sockaddr, typename Convert>
bool receiveDatagram(int fd, BufferCS room, unsigned long& length, IPAddress& from,
                     Convert convert) {
    Sockaddr sa{};
    socklen_t len = sizeof(sa);
    errno = 0;
    const ssize_t n =
        ::recvfrom(fd, room.data, room.size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
        length = 0;
        return errno == 0 || errno == ERRNO_EAGAIN;
    }
    // `from` is written only when a datagram arrived; on an empty queue it keeps its previous
    // value.
    convert(sa, from);
    length = static_cast<unsigned long>(n);
    return true;
}

// For example, a timeout of 1.5 seconds gives tv_sec 1 and tv_nsec 500000000.
timespec toTimespec(Clock timeout) {
    // Resolutions below one microsecond are dropped, as for select's time value.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.get() / Clock::SECOND);
    ts.tv_nsec = static_cast<long>((timeout.get() / Clock::MICROSECOND) % 1'000'000) * 1000;
    return ts;
}

timeval toTimeval(Clock timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.get() / Clock::SECOND);
    tv.tv_usec = static_cast<suseconds_t>((timeout.get() / Clock::MICROSECOND) % 1'000'000);
    return tv;
}

// Returns setsockopt's result: 0 on success, -1 with errno set.
int setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

// FIONBIO with 1 makes the descriptor non-blocking and with 0 blocking. It does not touch the
// `blocking` flag.
bool setNonBlocking(int fd, bool nonBlocking) {
    int arg = nonBlocking ? 1 : 0;
    return ioctl(fd, FIONBIO, &arg) == 0;
}

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// Fills `out` from getifaddrs for one family; false when the enumeration fails.
bool enumerate(std::map<IPAddress, Socket::Interfase>& out, int family) {
    // Cleared first, so `out` is empty when getifaddrs fails.
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    const IfAddrs owner(list, &freeifaddrs);
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
        if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != family) {
            continue;
        }
        IPAddress key;
        // An IPv6 key gets only the address copied; its port stays 0 from construction. An IPv4
        // key gets its port zeroed explicitly.
        if (family == AF_INET6) {
            std::memcpy(key.addr, &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr,
                        16);
        } else {
            fromSockaddr4(*reinterpret_cast<const sockaddr_in*>(e->ifa_addr), key);
            key.port = 0;
        }
        // if_nametoindex gives 0 for an unknown name. Entries with the same address and index fall
        // on one map key, and the last name seen is kept.
        key.ifn = if_nametoindex(e->ifa_name) & 0xFFFF;
        out[key].name = e->ifa_name;
    }
    return true;
}

} // namespace

Socket::~Socket() {
    close();
}

// The source is left with descriptor -1, so its destructor does not close the moved descriptor.
Socket::Socket(Socket&& other) noexcept
    : receiveSize(other.receiveSize), lastError(other.lastError),
      interfaceIndex(other.interfaceIndex), descriptor(std::exchange(other.descriptor, -1)),
      toAddress(other.toAddress), type(other.type), blocking(other.blocking) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The current descriptor is closed before the new one is taken, so it does not leak.
        close();
        receiveSize = other.receiveSize;
        lastError = other.lastError;
        interfaceIndex = other.interfaceIndex;
        descriptor = std::exchange(other.descriptor, -1);
        toAddress = other.toAddress;
        type = other.type;
        blocking = other.blocking;
    }
    return *this;
}

bool Socket::isStream() const {
    return type == TCPV4 || type == TCPV6 || type == TCPV46;
}

bool Socket::open(Type t) {
    if (is_open()) {
        close();
    }
    // type is set before the socket is created so that close(), on any failure below, knows
    // whether to shut down a stream.
    type = t;
    int family = 0;
    int sockType = 0;
    switch (t) {
    case TCPV4:
        family = AF_INET;
        sockType = SOCK_STREAM;
        break;
    case UDPV4:
        family = AF_INET;
        sockType = SOCK_DGRAM;
        break;
    case TCPV6:
    case TCPV46:
        family = AF_INET6;
        sockType = SOCK_STREAM;
        break;
    case UDPV6ONLY:
    case UDPV46:
        family = AF_INET6;
        sockType = SOCK_DGRAM;
        break;
    }
    descriptor = ::socket(family, sockType, 0);
    if (descriptor < 0) {
        lastError = errno;
        descriptor = -1;
        return false;
    }
    // SO_BROADCAST is required to send to broadcast addresses; when it cannot be set, the socket
    // is closed and open fails.
    if (t == UDPV4) {
        if (setInt(descriptor, SOL_SOCKET, SO_BROADCAST, 1) != 0) {
            close();
            return false;
        }
        setNonBlocking(descriptor, false);
    }
    // Each of these may not apply to the socket's family or type; results are ignored.
    setInt(descriptor, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(descriptor, SOL_SOCKET, SO_REUSEADDR, 1);
    if (family == AF_INET6 && sockType == SOCK_DGRAM) {
        // Datagrams beyond the path MTU fail at send instead of leaving in fragments, the
        // IPv6 counterpart of IP_PMTUDISC_DO below: a stream packet never arrives in pieces
        // and the sender's MTU probe sees the real limit.
        setInt(descriptor, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
    }
    setInt(descriptor, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    if (family == AF_INET6) {
        // TCPV46 and UDPV46 clear IPV6_V6ONLY, so they also carry IPv4 peers as mapped addresses.
        setInt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, (t == TCPV6 || t == UDPV6ONLY) ? 1 : 0);
    }
    // The flag starts as blocking, which is the mode a new socket has.
    blocking = true;
    return true;
}

// Returns 0 when nothing is open. The descriptor is set to -1 even when ::close fails, so a second
// close does nothing.
int Socket::close() {
    if (!is_open()) {
        return 0;
    }
    if (isStream()) {
        ::shutdown(descriptor, SHUT_RDWR);
    }
    const int result = ::close(descriptor);
    descriptor = -1;
    return result;
}

// Ends both directions but keeps the descriptor open; close() must still be called.
bool Socket::shutdown() {
    return ::shutdown(descriptor, SHUT_RDWR) == 0;
}

// The flag changes only when the ioctl succeeds, so it keeps reflecting the real mode.
bool Socket::setBlocking(bool on) {
    if (!setNonBlocking(descriptor, !on)) {
        return false;
    }
    blocking = on;
    return true;
}

bool Socket::setReceiveQueue(int bytes) {
    // SO_RCVBUFFORCE may exceed the system limit but needs privilege; SO_RCVBUF is tried when it
    // fails. If the kernel caps the size below the request, the result is false even though the
    // setting took effect.
    if (setInt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, bytes) != 0 &&
        setInt(descriptor, SOL_SOCKET, SO_RCVBUF, bytes) != 0) {
        lastError = errno;
        return false;
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
        lastError = errno;
        return false;
    }
    return granted >= bytes; // the kernel reports twice what it was asked, for its overhead
}

bool Socket::bindV6(IPAddress& local, unsigned backlog) {
    interfaceIndex = 0;
    uint32_t scope = 0;
    // Link-local fe80 addresses need a scope, taken from local.ifn. Loopback uses local.ifn or,
    // failing that, the loopback interface's index from enumeration. Any other address binds with
    // scope 0.
    if (local.addr[0] == 0xFE && local.addr[1] == 0x80) {
        scope = local.ifn;
    } else if (local.is_loopback() && local.ifn != 0) {
        scope = local.ifn;
    } else if (local.is_loopback()) {
        std::map<IPAddress, Interfase> addresses;
        if (!getMyAddresV6(addresses)) {
            return false;
        }
        for (const auto& entry : addresses) {
            if (entry.first.is_loopback()) {
                scope = entry.first.ifn;
                break;
            }
        }
    }
    interfaceIndex = scope;

    const sockaddr_in6 sa = toSockaddr6(local, scope);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError = errno;
        return false;
    }
    // With port 0 the kernel picks one, and it is written back into `local` in network order.
    if (local.port == 0) {
        sockaddr_in6 bound{};
        socklen_t len = sizeof(bound);
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            return false;
        }
        local.port = bound.sin6_port;
    }
    if (isStream() && ::listen(descriptor, static_cast<int>(backlog)) != 0) {
        return false;
    }
    // A known interface also becomes the default for outgoing IPv6 multicast.
    if (interfaceIndex != 0) {
        setInt(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interfaceIndex));
    }
    return true;
}

bool Socket::bindV4(IPAddress local) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = local.port;
    sa.sin_addr = v4Part(local);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        return false;
    }
    if (type == UDPV4 || type == UDPV6ONLY || type == UDPV46) {
        return setInt(descriptor, SOL_SOCKET, SO_BROADCAST, 1) == 0;
    }
    return true;
}

bool Socket::memberV6(const IPAddress& group) {
    ipv6_mreq mreq{};
    std::memcpy(&mreq.ipv6mr_multiaddr, group.addr, 16);
    // group.ifn selects the interface to join on.
    mreq.ipv6mr_interface = group.ifn;
    if (setsockopt(descriptor, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) != 0) {
        // Membership is per interface: a second address of an interface that already joined
        // finds the group joined (EADDRINUSE), and the socket is a member all the same.
        if (errno == EADDRINUSE) {
            return true;
        }
        lastError = errno; // callers log why a group could not be joined
        return false;
    }
    return true;
}

bool Socket::memberV4(const IPAddress& group, const IPAddress& iface) {
    ip_mreq mreq{};
    std::memcpy(&mreq.imr_multiaddr, group.addr + 12, 4);
    mreq.imr_interface = v4Part(iface);
    return setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
}

bool Socket::memberV4(const IPAddress& group) {
    std::map<IPAddress, Interfase> addresses;
    if (!getMyAddresV4(addresses)) {
        return false;
    }
    // Joins once per local IPv4 address and stops at the first failure; groups already joined stay
    // joined.
    for (const auto& entry : addresses) {
        if (!memberV4(group, entry.first)) {
            return false;
        }
    }
    return true;
}

// Unlike bindV6, this does not change interfaceIndex, so later scope choices are unaffected.
bool Socket::setInterface(unsigned index) {
    return setInt(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(index)) == 0;
}

bool Socket::connectV6(const IPAddress& peer) {
    // An interface fixed by bindV6 takes precedence over the peer's own ifn.
    const sockaddr_in6 sa = toSockaddr6(peer, interfaceIndex != 0 ? interfaceIndex : peer.ifn);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError = errno;
        return false;
    }
    return true;
}

bool Socket::connectV4(const IPAddress& peer) {
    const sockaddr_in sa = toSockaddr4(peer);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        lastError = errno;
        return false;
    }
    return true;
}

bool Socket::acceptV6(Socket& client, IPAddress& peer) {
    // Any previous client descriptor is closed first. On success the client takes this socket's
    // type and starts in blocking mode. peer.ifn is left unchanged.
    client.close();
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    const int fd = ::accept(descriptor, reinterpret_cast<sockaddr*>(&sa), &len);
    if (fd < 0) {
        return false;
    }
    client.descriptor = fd;
    client.type = type;
    client.blocking = true;
    std::memcpy(peer.addr, &sa.sin6_addr, 16);
    peer.port = sa.sin6_port;
    return true;
}

int Socket::acceptV6(Socket& client, IPAddress& peer, Clock timeout) {
    // Passes on WaitTimeout or WaitError from wait; accepts only once the listening socket is
    // readable.
    const int r = wait(timeout);
    if (r != WaitReady) {
        return r;
    }
    return acceptV6(client, peer) ? WaitReady : WaitError;
}

// With a bound interface, that index replaces the destination's ifn. For example, when bound to
// interface 3, a destination with ifn 0 is stored with ifn 3.
void Socket::setToV6(const IPAddress& to) {
    toAddress = to;
    toAddress.ifn = interfaceIndex != 0 ? interfaceIndex : to.ifn;
}

void Socket::getToV6(IPAddress& to) const {
    std::memcpy(to.addr, toAddress.addr, 16);
    to.port = toAddress.port;
    // Reports ifn 0 whenever an interface is bound, so a value read here and given back to setToV6
    // gets the bound index again.
    to.ifn = interfaceIndex != 0 ? 0 : toAddress.ifn;
}

bool Socket::sendDatagram(BufferCS_const data, const void* address, unsigned length, bool retry) {
    const auto* sa = static_cast<const sockaddr*>(address);
    // Without retry there is a single attempt, and a partial send counts as failure.
    if (!retry) {
        const ssize_t n = ::sendto(descriptor, data.data, data.size, 0, sa, length);
        if (n < 0) {
            lastError = errno;
            return false;
        }
        return static_cast<uint64_t>(n) == data.size;
    }
    // With retry the send repeats until the whole datagram is sent. ENOBUFS and EAGAIN are
    // retried; after the first such failure the socket is switched to blocking so the next attempt
    // waits. Any other errno ends the loop, and a temporary switch is undone.
    bool switched = false;
    for (;;) {
        const ssize_t n = ::sendto(descriptor, data.data, data.size, 0, sa, length);
        if (n >= 0 && static_cast<uint64_t>(n) == data.size) {
            break;
        }
        if (n < 0) {
            lastError = errno;
            if (lastError != ERRNO_ENOBUFS && lastError != ERRNO_EAGAIN) {
                if (switched) {
                    static_cast<void>(setBlocking(false)); // the flag keeps the real mode
                }
                return false;
            }
        }
        // Wait for room in blocking mode instead of spinning on a full queue.
        if (!blocking && setBlocking(true)) {
            switched = true;
        }
    }
    if (switched) {
        static_cast<void>(setBlocking(false)); // the flag keeps the real mode
    }
    return true;
}

bool Socket::sendToV6(BufferCS_const data, bool retry) {
    // Sends to the destination stored by setToV6, using its ifn as the scope.
    const sockaddr_in6 sa = toSockaddr6(toAddress, toAddress.ifn);
    return sendDatagram(data, &sa, sizeof(sa), retry);
}

bool Socket::sendToV6(BufferCS_const data, const IPAddress& to, bool retry) {
    // The stored destination is swapped for this one call and restored afterwards, even when the
    // send fails.
    const IPAddress saved = toAddress;
    setToV6(to);
    const bool ok = sendToV6(data, retry);
    toAddress = saved;
    return ok;
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& to, bool retry) {
    const sockaddr_in sa = toSockaddr4(to);
    // Only 239.x.x.x is sent per interface. Every other destination gets a single send.
    if (!isV4Multicast(to)) {
        return sendDatagram(data, &sa, sizeof(sa), retry);
    }
    std::map<IPAddress, Interfase> addresses;
    if (!getMyAddresV4(addresses)) {
        return false;
    }
    // One copy leaves through each local IPv4 address, and the first failure ends the loop.
    // Afterwards IP_MULTICAST_IF stays set to the last address tried.
    for (const auto& entry : addresses) {
        const in_addr iface = v4Part(entry.first);
        if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0) {
            return false;
        }
        if (!sendDatagram(data, &sa, sizeof(sa), retry)) {
            return false;
        }
    }
    return true;
}

bool Socket::sendToV4(BufferCS_const data, const IPAddress& to, const IPAddress& iface,
                      bool retry) {
    // An all-zero iface, or a destination that is not multicast, leaves the socket's multicast
    // interface as it was.
    if (!iface.is_zero() && isV4Multicast(to)) {
        const in_addr in = v4Part(iface);
        if (setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof(in)) != 0) {
            return false;
        }
    }
    const sockaddr_in sa = toSockaddr4(to);
    return sendDatagram(data, &sa, sizeof(sa), retry);
}

bool Socket::send(BufferCS_const data) {
    // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE; the
    // failure shows as a short send and the next receive finds the closed connection.
    const ssize_t n = ::send(descriptor, data.data, data.size, MSG_NOSIGNAL);
    return n >= 0 && static_cast<uint64_t>(n) == data.size;
}

// Resumes a stream send at `offset`. For example, with 1000 bytes, offset 400 and 300 bytes taken,
// end becomes 700. Only MSG_NOSIGNAL is passed, so whether it waits depends on the socket's mode.
bool Socket::sendNoBlock(BufferCS_const data, unsigned long offset, unsigned long& end) {
    if (offset > data.size) {
        end = 0;
        return false;
    }
    const ssize_t n = ::send(descriptor, data.data + offset, data.size - offset, MSG_NOSIGNAL);
    if (n < 0) {
        end = 0;
        lastError = errno;
        return false;
    }
    end = offset + static_cast<unsigned long>(n);
    return true;
}

bool Socket::sendAvailable(BufferCS_const data, uint64_t& sent) {
    sent = 0;
    if (data.size == 0) {
        return true;
    }
    // MSG_DONTWAIT: this call never waits, even on a blocking socket; MSG_NOSIGNAL as in send.
    const ssize_t n = ::send(descriptor, data.data, data.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        sent = static_cast<uint64_t>(n);
        return true;
    }
    // A full send queue or an interrupted call is true with sent 0, so the caller tries again
    // later.
    if (errno == ERRNO_EAGAIN || errno == EINTR) {
        return true;
    }
    lastError = errno;
    return false;
}

bool Socket::receiveFromV6(BufferCS room, unsigned long& length, IPAddress& from) {
    return receiveDatagram<sockaddr_in6>(descriptor, room, length, from, fromSockaddr6);
}

bool Socket::receiveFromV4(BufferCS room, unsigned long& length, IPAddress& from) {
    return receiveDatagram<sockaddr_in>(descriptor, room, length, from, fromSockaddr4);
}

bool Socket::receive(BufferCS room, unsigned long& length) {
    const ssize_t n = ::recv(descriptor, room.data, room.size, 0);
    if (n > 0) {
        length = static_cast<unsigned long>(n);
        return true;
    }
    length = 0;
    // A zero-length read means the peer closed the connection. EAGAIN is true with length 0; any
    // other error is false.
    if (n == 0) {
        return false;
    }
    return errno == ERRNO_EAGAIN;
}

bool Socket::receiveOff(BufferCS room, unsigned long offset, unsigned long& length) {
    // An offset past the end of room is rejected before any read.
    if (offset > room.size) {
        length = 0;
        return false;
    }
    return receive(BufferCS(room.data + offset, room.size - offset), length);
}

bool Socket::receiveFromBuffer(Buffer& buf, IPAddress& from, bool v6) {
    // The buffer is grown to receiveSize for the read and then cut to the datagram's length. It is
    // emptied on failure or when the queue was empty.
    buf.resize(receiveSize);
    unsigned long length = 0;
    const bool ok = v6 ? receiveFromV6(BufferCS(buf.data(), buf.size()), length, from)
                       : receiveFromV4(BufferCS(buf.data(), buf.size()), length, from);
    buf.resize(ok ? length : 0);
    return ok;
}

bool Socket::receiveFromV6(Buffer& buf, IPAddress& from) {
    return receiveFromBuffer(buf, from, true);
}

bool Socket::receiveFromV4(Buffer& buf, IPAddress& from) {
    return receiveFromBuffer(buf, from, false);
}

bool Socket::receive(Buffer& buf) {
    buf.resize(receiveSize);
    unsigned long length = 0;
    const bool ok = receive(BufferCS(buf.data(), buf.size()), length);
    buf.resize(ok ? length : 0);
    return ok;
}

bool Socket::receiveOff(Buffer& buf, unsigned long offset) {
    // The first `offset` bytes are kept and new data is appended after them. For example, offset
    // 100 with 200 bytes received leaves 300 bytes. On failure the whole buffer, earlier bytes
    // included, is cleared.
    buf.resize(offset + receiveSize);
    unsigned long length = 0;
    if (!receiveOff(BufferCS(buf.data(), buf.size()), offset, length)) {
        buf.clear();
        return false;
    }
    buf.resize(offset + length);
    return true;
}

int Socket::wait(Clock timeout) {
    // poll rather than select: a descriptor number from 1024 up would overrun an fd_set.
    pollfd p{descriptor, POLLIN, 0};
    const timespec ts = toTimespec(timeout);
    // ppoll's result is collapsed to ready, timeout or error; revents itself is not examined.
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0) {
        return WaitError;
    }
    return r == 0 ? WaitTimeout : WaitReady;
}

bool Socket::getMyAddresV6(std::map<IPAddress, Interfase>& out) {
    return enumerate(out, AF_INET6);
}

bool Socket::getMyAddresV4(std::map<IPAddress, Interfase>& out) {
    return enumerate(out, AF_INET);
}

bool Socket::getMyLocalAddresV6(std::map<IPAddress, Interfase>& out, bool withLoopback) {
    const bool ok = getMyAddresV6(out);
    // Keeps link-local addresses (fe80 in the first two bytes) and, when asked, loopback. The
    // enumeration result is returned after filtering.
    for (auto it = out.begin(); it != out.end();) {
        const bool linkLocal = it->first.addr[0] == 0xFE && it->first.addr[1] == 0x80;
        if (linkLocal || (withLoopback && it->first.is_loopback())) {
            ++it;
        } else {
            it = out.erase(it);
        }
    }
    return ok;
}

// ---- Waiter ----

struct Socket::Waiter::Ready {
    // Kept behind a pointer so the header does not need poll's types. check and checkWrite read
    // the revents left by the last wait.
    std::vector<pollfd> fds; // rebuilt in place before each wait
};

Socket::Waiter::Waiter() : ready_(std::make_unique<Ready>()) {}

Socket::Waiter::~Waiter() = default;

// Registration is by descriptor number; a socket that is not open is ignored.
void Socket::Waiter::set(Socket& s) {
    if (s.is_open()) {
        registered_.insert(static_cast<unsigned long>(s.getDescriptor()));
    }
}

void Socket::Waiter::clear(Socket& s) {
    if (s.is_open()) {
        registered_.erase(static_cast<unsigned long>(s.getDescriptor()));
        writers_.erase(static_cast<unsigned long>(s.getDescriptor()));
    }
}

void Socket::Waiter::setWrite(Socket& s, bool on) {
    if (!s.is_open()) {
        return;
    }
    const auto fd = static_cast<unsigned long>(s.getDescriptor());
    // Write interest is recorded only for registered descriptors; asking for it on any other
    // descriptor removes it instead.
    if (on && registered_.count(fd) != 0) {
        writers_.insert(fd);
    } else {
        writers_.erase(fd);
    }
}

void Socket::Waiter::clear() {
    registered_.clear();
    writers_.clear();
}

int Socket::Waiter::wait(Clock timeout) {
    std::vector<pollfd>& fds = ready_->fds;
    fds.clear();
    // The set iterates in ascending order, so fds is sorted by descriptor number.
    for (const unsigned long fd : registered_) {
        const short events = writers_.count(fd) != 0 ? POLLIN | POLLOUT : POLLIN;
        fds.push_back(pollfd{static_cast<int>(fd), events, 0});
    }
    const timespec ts = toTimespec(timeout);
    const int r = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (r < 0) {
        // On error every revents is cleared, so check and checkWrite then report nothing rather
        // than the results of an earlier wait.
        for (pollfd& p : fds) {
            p.revents = 0;
        }
        return WaitError;
    }
    return r == 0 ? WaitTimeout : WaitReady;
}

bool Socket::Waiter::check(Socket& s) const {
    if (!s.is_open()) {
        return false;
    }
    for (const pollfd& p : ready_->fds) {
        if (p.fd == s.getDescriptor()) {
            // A closed or failed descriptor counts as readable: the receive then reports it.
            return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
    }
    return false;
}

bool Socket::Waiter::checkWrite(Socket& s) const {
    if (!s.is_open()) {
        return false;
    }
    for (const pollfd& p : ready_->fds) {
        if (p.fd == s.getDescriptor()) {
            // Write readiness counts only when POLLOUT was requested at the last wait, so setWrite
            // must come before wait.
            return (p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
        }
    }
    return false;
}

Socket::Waiter::fbsType* Socket::Waiter::fbsNew() {
    // fbsType is handled only through casts to fd_set, so the two sizes must match.
    static_assert(sizeof(fbsType) == sizeof(fd_set));
    return new fbsType{};
}

void Socket::Waiter::fbsDelere(fbsType* set) {
    delete set;
}

// Returns the highest descriptor added, starting from `max`, so several sets can share one bound.
// For example, fds {3, 7} with max 5 give 7.
unsigned long Socket::Waiter::fbsSetup(fbsType* set, const std::set<unsigned long>& fds,
                                       unsigned long max) {
    auto* fdset = reinterpret_cast<fd_set*>(set);
    FD_ZERO(fdset);
    for (const unsigned long fd : fds) {
        if (fd >= FD_SETSIZE) {
            continue; // would write past the 128-byte set
        }
        FD_SET(static_cast<int>(fd), fdset);
        if (fd > max) {
            max = fd;
        }
    }
    return max;
}

bool Socket::Waiter::fbsCheck(fbsType* set, Socket& s) {
    const int fd = s.getDescriptor();
    if (fd < 0 || fd >= FD_SETSIZE) {
        return false;
    }
    return FD_ISSET(fd, reinterpret_cast<fd_set*>(set));
}

int Socket::Waiter::fbsSelect(fbsType* read, fbsType* write, unsigned long max, Clock timeout) {
    // max is clamped so that nfds never exceeds FD_SETSIZE, matching fbsSetup skipping larger
    // descriptors.
    if (max >= FD_SETSIZE) {
        max = FD_SETSIZE - 1;
    }
    timeval tv = toTimeval(timeout);
    // select overwrites both sets with the ready descriptors, so fbsSetup must run again before
    // the next call. There is no exception set.
    const int r = ::select(static_cast<int>(max + 1), reinterpret_cast<fd_set*>(read),
                           reinterpret_cast<fd_set*>(write), nullptr, &tv);
    if (r < 0) {
        return WaitError;
    }
    return r == 0 ? WaitTimeout : WaitReady;
}

} // namespace NUVEL
