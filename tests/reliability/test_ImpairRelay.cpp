// The impairing relay itself: numbered datagrams from one machine to another behind the
// relay arrive all of them, reordered by at most the depth asked for, doubled when asked,
// and untouched on a spared port.

#include "reliability/helpers/Impair.h"
#include "system/helpers/SystemRig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace {

constexpr uint16_t PORT = 5000;
// Sequence numbers 0..COUNT-1 are sent, one per datagram.
constexpr uint32_t COUNT = 2000;

struct ArrivalSt {
    std::vector<uint32_t> order; // sequence numbers as they arrived
    size_t displacedMost = 0;    // how far the latest arrival ran ahead of a late one, at most
    size_t duplicates = 0;
    size_t missing = 0;
};

// Second and later sightings are duplicates and are left out of displacement. For arrivals 0,1,3,2
// the 2 comes after highest 3, so displacedMost is 1.
ArrivalSt analyse(const std::vector<uint32_t>& order) {
    ArrivalSt a;
    a.order = order;
    std::map<uint32_t, unsigned> seen;
    uint32_t highest = 0;
    for (const uint32_t s : order) {
        if (seen[s]++ != 0) {
            ++a.duplicates;
            continue;
        }
        if (s < highest) {
            a.displacedMost = std::max<size_t>(a.displacedMost, highest - s);
        }
        highest = std::max(highest, s);
    }
    // A number never received counts as missing; an empty order gives COUNT missing.
    for (uint32_t s = 0; s < COUNT; ++s) {
        a.missing += seen.count(s) == 0 ? 1 : 0;
    }
    return a;
}

// Sends COUNT numbered datagrams from `from` to fe80::<to>%eth0 through the relay and
// collects what arrives at `receiver`.
ArrivalSt sendThrough(const testhelpers::NetNamespace& from,
                      const testhelpers::NetNamespace& receiver, const std::string& address,
                      uint16_t port) {
    std::vector<uint32_t> order;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    // The listener runs in the receiver's namespace on its own thread while the sender runs on
    // this one.
    std::thread listen([&] {
        receiver.run([&] {
            const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 at{};
            at.sin6_family = AF_INET6;
            at.sin6_port = htons(port);
            // A 100 ms receive timeout lets the loop notice `stop`.
            const timeval wait{0, 100000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // A 4 MiB receive buffer leaves room for all 2000 datagrams.
            const int size = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                // Set even when bind fails, so the sender never waits forever.
                ready = true;
                return;
            }
            ready = true;
            uint32_t s = 0;
            while (!stop.load()) {
                if (::recv(fd, &s, sizeof s, 0) == sizeof s) {
                    order.push_back(s);
                }
            }
            ::close(fd);
        });
    });
    while (!ready.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    from.run([&] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        // A link-local destination needs eth0's scope id.
        to.sin6_scope_id = from.ifindex("eth0");
        ::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
        for (uint32_t s = 0; s < COUNT; ++s) {
            ::sendto(fd, &s, sizeof s, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // 200 µs apart, the 2000 datagrams take about 0.4 s.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the held ones come out
    stop = true;
    // `order` is read only after join, so the listener is its only writer until then.
    listen.join();
    return analyse(order);
}

class ImpairRelay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lan.ok());
        sender = lan.addMachine("snd");
        ASSERT_NE(sender, nullptr);
        // The receiver sits behind the relay machine, so traffic from the sender crosses the
        // relay.
        const systemtest::Lan::RelayedSt r = lan.addRelayedMachine("rcv");
        ASSERT_NE(r.machine, nullptr);
        relayMachine = r.relay;
        receiver = r.machine;
    }

    systemtest::Lan lan;
    const testhelpers::NetNamespace* sender = nullptr;
    const testhelpers::NetNamespace* relayMachine = nullptr;
    const testhelpers::NetNamespace* receiver = nullptr;
    reliability::Relay relay;
};

} // namespace

TEST_F(ImpairRelay, ReordersWithinDepthAndLosesNothing) {
    // Reorder depth 3 on 100 permille: about 200 of the 2000 are expected held back, so the test
    // asks for over COUNT/20 = 100.
    ASSERT_TRUE(
        relay.start(*relayMachine, {19642}, {"--reorder", "3", "--reorder-permille", "100"}));
    const ArrivalSt a = sendThrough(*sender, *receiver, "fe80::3", PORT);
    const reliability::RelayCountsSt c = relay.stop();
    EXPECT_EQ(a.missing, 0u);
    EXPECT_EQ(a.duplicates, 0u);
    EXPECT_GT(a.displacedMost, 0u) << "nothing was reordered";
    EXPECT_LE(a.displacedMost, 3u);
    // Every datagram of the test passed through the relay's impaired class.
    EXPECT_EQ(c.impaired, COUNT);
    EXPECT_GT(c.reordered, COUNT / 20);
}

TEST_F(ImpairRelay, DuplicatesAndSparesPorts) {
    // PORT+1 is spared, so the second send must arrive complete, single and in order.
    ASSERT_TRUE(relay.start(*relayMachine, {PORT + 1}, {"--duplicate-permille", "100"}));
    const ArrivalSt doubled = sendThrough(*sender, *receiver, "fe80::3", PORT);
    const ArrivalSt spared = sendThrough(*sender, *receiver, "fe80::3", PORT + 1);
    const reliability::RelayCountsSt c = relay.stop();
    EXPECT_EQ(doubled.missing, 0u);
    EXPECT_GT(doubled.duplicates, COUNT / 20);
    // Each duplicate the relay reports shows up once more at the receiver.
    EXPECT_EQ(doubled.duplicates, c.duplicated);
    EXPECT_EQ(spared.missing, 0u);
    EXPECT_EQ(spared.duplicates, 0u);
    EXPECT_EQ(spared.displacedMost, 0u);
}

TEST_F(ImpairRelay, DelaySpikesKeepOrder) {
    // Spikes delay datagrams without reordering them, so displacedMost stays 0.
    ASSERT_TRUE(
        relay.start(*relayMachine, {19642}, {"--spike-every-ms", "50", "--spike-ms", "20-50"}));
    const ArrivalSt a = sendThrough(*sender, *receiver, "fe80::3", PORT);
    const reliability::RelayCountsSt c = relay.stop();
    EXPECT_EQ(a.missing, 0u);
    EXPECT_EQ(a.displacedMost, 0u);
    EXPECT_GT(c.spikes, 0u);
}
