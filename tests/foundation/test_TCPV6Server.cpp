/*
 * Tests a loopback IPv6 TCP server that registers its listener and its connections with a shared
 * Socket::Waiter, asks a verdict callback whether to keep each accepted connection and a receive
 * callback whether to keep each readable one, and holds the kept ones in an ordered client list.
 * Each fixture binds a fresh server before its test. connect() and receiveAll() each run one wait
 * followed by one accept or receive step, so a peer must have connected or sent before the server
 * can see it. The cases cover refusal, peer close, detaching a connection, closing, queued output
 * to a slow reader and a requested close.
 */
#include "foundation/TCPV6Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using NUVEL::Buffer;
using NUVEL::BufferCS_const;
using NUVEL::Clock;
using NUVEL::IPAddress;
using NUVEL::Socket;
using NUVEL::TCPV6Client;
using NUVEL::TCPV6Server;

// Bound on every wait that is expected to become ready, so a stuck step fails the test instead of
// blocking it.
const Clock LONG = Clock::fromMilli(2000);

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.open(true));
        ASSERT_TRUE(local.set_V6_str("::1"));
        ASSERT_TRUE(server.bind(local));
        // The address is given without a port, so this check requires bind to write the chosen
        // port back into local, which connect() then dials.
        ASSERT_NE(local.get_port(), 0);
    }

    // Connects a new client and lets the server accept it with `verdict`.
    TCPV6Client& connect(bool verdict) {
        // The clients are held through unique_ptr so that the references handed out stay valid
        // when the vector grows.
        peers.emplace_back(std::make_unique<TCPV6Client>());
        TCPV6Client& c = *peers.back();
        c.receiveSize = 16384;
        EXPECT_TRUE(c.open(Socket::TCPV46));
        EXPECT_TRUE(c.connectV6(local));
        // A readable listener is the waiter's sign that a connection is pending, and accept runs
        // only after it.
        EXPECT_EQ(waiter.wait(LONG), Socket::WaitReady);
        EXPECT_TRUE(server.accept([&](TCPV6Server::Client& cl) {
            EXPECT_EQ(cl.server, &server);
            EXPECT_TRUE(cl.peer.is_loopback());
            // Returning false refuses the connection: the server closes it and does not list it,
            // as RefusedClientIsClosed checks.
            return verdict;
        }));
        return c;
    }

    // The texts that each client's receive handler saw, in client order.
    std::vector<std::string> receiveAll(const std::vector<std::string>& refuse) {
        std::vector<std::string> seen;
        EXPECT_EQ(waiter.wait(LONG), Socket::WaitReady);
        server.receive([&](TCPV6Server::Client& cl) {
            Buffer buf;
            // A failed receive means the peer has gone, and returning false has the server drop
            // that client without recording any text.
            if (!cl.socket->receive(buf)) {
                return false;
            }
            const std::string text(buf.begin(), buf.end());
            seen.push_back(text);
            // A client is kept unless its text is listed in refuse; with {"two"}, the client that
            // sent "two" is dropped.
            return std::find(refuse.begin(), refuse.end(), text) == refuse.end();
        });
        return seen;
    }

    Socket::Waiter waiter;
    TCPV6Server server{waiter};
    IPAddress local;
    std::vector<std::unique_ptr<TCPV6Client>> peers;
};

TEST_F(ServerTest, BindRegistersTheListener) {
    EXPECT_FALSE(waiter.empty());
    EXPECT_TRUE(server.getClients().empty());
    // Nothing readable: accept has nothing to do and succeeds.
    EXPECT_EQ(waiter.wait(Clock::fromMilli(10)), Socket::WaitTimeout);
    bool called = false;
    EXPECT_TRUE(server.accept([&](TCPV6Server::Client&) { return called = true; }));
    EXPECT_FALSE(called);
}

TEST_F(ServerTest, RefusedClientIsClosed) {
    TCPV6Client& c = connect(false);
    EXPECT_TRUE(server.getClients().empty());
    ASSERT_EQ(c.wait(LONG), Socket::WaitReady);
    Buffer buf;
    EXPECT_FALSE(c.receive(buf)); // the server closed it
}

