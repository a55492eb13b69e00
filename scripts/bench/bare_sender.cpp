// The floor of the sender-CPU figure: a bare loop that sends datagrams of one size, a fixed
// number per cycle, on absolute deadlines, and nothing else. Built and run by system.sh.
//
//   bare_sender send ADDRESS%IFNAME PORT BYTES PER_CYCLE CYCLE_US SECONDS
//       PER_CYCLE may have a fraction (5.62: 562 datagrams every 100 cycles); prints "cpu_s=<user+system seconds> datagrams=<sent> late=<cycles begun late>"
//   bare_sender sink PORT
//       receives and drops datagrams on [::]:PORT until it is stopped
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: bare_sender send ADDRESS%IFNAME PORT BYTES PER_CYCLE CYCLE_US SECONDS\n"
               "       bare_sender sink PORT\n",
               stderr);
    return 2;
}

long long nanos(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

timespec fromNanos(long long n) {
    return timespec{static_cast<time_t>(n / 1'000'000'000LL), static_cast<long>(n % 1'000'000'000LL)};
}

int sink(int port) {
    const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bare_sender sink");
        return 1;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        if (::recv(s, buffer.data(), buffer.size(), 0) < 0) {
            std::perror("bare_sender sink");
            return 1;
        }
    }
}

int send(const std::string& where, int port, size_t bytes, double perCycle, long long cycleNs,
         double seconds) {
    const size_t percent = where.find('%');
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, where.substr(0, percent).c_str(), &to.sin6_addr) != 1) {
        return usage();
    }
    if (percent != std::string::npos) {
        to.sin6_scope_id = if_nametoindex(where.substr(percent + 1).c_str());
    }
    const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0) {
        std::perror("bare_sender socket");
        return 1;
    }
    // The same scheduling the host's sender asks for, when it may.
    sched_param p{};
    p.sched_priority = 99;
    static_cast<void>(sched_setscheduler(0, SCHED_FIFO, &p));
    std::vector<char> datagram(bytes, 0x5a);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long deadline = nanos(t);
    const long long end = deadline + static_cast<long long>(seconds * 1e9);
    long long sent = 0;
    long long late = 0;
    double owed = 0; // datagrams due so far and not yet sent
    while (deadline < end) {
        owed += perCycle;
        for (; owed >= 1; owed -= 1) {
            if (::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(datagram.size())) {
                ++sent;
            }
        }
        deadline += cycleNs;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (nanos(t) > deadline) {
            ++late;
            continue;
        }
        const timespec d = fromNanos(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, nullptr) != 0) {
        }
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    std::printf("cpu_s=%.3f datagrams=%lld late=%lld\n", cpu, sent, late);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "sink") == 0) {
        return sink(std::atoi(argv[2]));
    }
    if (argc == 8 && std::strcmp(argv[1], "send") == 0) {
        const long long cycleUs = std::atoll(argv[6]);
        const double perCycle = std::atof(argv[5]);
        const long bytes = std::atol(argv[4]);
        if (cycleUs <= 0 || !(perCycle > 0) || bytes <= 0 || bytes > 65000) {
            return usage();
        }
        return send(argv[2], std::atoi(argv[3]), static_cast<size_t>(bytes), perCycle,
                    cycleUs * 1000, std::atof(argv[7]));
    }
    return usage();
}
