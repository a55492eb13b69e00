// A two-port relay for impaired-link tests: it joins two links of its namespace like a
// switch (every Ethernet frame that arrives on one is sent out on the other, so discovery
// multicasts and the stream's feedback pass unchanged) and impairs the UDP datagrams that go
// from the first link to the second, except those to the ports it is told to spare (the
// discovery port and the receiver's control port). Impairments: reordering (a datagram is
// held back behind the next 1 to `depth` ones, one datagram at a time), duplicates (a datagram is
// sent twice) and delay spikes (every datagram is held until a spike of 20 to 50 ms has passed).
//
//   vt_impair_relay --from IF --to IF [--spare PORT]... [--reorder DEPTH] [--reorder-permille N]
//                   [--duplicate-permille N] [--spike-every-ms N] [--spike-ms MIN-MAX] [--seed N]
//
// On SIGTERM or SIGINT it prints one line and ends with 0:
//   relay: forwarded=A impaired=B reordered=C duplicated=D spikes=E back=F
// impaired counts the datagrams of the impaired class as they arrived (before duplication).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;

constexpr size_t ETH_HEADER = 14;
constexpr size_t IPV6_HEADER = 40;
constexpr size_t UDP_HEADER = 8;
constexpr uint8_t NEXT_UDP = 17;
constexpr uint8_t NEXT_TCP = 6;
constexpr uint8_t NEXT_ICMPV6 = 58;
constexpr size_t MAX_FRAME = 65536;

std::atomic<bool> running{true};

void onSignal(int /*signal*/) {
    running.store(false);
}

struct OptionsSt {
    std::string from;
    std::string to;
    std::set<uint16_t> spare;
    unsigned reorderDepth = 0;
    unsigned reorderPermille = 50;
    unsigned duplicatePermille = 0;
    unsigned spikeEveryMs = 0;
    unsigned spikeMinMs = 20;
    unsigned spikeMaxMs = 50;
    unsigned seed = 1;
};

struct CountsSt {
    uint64_t forwarded = 0; // frames sent on, either way, duplicates included
    uint64_t impaired = 0;  // datagrams of the impaired class that arrived
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t spikes = 0;
    uint64_t back = 0; // frames from the second link to the first
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "vt_impair_relay: %s\n", why);
    std::exit(2);
}

unsigned number(const char* text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 1000000) {
        usage("bad number");
    }
    return static_cast<unsigned>(v);
}

OptionsSt parse(int argc, char** argv) {
    OptionsSt o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage(("no value for " + a).c_str());
        }
        const char* v = argv[++i];
        if (a == "--from") {
            o.from = v;
        } else if (a == "--to") {
            o.to = v;
        } else if (a == "--spare") {
            o.spare.insert(static_cast<uint16_t>(number(v)));
        } else if (a == "--reorder") {
            o.reorderDepth = number(v);
        } else if (a == "--reorder-permille") {
            o.reorderPermille = number(v);
        } else if (a == "--duplicate-permille") {
            o.duplicatePermille = number(v);
        } else if (a == "--spike-every-ms") {
            o.spikeEveryMs = number(v);
        } else if (a == "--spike-ms") {
            const std::string s = v;
            const size_t dash = s.find('-');
            if (dash == std::string::npos) {
                usage("--spike-ms wants MIN-MAX");
            }
            o.spikeMinMs = number(s.substr(0, dash).c_str());
            o.spikeMaxMs = number(s.substr(dash + 1).c_str());
            if (o.spikeMaxMs < o.spikeMinMs) {
                usage("--spike-ms: MAX below MIN");
            }
        } else if (a == "--seed") {
            o.seed = number(v);
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (o.from.empty() || o.to.empty()) {
        usage("--from and --to are needed");
    }
    return o;
}

