// The load of the API figure: CLIENTS keep-alive connections to 127.0.0.1:PORT, each sending
// GET PATH again as soon as the answer to the last one is in, REQUESTS times. Prints
// "p50_us=<..> p99_us=<..> requests=<..> reconnects=<..>" over every request. Built and run
// by remote.sh. One thread serves every connection (as load generators do): twenty client
// processes or threads on two cores made the figure their own time slices among themselves,
// and not the server's latency.
//
//   http_load PORT PATH CLIENTS REQUESTS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection of the load: its request under way and what came back of the answer.
struct Connection {
    int fd = -1;
    std::string buffer;
    std::chrono::steady_clock::time_point sent;
    int left = 0; // requests still to send
};

bool sendRequest(Connection& c, const std::string& request) {
    c.buffer.clear();
    c.sent = std::chrono::steady_clock::now();
    --c.left;
    return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// The answer in `buffer` is whole: its length when it is, 0 while more is due, -1 when it is
// not HTTP with a Content-Length. `closing` when the server ends the connection after it.
long answerLength(const std::string& buffer, bool& closing) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return 0;
    }
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t cl = head.find("content-length:");
    if (cl == std::string::npos) {
        return -1;
    }
    closing = head.find("connection: close") != std::string::npos;
    const size_t whole = end + 4 + std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    return buffer.size() >= whole ? static_cast<long>(whole) : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: http_load PORT PATH CLIENTS REQUESTS\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string request =
        std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int clients = std::atoi(argv[3]);
    const int requests = std::atoi(argv[4]);
    std::vector<Connection> connections(static_cast<size_t>(clients));
    for (Connection& c : connections) {
        c.fd = connectTo(port);
        c.left = requests;
        if (c.fd < 0) {
            std::perror("http_load: connect");
            return 1;
        }
    }
    std::vector<double> times;
    int reconnects = 0;
    for (Connection& c : connections) {
        if (!sendRequest(c, request)) {
            std::perror("http_load: send");
            return 1;
        }
    }
    size_t open = connections.size();
    std::vector<pollfd> fds;
    char chunk[16384];
    while (open > 0) {
        fds.clear();
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 10000) <= 0) {
            std::fputs("http_load: no answer within 10 s\n", stderr);
            return 1;
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if (c.fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                std::fputs("http_load: the server closed a connection\n", stderr);
                return 1;
            }
            c.buffer.append(chunk, static_cast<size_t>(n));
            bool closing = false;
            const long whole = answerLength(c.buffer, closing);
            if (whole < 0) {
                std::fputs("http_load: an answer without Content-Length\n", stderr);
                return 1;
            }
            if (whole == 0) {
                continue;
            }
            times.push_back(std::chrono::duration<double, std::micro>(
                                std::chrono::steady_clock::now() - c.sent)
                                .count());
            if (closing) {
                close(c.fd);
                c.fd = connectTo(port);
                ++reconnects;
            }
            if (c.left == 0 || c.fd < 0) {
                if (c.fd >= 0) {
                    close(c.fd);
                }
                c.fd = -1;
                --open;
            } else if (!sendRequest(c, request)) {
                std::perror("http_load: send");
                return 1;
            }
        }
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double p) { return times[static_cast<size_t>(p * (times.size() - 1))]; };
    std::printf("p50_us=%.0f p99_us=%.0f requests=%zu reconnects=%d\n", at(0.5), at(0.99),
                times.size(), reconnects);
    return 0;
}