TEST_F(ServerTest, HandlerRefusingTheMiddleClientKeepsTheOthersInOrder) {
    TCPV6Client& first = connect(true);
    TCPV6Client& second = connect(true);
    TCPV6Client& third = connect(true);
    ASSERT_EQ(server.getClients().size(), 3U);
    const TCPV6Server::Client* keepFirst = server.getClients().front();
    const TCPV6Server::Client* keepThird = server.getClients().back();

    ASSERT_TRUE(first.send(BufferCS_const(std::string("one"))));
    ASSERT_TRUE(second.send(BufferCS_const(std::string("two"))));
    ASSERT_TRUE(third.send(BufferCS_const(std::string("three"))));
    std::vector<std::string> seen;
    // One wait may report only some of the three clients as readable, so receive steps repeat
    // until all three texts have arrived.
    while (seen.size() < 3) {
        const std::vector<std::string> more = receiveAll({"two"});
        seen.insert(seen.end(), more.begin(), more.end());
    }
    // Sorting removes any dependence on readiness order; the expected order is plain string order,
    // "one" < "three" < "two".
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "three", "two"}));
    ASSERT_EQ(server.getClients().size(), 2U);
    // Pointer equality shows that the surviving records stayed in place when the middle record was
    // removed.
    EXPECT_EQ(server.getClients().front(), keepFirst);
    EXPECT_EQ(server.getClients().back(), keepThird);

    // The refused connection is closed; the others still talk.
    Buffer buf;
    ASSERT_EQ(second.wait(LONG), Socket::WaitReady);
    EXPECT_FALSE(second.receive(buf));
    server.send(BufferCS_const(std::string("all")));
    for (TCPV6Client* c : {&first, &third}) {
        ASSERT_EQ(c->wait(LONG), Socket::WaitReady);
        ASSERT_TRUE(c->receive(buf));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "all");
    }
}

TEST_F(ServerTest, PeerClosingEndsOnlyItsConnection) {
    TCPV6Client& a = connect(true);
    connect(true);
    a.close();
    const std::vector<std::string> seen = receiveAll({});
    EXPECT_TRUE(seen.empty()); // the closed one failed its receive, nothing was read
    EXPECT_EQ(server.getClients().size(), 1U);
}