// A packet socket on one link, receiving every frame that arrives there.
int openLink(const std::string& name, int& index) {
    index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index == 0) {
        usage(("no link " + name).c_str());
    }
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        usage("cannot open a packet socket (root needed)");
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = index;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        usage(("cannot bind to " + name).c_str());
    }
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = index;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    static_cast<void>(
        ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous));
    const int size = 4 << 20;
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size));
    return fd;
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Frames taken from a link whose sender left the checksum to the hardware carry only the
// pseudo-header part of it; sent out of a packet socket they would be dropped by the
// receiving stack. The relay writes the full checksum of every IPv6 UDP, TCP and ICMPv6
// frame (a correct one is written unchanged).
void completeChecksum(Frame& f) {
    if (f.size() < ETH_HEADER + IPV6_HEADER || be16(&f[12]) != ETH_P_IPV6) {
        return;
    }
    const uint8_t* ip = &f[ETH_HEADER];
    const uint8_t next = ip[6];
    const size_t length = be16(ip + 4);
    const size_t at = ETH_HEADER + IPV6_HEADER;
    if (at + length > f.size()) {
        return;
    }
    size_t field = 0;
    if (next == NEXT_UDP && length >= UDP_HEADER) {
        field = 6;
    } else if (next == NEXT_TCP && length >= 20) {
        field = 16;
    } else if (next == NEXT_ICMPV6 && length >= 4) {
        field = 2;
    } else {
        return;
    }
    f[at + field] = 0;
    f[at + field + 1] = 0;
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2) { // source and destination addresses
        sum += be16(ip + i);
    }
    sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF);
    sum += next;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += be16(&f[at + i]);
    }
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(f[at + length - 1]) << 8;
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    uint16_t check = static_cast<uint16_t>(~sum);
    if (check == 0 && next == NEXT_UDP) {
        check = 0xFFFF;
    }
    f[at + field] = static_cast<uint8_t>(check >> 8);
    f[at + field + 1] = static_cast<uint8_t>(check);
}

// The UDP destination port of an IPv6 frame whose next header is UDP; 0 otherwise.
uint16_t udpPort(const Frame& f) {
    if (f.size() < ETH_HEADER + IPV6_HEADER + UDP_HEADER || be16(&f[12]) != ETH_P_IPV6 ||
        f[ETH_HEADER + 6] != NEXT_UDP) {
        return 0;
    }
    return be16(&f[ETH_HEADER + IPV6_HEADER + 2]);
}

class Relay {
public:
    explicit Relay(const OptionsSt& o) : o_(o), random_(o.seed) {
        from_ = openLink(o.from, fromIndex_);
        to_ = openLink(o.to, toIndex_);
    }
    ~Relay() {
        ::close(from_);
        ::close(to_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void run() {
        scheduleSpike(Clock::now());
        std::vector<uint8_t> room(MAX_FRAME);
        while (running.load()) {
            const Clock::time_point now = Clock::now();
            release(now);
            pollfd fds[2] = {{from_, POLLIN, 0}, {to_, POLLIN, 0}};
            if (::poll(fds, 2, waitMs(now)) < 0) {
                continue; // a signal: the loop condition decides
            }
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                const bool forward = i == 0;
                sockaddr_ll source{};
                socklen_t sourceSize = sizeof source;
                const ssize_t n = ::recvfrom(fds[i].fd, room.data(), room.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&source), &sourceSize);
                if (n <= 0 || source.sll_pkttype == PACKET_OUTGOING) {
                    continue; // our own sends come back on the sending socket
                }
                Frame f(room.begin(), room.begin() + n);
                completeChecksum(f);
                if (forward) {
                    arriveForward(std::move(f), Clock::now());
                } else {
                    ++counts_.back;
                    send(from_, fromIndex_, f);
                }
            }
        }
        // What is still held goes out before the end.
        release(Clock::time_point::max());
        while (!held_.empty()) {
            send(to_, toIndex_, held_.front().frame);
            held_.pop_front();
        }
    }

    const CountsSt& counts() const { return counts_; }

private:
    struct HeldSt {
        Frame frame;
        Clock::time_point due;
        unsigned behind = 0; // reordering: sent once this many later datagrams have gone
    };

    bool impaired(const Frame& f) const {
        const uint16_t port = udpPort(f);
        return port != 0 && o_.spare.count(port) == 0;
    }

    bool chance(unsigned permille) {
        return permille != 0 && std::uniform_int_distribution<unsigned>(0, 999)(random_) < permille;
    }

