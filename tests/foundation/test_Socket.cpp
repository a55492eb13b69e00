/*
 * Exercises Socket over loopback, and inside a private network namespace where link-local scope
 * matters. The cases cover UDP and TCP pairs, blocking and non-blocking receives, default
 * destinations, and descriptor handling on open, close and move. They also cover multicast joins,
 * Socket::Waiter and its raw descriptor-set helpers, high descriptor numbers, and interface
 * address enumeration. Failing calls are expected to return false and leave their errno in
 * lastError.
 */
#include "foundation/Socket.h"

#include "helpers/NetNamespace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <string>

namespace {

using NUVEL::Buffer;
using NUVEL::BufferCS;
using NUVEL::BufferCS_const;
using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;

IPAddress addr(const std::string& text, uint16_t port = 0, uint32_t ifn = 0) {
    IPAddress a;
    EXPECT_TRUE(a.set_V6_str(text)) << text;
    a.set_port(port);
    a.ifn = ifn;
    return a;
}

// Counts the entries in /proc/self/fd. The listing includes the directory stream's own descriptor,
// so only differences between two calls are meaningful.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) {
        ++n;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// SHORT bounds waits that should time out. LONG bounds waits that should succeed, leaving room for
// a slow machine.
const Clock SHORT = Clock::fromMilli(20);
const Clock LONG = Clock::fromMilli(2000);

// Two UDP sockets bound to ::1 with system-chosen ports.
class UdpPair : public ::testing::Test {
protected:
    // Port 0 lets the system choose. bindV6 writes the chosen port back into aAddr and bAddr,
    // which the tests then use as destinations.
    void SetUp() override {
        ASSERT_TRUE(a.open(Socket::UDPV6ONLY));
        ASSERT_TRUE(b.open(Socket::UDPV6ONLY));
        aAddr = addr("::1");
        bAddr = addr("::1");
        ASSERT_TRUE(a.bindV6(aAddr, 0));
        ASSERT_TRUE(b.bindV6(bAddr, 0));
    }

    Socket a;
    Socket b;
    IPAddress aAddr;
    IPAddress bAddr;
};

TEST_F(UdpPair, BindWritesTheChosenPortBack) {
    EXPECT_NE(aAddr.get_port(), 0);
    EXPECT_NE(bAddr.get_port(), aAddr.get_port());
}

TEST_F(UdpPair, DatagramCarriesSenderAddressAndPort) {
    const std::string text = "hello";
    ASSERT_TRUE(a.sendToV6(BufferCS_const(text), bAddr, false));
    ASSERT_EQ(b.wait(LONG), Socket::WaitReady);
    Buffer got;
    IPAddress from;
    ASSERT_TRUE(b.receiveFromV6(got, from));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    EXPECT_TRUE(from.is_loopback());
    EXPECT_EQ(from.get_port(), aAddr.get_port());
    // The receiving Buffer must end with a capacity of at least receiveSize.
    EXPECT_EQ(got.capacity() >= b.receiveSize, true);
}

TEST_F(UdpPair, EmptyQueueIsNotAFailure) {
    // On a non-blocking socket an empty queue still returns true, with an emptied Buffer or a
    // length of 0. Callers tell "nothing yet" apart from failure by the data, not the result.
    ASSERT_TRUE(b.setBlocking(false));
    EXPECT_FALSE(b.getBlocking());
    Buffer got{1, 2, 3};
    IPAddress from;
    EXPECT_TRUE(b.receiveFromV6(got, from));
    EXPECT_TRUE(got.empty());

    uint8_t room[64];
    unsigned long length = 99;
    EXPECT_TRUE(b.receiveFromV6(BufferCS(room, sizeof(room)), length, from));
    EXPECT_EQ(length, 0U);
    EXPECT_EQ(b.wait(), Socket::WaitTimeout);
}

TEST_F(UdpPair, SendToRestoresTheDefaultDestination) {
    // Port 9 marks the stored default destination, so the checks can see whether a send to bAddr
    // replaced it.
    const IPAddress elsewhere = addr("::1", 9);
    a.setToV6(elsewhere);
    ASSERT_TRUE(a.sendToV6(BufferCS_const(std::string("x")), bAddr, true));
    IPAddress to;
    a.getToV6(to);
    EXPECT_EQ(to.get_port(), 9);

    // Also after a failed send: an over-long datagram is refused by the kernel.
    Buffer huge(70000);
    EXPECT_FALSE(a.sendToV6(huge, bAddr, false));
    // The refused send must also leave an errno in lastError.
    EXPECT_NE(a.lastError, 0);
    a.getToV6(to);
    EXPECT_EQ(to.get_port(), 9);

    // The default destination form uses the stored address.
    a.setToV6(bAddr);
    ASSERT_TRUE(a.sendToV6(BufferCS_const(std::string("y")), false));
    Buffer got;
    IPAddress from;
    ASSERT_EQ(b.wait(LONG), Socket::WaitReady);
    ASSERT_TRUE(b.receiveFromV6(got, from));
    // The first receive takes the "x" sent earlier to bAddr, so the second one must be "y".
    ASSERT_EQ(b.wait(LONG), Socket::WaitReady);
    ASSERT_TRUE(b.receiveFromV6(got, from));
    EXPECT_EQ(std::string(got.begin(), got.end()), "y");
}

// With the last argument true, sendToV6 on a non-blocking socket must leave it non-blocking after
// each of 50 sends of 1000 bytes.
TEST_F(UdpPair, RetryOnANonBlockingSocketRestoresTheMode) {
    ASSERT_TRUE(a.setBlocking(false));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(a.sendToV6(BufferCS_const(std::string(1000, 'z')), bAddr, true));
        ASSERT_FALSE(a.getBlocking());
    }
}