TEST_F(ServerTest, DetachHandsTheConnectionOver) {
    TCPV6Client& c = connect(true);
    TCPV6Server::Client* record = server.getClients().front();
    std::unique_ptr<TCPV6Client> mine = server.detach(*record);
    ASSERT_NE(mine, nullptr);
    // After detach the record has no socket and a second detach yields null, yet the record itself
    // stays listed, as the size check shows.
    EXPECT_EQ(record->socket, nullptr);
    EXPECT_EQ(record->detach(), nullptr);
    EXPECT_EQ(server.getClients().size(), 1U);

    // The server no longer reads it, but the connection works for its new owner.
    ASSERT_TRUE(c.send(BufferCS_const(std::string("direct"))));
    ASSERT_EQ(mine->wait(LONG), Socket::WaitReady);
    Buffer buf;
    ASSERT_TRUE(mine->receive(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "direct");
    // Closing the server leaves the detached connection working for its new owner.
    server.close();
    ASSERT_TRUE(mine->send(BufferCS_const(std::string("still"))));
    ASSERT_TRUE(c.receive(buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "still");
}

TEST_F(ServerTest, CloseEmptiesTheListAndUnregisters) {
    connect(true);
    connect(true);
    server.close();
    EXPECT_TRUE(server.getClients().empty());
    EXPECT_TRUE(waiter.empty());
    EXPECT_FALSE(server.getListener().is_open());
    // A second close on an already closed server only has to return.
    server.close();
}

} // namespace

namespace {

// Bytes 0, 1, ... 250, 0, 1, ... from `start` on: order and loss show in any slice.
std::vector<uint8_t> counting(size_t n, size_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Each chunk starts where the sequence left off; for example, start 4096 gives a first
        // byte of 4096 % 251 = 80.
        v[i] = static_cast<uint8_t>((start + i) % 251);
    }
    return v;
}

TEST_F(ServerTest, SendsToAPeerThatDoesNotReadWaitInOrderAndLeaveWhenItReads) {
    TCPV6Client& peer = connect(true);
    // A small receive queue on the non-reading peer makes the kernel buffers fill sooner.
    ASSERT_TRUE(peer.setReceiveQueue(4096));
    TCPV6Server::Client& record = *server.getClients().front();
    constexpr uint64_t LIMIT = 1 << 20;
    constexpr size_t CHUNK = 4096;
    // The peer reads nothing: the kernel's queues fill, then the output queue, never a wait.
    size_t sent = 0;
    // Sends until some bytes stay queued in the client's output queue; the 64 MiB cap ends the
    // loop if that never happens.
    while (record.socket->waiting() == 0 && sent < (64u << 20)) {
        const std::vector<uint8_t> chunk = counting(CHUNK, sent);
        ASSERT_NE(record.send(BufferCS_const(chunk.data(), chunk.size()), LIMIT),
                  TCPV6Client::Queued::FAILED);
        sent += CHUNK;
    }
    ASSERT_GT(record.socket->waiting(), 0u) << "the kernel took " << sent << " bytes";
    // Once bytes are waiting, every later send is queued behind them to keep the order, so each
    // one reports WAITING.
    for (int i = 0; i < 16; ++i) {
        const std::vector<uint8_t> chunk = counting(CHUNK, sent);
        EXPECT_EQ(record.send(BufferCS_const(chunk.data(), chunk.size()), LIMIT),
                  TCPV6Client::Queued::WAITING);
        sent += CHUNK;
    }
    // Past the limit nothing more is queued.
    const std::vector<uint8_t> big = counting(LIMIT, 0);
    // At least 16 × 4096 = 65536 bytes are already queued, and adding 1 MiB more would pass the 1
    // MiB limit, so the whole buffer is refused.
    EXPECT_EQ(record.send(BufferCS_const(big.data(), big.size()), LIMIT),
              TCPV6Client::Queued::FULL);

    // The peer reads (with room again); the server sends the rest as the socket takes it.
    ASSERT_TRUE(peer.setReceiveQueue(4 << 20));
    std::vector<uint8_t> got;
    Buffer buf;
    // Each round waits up to 10 ms for activity, has flush push queued bytes into the socket, then
    // drains whatever the peer can read; the round cap bounds the loop.
    for (int round = 0; got.size() < sent && round < 100000; ++round) {
        ASSERT_NE(waiter.wait(Clock::fromMilli(10)), Socket::WaitError);
        server.flush();
        while (peer.wait(Clock::fromMilli(1)) == Socket::WaitReady && peer.receive(buf) &&
               !buf.empty()) {
            got.insert(got.end(), buf.begin(), buf.end());
        }
    }
    ASSERT_EQ(got.size(), sent) << "the kernel took " << sent - 16 * CHUNK << " bytes";
    // Matching the full counting sequence proves that no bytes were lost or reordered and that the
    // refused buffer added nothing.
    EXPECT_EQ(got, counting(sent, 0));
    EXPECT_EQ(record.socket->waiting(), 0u);
    // Drained: the socket is no longer watched for room, so an idle wait times out.
    EXPECT_EQ(waiter.wait(Clock::fromMilli(50)), Socket::WaitTimeout);
}

TEST_F(ServerTest, RequestedCloseHandsTheClientToTheHandlerOnceAndEndsIt) {
    TCPV6Client& quiet = connect(true);
    TCPV6Client& other = connect(true);
    // Asks for the first client to be closed without any data arriving.
    server.getClients().front()->requestClose();
    // Nothing is readable, yet the receive step ends the client whose close was asked for.
    EXPECT_EQ(waiter.wait(Clock::fromMilli(10)), Socket::WaitTimeout);
    int handed = 0;
    server.receive([&](TCPV6Server::Client&) {
        ++handed;
        return true; // the close stands whatever the handler says
    });
    // The handler was handed the client exactly once, even though the quiet client sent nothing.
    EXPECT_EQ(handed, 1);
    ASSERT_EQ(server.getClients().size(), 1U);
    Buffer buf;
    ASSERT_EQ(quiet.wait(LONG), Socket::WaitReady);
    EXPECT_FALSE(quiet.receive(buf)) << "the server closed it";
    ASSERT_TRUE(other.send(BufferCS_const(std::string("still here"))));
    // The remaining client is still read normally after the other one was closed.
    EXPECT_EQ(receiveAll({}), std::vector<std::string>{"still here"});
}

} // namespace