    void scheduleSpike(Clock::time_point now) {
        if (o_.spikeEveryMs == 0) {
            return;
        }
        // Spikes come on average every spikeEveryMs, at random.
        const unsigned gap = std::uniform_int_distribution<unsigned>(
            o_.spikeEveryMs / 2, o_.spikeEveryMs * 3 / 2)(random_);
        nextSpike_ = now + std::chrono::milliseconds(gap);
    }

    void arriveForward(Frame f, Clock::time_point now) {
        if (!impaired(f)) {
            // Kept in order with the impaired datagrams only while nothing is held.
            send(to_, toIndex_, f);
            return;
        }
        ++counts_.impaired;
        if (o_.spikeEveryMs != 0 && now >= nextSpike_) {
            const unsigned ms =
                std::uniform_int_distribution<unsigned>(o_.spikeMinMs, o_.spikeMaxMs)(random_);
            spikeEnd_ = now + std::chrono::milliseconds(ms);
            ++counts_.spikes;
            scheduleSpike(spikeEnd_);
        }
        const Clock::time_point due = now < spikeEnd_ ? spikeEnd_ : now;
        const bool twice = chance(o_.duplicatePermille);
        counts_.duplicated += twice ? 1 : 0;
        // One held back at a time: then no datagram comes more than the depth late.
        const bool holding =
            std::any_of(held_.begin(), held_.end(), [](const HeldSt& h) { return h.behind != 0; });
        if (o_.reorderDepth != 0 && !holding && chance(o_.reorderPermille)) {
            const unsigned depth =
                std::uniform_int_distribution<unsigned>(1, o_.reorderDepth)(random_);
            ++counts_.reordered;
            held_.push_back({f, due, depth});
        } else {
            held_.push_back({f, due, 0});
        }
        if (twice) {
            held_.push_back({std::move(f), due, 0});
        }
        release(now);
    }

    // Sends, in order, every datagram that is due; one held back for reordering lets that
    // many datagrams overtake it (counting those sent before it that were held back too).
    void release(Clock::time_point now) {
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->due > now) {
                break; // a spike holds everything behind it
            }
            if (it->behind != 0) {
                ++it;
                continue;
            }
            send(to_, toIndex_, it->frame);
            it = held_.erase(it);
            // The one held back before it was overtaken once more; when its count ran out it
            // goes next.
            if (it != held_.begin() && --held_.front().behind == 0) {
                it = held_.begin();
            }
        }
        // A held-back datagram waits at most 100 ms for the datagrams it lets pass.
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->behind != 0 && now - it->due > std::chrono::milliseconds(100)) {
                send(to_, toIndex_, it->frame);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    int waitMs(Clock::time_point now) const {
        int ms = 100;
        for (const HeldSt& h : held_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(h.due - now).count();
            ms = std::min<int>(ms, static_cast<int>(std::max<long>(left, 1)));
        }
        return ms;
    }

    void send(int fd, int index, const Frame& f) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = index;
        to.sll_halen = ETH_ALEN;
        std::memcpy(to.sll_addr, f.data(), ETH_ALEN);
        if (::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(f.size())) {
            ++counts_.forwarded;
        }
    }

    OptionsSt o_;
    std::mt19937 random_;
    int from_ = -1;
    int to_ = -1;
    int fromIndex_ = 0;
    int toIndex_ = 0;
    std::deque<HeldSt> held_;
    Clock::time_point nextSpike_ = Clock::time_point::max();
    Clock::time_point spikeEnd_{};
    CountsSt counts_;
};

} // namespace

int main(int argc, char** argv) {
    const OptionsSt o = parse(argc, argv);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    Relay relay(o);
    std::printf("relay ready\n");
    std::fflush(stdout);
    relay.run();
    const CountsSt& c = relay.counts();
    std::printf(
        "relay: forwarded=%llu impaired=%llu reordered=%llu duplicated=%llu spikes=%llu "
        "back=%llu\n",
        static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.impaired),
        static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.duplicated),
        static_cast<unsigned long long>(c.spikes), static_cast<unsigned long long>(c.back));
    return 0;
}