TEST(SocketTest, OpenTwiceClosesTheFirstDescriptor) {
    Socket s;
    ASSERT_TRUE(s.open(Socket::UDPV6ONLY));
    const int before = openDescriptors();
    // Reopening closes the earlier descriptor, so the count is unchanged. close returns 0 even
    // when the socket is already closed, and an unknown type value fails to open.
    ASSERT_TRUE(s.open(Socket::UDPV6ONLY));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(s.getType(), Socket::UDPV6ONLY);
    EXPECT_EQ(s.close(), 0);
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(openDescriptors(), before - 1);
    EXPECT_FALSE(s.open(static_cast<Socket::Type>(9)));
}

TEST(SocketTest, MoveHandsTheDescriptorOver) {
    Socket a;
    ASSERT_TRUE(a.open(Socket::UDPV6ONLY));
    const int fd = a.getDescriptor();
    // Moving transfers the descriptor: the source reports not open, and the same number stays
    // valid after both moves.
    Socket b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.getDescriptor(), fd);
    Socket c;
    c = std::move(b);
    EXPECT_EQ(c.getDescriptor(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

// A listener with one connected client and the server side of the connection.
class TcpPair : public ::testing::Test {
protected:
    // The accept must time out before any client exists and then succeed once the client connects.
    // That second accept supplies the server side and the peer address.
    void SetUp() override {
        ASSERT_TRUE(listener.open(Socket::TCPV46));
        local = addr("::1");
        ASSERT_TRUE(listener.bindV6(local, 4));
        EXPECT_EQ(listener.acceptV6(server, peer, SHORT), Socket::WaitTimeout);
        ASSERT_TRUE(client.open(Socket::TCPV46));
        ASSERT_TRUE(client.connectV6(local));
        ASSERT_EQ(listener.acceptV6(server, peer, LONG), Socket::WaitReady);
        EXPECT_TRUE(peer.is_loopback());
    }

    Socket listener;
    Socket client;
    Socket server;
    IPAddress local;
    IPAddress peer;
};

TEST_F(TcpPair, NonBlockingReceiveTellsEmptyFromClosed) {
    ASSERT_TRUE(server.setBlocking(false));
    Buffer buf{7};
    // On a non-blocking TCP socket, no data gives true with an empty buffer. The client's close
    // gives false with an empty buffer and a length of 0, which is how the two cases are told
    // apart.
    EXPECT_TRUE(server.receive(buf));
    EXPECT_TRUE(buf.empty());

    ASSERT_TRUE(client.send(BufferCS_const(std::string("abc"))));
    ASSERT_EQ(server.wait(LONG), Socket::WaitReady);
    EXPECT_TRUE(server.receive(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");

    client.close();
    ASSERT_EQ(server.wait(LONG), Socket::WaitReady);
    EXPECT_FALSE(server.receive(buf));
    EXPECT_TRUE(buf.empty());
    uint8_t room[8];
    unsigned long length = 5;
    EXPECT_FALSE(server.receive(BufferCS(room, sizeof(room)), length));
    EXPECT_EQ(length, 0U);
}

TEST_F(TcpPair, ReceiveOffKeepsTheLeadingBytes) {
    ASSERT_TRUE(server.setBlocking(false));
    Buffer buf(10, 0xEE);
    // receiveOff keeps the first 10 bytes and appends after them. With nothing to read the size
    // stays 10, and five received bytes make it 15.
    EXPECT_TRUE(server.receiveOff(buf, 10));
    EXPECT_EQ(buf.size(), 10U);

    ASSERT_TRUE(client.send(BufferCS_const(std::string("12345"))));
    ASSERT_EQ(server.wait(LONG), Socket::WaitReady);
    EXPECT_TRUE(server.receiveOff(buf, 10));
    ASSERT_EQ(buf.size(), 15U);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(std::string(buf.begin() + 10, buf.end()), "12345");

    ASSERT_TRUE(client.send(BufferCS_const(std::string("67"))));
    ASSERT_EQ(server.wait(LONG), Socket::WaitReady);
    uint8_t room[8] = {};
    unsigned long length = 0;
    // The raw-memory form writes at offset 6 of room and reports the count read, 2, in length.
    EXPECT_TRUE(server.receiveOff(BufferCS(room, sizeof(room)), 6, length));
    EXPECT_EQ(length, 2U);
    EXPECT_EQ(room[6], '6');
    EXPECT_EQ(room[7], '7');
}

TEST_F(TcpPair, SendNoBlockReportsTheEnd) {
    const std::string text = "0123456789";
    unsigned long end = 0;
    // Sending starts at offset 4, and end reports 10, the position after the last byte sent, so
    // only "456789" arrives.
    ASSERT_TRUE(client.sendNoBlock(BufferCS_const(text), 4, end));
    EXPECT_EQ(end, 10U);
    Buffer buf;
    ASSERT_EQ(server.wait(LONG), Socket::WaitReady);
    ASSERT_TRUE(server.receive(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "456789");

    Socket closed;
    // On a socket that was never opened the call fails, sets end to 0 and records an error.
    EXPECT_FALSE(closed.sendNoBlock(BufferCS_const(text), 0, end));
    EXPECT_EQ(end, 0U);
    EXPECT_NE(closed.lastError, 0);
}

TEST(SocketTest, ConnectFailureKeepsErrno) {
    Socket s;
    ASSERT_TRUE(s.open(Socket::TCPV6));
    // A port nobody listens on: connection refused.
    Socket probe;
    ASSERT_TRUE(probe.open(Socket::TCPV6));
    IPAddress unused = addr("::1");
    ASSERT_TRUE(probe.bindV6(unused, 0)); // a listening port...
    probe.close();                        // ...that is closed again
    // Binding to port 0 and closing again gives a loopback port with nothing bound to it, so the
    // connect is refused and its errno is kept.
    EXPECT_FALSE(s.connectV6(unused));
    EXPECT_EQ(s.lastError, ECONNREFUSED);
}

TEST(SocketWaiterTest, WaitsOnManySockets) {
    Socket::Waiter waiter;
    EXPECT_TRUE(waiter.empty());
    EXPECT_EQ(waiter.wait(SHORT), Socket::WaitTimeout);

    Socket a;
    Socket b;
    Socket c;
    IPAddress aAddr = addr("::1");
    IPAddress bAddr = addr("::1");
    ASSERT_TRUE(a.open(Socket::UDPV6ONLY) && a.bindV6(aAddr, 0));
    ASSERT_TRUE(b.open(Socket::UDPV6ONLY) && b.bindV6(bAddr, 0));
    ASSERT_TRUE(c.open(Socket::UDPV6ONLY));
    waiter.set(a);
    waiter.set(b);
    // Registering b twice and registering a never-opened socket are both accepted, and the waiter
    // still times out while nothing is queued.
    waiter.set(b);
    Socket closed;
    waiter.set(closed);
    EXPECT_FALSE(waiter.empty());
    EXPECT_EQ(waiter.wait(SHORT), Socket::WaitTimeout);
    EXPECT_FALSE(waiter.check(a));

    // c is unbound. Its datagram to b must make only b readable, and check is false for a socket
    // that was never registered.
    ASSERT_TRUE(c.sendToV6(BufferCS_const(std::string("x")), bAddr, false));
    ASSERT_EQ(waiter.wait(LONG), Socket::WaitReady);
    EXPECT_FALSE(waiter.check(a));
    EXPECT_TRUE(waiter.check(b));
    EXPECT_FALSE(waiter.check(c)); // not registered

    // After clear(b), the datagram still queued on b no longer wakes the waiter.
    waiter.clear(b);
    EXPECT_EQ(waiter.wait(SHORT), Socket::WaitTimeout);
    waiter.clear();
    EXPECT_TRUE(waiter.empty());
}

TEST(SocketWaiterTest, ShutdownWakesAThreadWaitingOnADatagramSocket) {
    // Closing a descriptor would not wake the waiter; shutting the socket down does, while
    // the descriptor stays valid for the waiting thread.
    Socket s;
    IPAddress local = addr("::1");
    ASSERT_TRUE(s.open(Socket::UDPV6ONLY) && s.setBlocking(false) && s.bindV6(local, 0));
    std::atomic<int> result{-1};
    std::atomic<bool> emptyReceive{false};
    std::thread waiting([&] {
        Socket::Waiter waiter;
        waiter.set(s);
        // The 60-second bound only guards against a hang; the shutdown is what is expected to end
        // the wait.
        result = waiter.wait(Clock(60 * Clock::SECOND));
        Buffer buf;
        IPAddress from;
        // After the wake-up the receive must succeed with an empty buffer, the non-blocking
        // "nothing yet" result.
        emptyReceive = waiter.check(s) && s.receiveFromV6(buf, from) && buf.empty();
    });
    ::usleep(50000); // lets the thread reach its wait most of the time; either order is fine
    static_cast<void>(s.shutdown()); // ENOTCONN for an unconnected datagram socket
    waiting.join();
    EXPECT_EQ(result.load(), Socket::WaitReady);
    EXPECT_TRUE(emptyReceive.load());
}

TEST(SocketTest, FailedGroupJoinKeepsErrno) {
    Socket s;
    ASSERT_TRUE(s.open(Socket::UDPV6ONLY));
    // No interface has this number.
    EXPECT_FALSE(s.memberV6(addr("ff02::1", 0, 0xFFFFFF)));
    EXPECT_NE(s.lastError, 0);
}

TEST(SocketTest, ReceiveQueueHoldsABurstBeyondTheUsualLimit) {
    // Tests run as root, so the queue may grow past net.core.rmem_max: a burst far larger than
    // the default queue waits whole for a reader that was held up.
    Socket rx;
    Socket tx;
    IPAddress at = addr("::1");
    IPAddress from = addr("::1");
    ASSERT_TRUE(rx.open(Socket::UDPV6ONLY) && rx.bindV6(at, 0));
    ASSERT_TRUE(tx.open(Socket::UDPV6ONLY) && tx.bindV6(from, 0));
    // 4 << 20 asks for a 4 MiB queue, above the roughly 2.1 MB (1500 times 1400 bytes) of the
    // burst.
    ASSERT_TRUE(rx.setReceiveQueue(4 << 20));
    std::vector<uint8_t> datagram(1400, 0x5A);
    const int count = 1500; // about 2 MiB of payload, several times the default queue
    for (int i = 0; i < count; ++i) {
        // The first byte carries the sequence number modulo 256, checked in order below to catch
        // loss or reordering.
        datagram[0] = static_cast<uint8_t>(i);
        ASSERT_TRUE(tx.sendToV6(BufferCS_const(datagram.data(), datagram.size()), at, false));
    }
    ASSERT_TRUE(rx.setBlocking(false));
    int received = 0;
    Buffer got;
    IPAddress source;
    // The loop ends at the first empty receive, which on this non-blocking socket means the queue
    // is drained.
    while (rx.receiveFromV6(got, source) && !got.empty()) {
        EXPECT_EQ(got[0], static_cast<uint8_t>(received));
        ++received;
    }
    EXPECT_EQ(received, count);
}

TEST(SocketTest, GroupJoinedTwiceOnOneInterfaceIsMembership) {
    // A second link-local address of an interface joins the same (group, interface) again;
    // the responder counts both addresses as its own only when that join succeeds.
    Socket s;
    ASSERT_TRUE(s.open(Socket::UDPV6ONLY));
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0U);
    ASSERT_TRUE(s.memberV6(addr("ff02::1", 0, lo)));
    // lastError is zeroed first, so any error recorded by the repeated join would show.
    s.lastError = 0;
    EXPECT_TRUE(s.memberV6(addr("ff02::1", 0, lo)));
    EXPECT_EQ(s.lastError, 0);
}

TEST(SocketWaiterTest, DescriptorSetsSkipNumbersBeyondTheirSize) {
    Socket a;
    IPAddress aAddr = addr("::1");
    ASSERT_TRUE(a.open(Socket::UDPV6ONLY) && a.bindV6(aAddr, 0));
    Socket::Waiter::fbsType* read = Socket::Waiter::fbsNew();
    Socket::Waiter::fbsType* write = Socket::Waiter::fbsNew();
    const auto fd = static_cast<unsigned long>(a.getDescriptor());
    // The expected results show fbsSetup returning the highest descriptor it placed, starting from
    // its last argument. 5000 and 70000 lie beyond the set and are skipped, so fd comes back, and
    // an empty list returns the start value 3.
    EXPECT_EQ(Socket::Waiter::fbsSetup(read, {fd, 5000, 70000}, 0), fd);
    EXPECT_EQ(Socket::Waiter::fbsSetup(write, {}, 3), 3U);
    // fbsSelect is given fd as the highest descriptor, and it times out until c's datagram
    // arrives.
    EXPECT_EQ(Socket::Waiter::fbsSelect(read, write, fd, SHORT), Socket::WaitTimeout);

    Socket c;
    ASSERT_TRUE(c.open(Socket::UDPV6ONLY));
    ASSERT_TRUE(c.sendToV6(BufferCS_const(std::string("x")), aAddr, false));
    Socket::Waiter::fbsSetup(read, {fd}, 0);
    EXPECT_EQ(Socket::Waiter::fbsSelect(read, write, fd, LONG), Socket::WaitReady);
    EXPECT_TRUE(Socket::Waiter::fbsCheck(read, a));
    Socket::Waiter::fbsDelere(read);
    Socket::Waiter::fbsDelere(write);
}

TEST(SocketTest, HighDescriptorNumbersWaitSafely) {
    // Descriptors from 1024 up do not fit a select() set; waiting on them must still work and
    // must never write past a set.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is raised to 1100 where the hard limit allows, so that a descriptor above
    // 1023 can exist. Otherwise the test is skipped.
    if (limit.rlim_cur < 1100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1100);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100) {
        GTEST_SKIP() << "descriptor limit below 1100";
    }
    // Fill the low numbers so the next socket gets one above 1023.
    std::vector<int> fillers;
    const int devnull = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    // Duplicates of /dev/null take the free numbers below 1024, so the socket opened next gets a
    // number of at least 1024.
    for (int fd = ::dup(devnull); fd >= 0 && fd < 1024; fd = ::dup(devnull)) {
        fillers.push_back(fd);
    }
    Socket high;
    IPAddress highAddr = addr("::1");
    const bool opened = high.open(Socket::UDPV6ONLY) && high.bindV6(highAddr, 0);
    // The fillers are closed before any assertion can end the test, which also frees low numbers
    // for c.
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(devnull);
    ASSERT_TRUE(opened);
    ASSERT_GE(high.getDescriptor(), 1024);

    Socket c;
    ASSERT_TRUE(c.open(Socket::UDPV6ONLY));
    Socket::Waiter waiter;
    waiter.set(high);
    // Both the Waiter and Socket::wait must time out, and then report the datagram on this high
    // descriptor.
    EXPECT_EQ(waiter.wait(SHORT), Socket::WaitTimeout);
    EXPECT_EQ(high.wait(SHORT), Socket::WaitTimeout);
    ASSERT_TRUE(c.sendToV6(BufferCS_const(std::string("x")), highAddr, false));
    EXPECT_EQ(waiter.wait(LONG), Socket::WaitReady);
    EXPECT_TRUE(waiter.check(high));
    EXPECT_EQ(high.wait(LONG), Socket::WaitReady);

    Socket::Waiter::fbsType* set = Socket::Waiter::fbsNew();
    // fbsSetup leaves the high descriptor out, returning the start value 0, and fbsCheck reports
    // it absent.
    EXPECT_EQ(Socket::Waiter::fbsSetup(set, {static_cast<unsigned long>(high.getDescriptor())}, 0),
              0U);
    EXPECT_FALSE(Socket::Waiter::fbsCheck(set, high));
    Socket::Waiter::fbsDelere(set);
}

TEST(SocketTest, InterfaceEnumerationListsLoopback) {
    std::map<IPAddress, Socket::Interfase> v6;
    ASSERT_TRUE(Socket::getMyAddresV6(v6));
    bool loopback = false;
    // Each loopback entry must name the interface lo, carry a nonzero interface number and have
    // port 0.
    for (const auto& [key, iface] : v6) {
        if (key.is_loopback()) {
            loopback = true;
            EXPECT_EQ(iface.name, "lo");
            EXPECT_NE(key.ifn, 0U);
            EXPECT_EQ(key.get_port(), 0);
        }
    }
    EXPECT_TRUE(loopback);

    std::map<IPAddress, Socket::Interfase> v4;
    ASSERT_TRUE(Socket::getMyAddresV4(v4));
    // Every IPv4 entry must be in the mapped form that is_V4 recognises.
    for (const auto& entry : v4) {
        EXPECT_TRUE(entry.first.is_V4());
    }
}

// Link-local behaviour needs links of their own: a veth pair in a fresh namespace.
TEST(SocketLinkLocalTest, BoundScopeOverridesDestinationInterface) {
    // The namespace, veth pair and interface numbers come from the helper. The checks run through
    // ns.run, whose success is asserted.
    testhelpers::NetNamespace ns("sock");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.addVethPair("vta", "vtb", "fe80::a", "fe80::b"));
    const unsigned ifa = ns.ifindex("vta");
    const unsigned ifb = ns.ifindex("vtb");
    ASSERT_NE(ifa, 0U);
    ASSERT_TRUE(ns.run([&] {
        Socket sender;
        Socket receiver;
        IPAddress sAddr = addr("fe80::a", 0, ifa);
        IPAddress rAddr = addr("fe80::b", 0, ifb);
        ASSERT_TRUE(sender.open(Socket::UDPV6ONLY));
        ASSERT_TRUE(receiver.open(Socket::UDPV6ONLY));
        ASSERT_TRUE(sender.bindV6(sAddr, 0));
        ASSERT_TRUE(receiver.bindV6(rAddr, 0));
        // Binding to a link-local address with an interface records that interface in
        // interfaceIndex.
        EXPECT_EQ(sender.interfaceIndex, ifa);

        // The destination names no interface (or another one): the bound scope is used.
        for (uint32_t destIf : {0U, 999U}) {
            SCOPED_TRACE(destIf);
            IPAddress to = rAddr;
            to.ifn = destIf;
            ASSERT_TRUE(sender.sendToV6(BufferCS_const(std::string("ll")), to, false))
                << sender.lastError;
            ASSERT_EQ(receiver.wait(LONG), Socket::WaitReady);
            Buffer got;
            IPAddress from;
            ASSERT_TRUE(receiver.receiveFromV6(got, from));
            EXPECT_EQ(std::string(got.begin(), got.end()), "ll");
            std::string s;
            from.get_V6_str(s);
            EXPECT_EQ(s, "fe80::a");
            // The sender arrives as fe80::a and carries a nonzero interface number.
            EXPECT_NE(from.ifn, 0U);
        }
        IPAddress stored;
        sender.setToV6(rAddr);
        sender.getToV6(stored);
        EXPECT_EQ(stored.ifn, 0U); // hidden while the bound scope rules

        // Bound to :: there is no scope of its own: the destination's interface is kept.
        Socket plain;
        ASSERT_TRUE(plain.open(Socket::UDPV6ONLY));
        IPAddress any = addr("::");
        ASSERT_TRUE(plain.bindV6(any, 0));
        EXPECT_EQ(plain.interfaceIndex, 0U);
        plain.setToV6(rAddr);
        plain.getToV6(stored);
        EXPECT_EQ(stored.ifn, ifb);

        // ::1 without an interface takes the loopback interface's number as its scope.
        Socket lo;
        ASSERT_TRUE(lo.open(Socket::UDPV6ONLY));
        IPAddress loAddr = addr("::1");
        ASSERT_TRUE(lo.bindV6(loAddr, 0));
        EXPECT_EQ(lo.interfaceIndex, 1U);

        // Only link-local addresses (and ::1 on request) are local.
        std::map<IPAddress, Socket::Interfase> local;
        ASSERT_TRUE(Socket::getMyLocalAddresV6(local, false));
        // With ::1 left out, only the two veth link-local addresses remain, and each begins with
        // byte 0xFE.
        EXPECT_EQ(local.size(), 2U);
        for (const auto& entry : local) {
            EXPECT_EQ(entry.first.addr[0], 0xFE);
        }
        ASSERT_TRUE(Socket::getMyLocalAddresV6(local, true));
        // Asking for ::1 adds it with interface 1 and port 0.
        EXPECT_EQ(local.count(addr("::1", 0, 1)), 1U);
    }));
}

TEST(SocketLinkLocalTest, OnlyLoopbackAndGlobalLeavesNoLocalAddress) {
    testhelpers::NetNamespace ns("glob");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.addVethPair("vtg", "vth", "2001:db8::5", "2001:db8::6"));
    ASSERT_TRUE(ns.run([&] {
        std::map<IPAddress, Socket::Interfase> local;
        ASSERT_TRUE(Socket::getMyLocalAddresV6(local, false));
        // Global addresses are not local, and ::1 is left out when not asked for, so the map stays
        // empty.
        EXPECT_TRUE(local.empty());
        std::map<IPAddress, Socket::Interfase> all;
        ASSERT_TRUE(Socket::getMyAddresV6(all));
        EXPECT_EQ(all.size(), 3U); // ::1 and the two global addresses
    }));
}

} // namespace
