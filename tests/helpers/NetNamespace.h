#pragma once

// Network namespaces for tests that need links of their own: link-local addresses, multicast
// between hosts, or fixed ports that must not collide with parallel tests. Tests run as root.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

// Runs a shell command; true when it exits with 0.
inline bool shell(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A named network namespace with loopback up, removed (with its links) on destruction.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& tag)
        : name_("vt-" + tag + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++)) {
        shell("ip netns del " + name_);
        ok_ = shell("ip netns add " + name_);
        if (ok_) {
            startGuard();
            ok_ = exec("ip link set lo up");
        }
    }
    ~NetNamespace() {
        shell("ip netns del " + name_);
        if (guard_ > 0) {
            ::kill(guard_, SIGTERM);
            int status = 0;
            ::waitpid(guard_, &status, 0);
        }
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs a command inside the namespace.
    bool exec(const std::string& cmd) const { return shell("ip netns exec " + name_ + " " + cmd); }

    // Interface number of a link inside the namespace; 0 when unknown.
    unsigned ifindex(const std::string& link) const {
        const std::string cmd =
            "ip netns exec " + name_ + " cat /sys/class/net/" + link + "/ifindex";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            return 0;
        }
        unsigned index = 0;
        if (std::fscanf(p, "%u", &index) != 1) {
            index = 0;
        }
        pclose(p);
        return index;
    }

    // Runs `body` on a thread that has entered the namespace; sockets it opens live there.
    // Returns false when the namespace could not be entered.
    bool run(const std::function<void()>& body) const {
        bool entered = false;
        std::thread t([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) {
                body();
            }
        });
        t.join();
        return entered;
    }

    // Waits (up to about two seconds) until the link reports carrier.
    bool waitUp(const std::string& link) const {
        for (int i = 0; i < 200; ++i) {
            if (exec("grep -q 1 /sys/class/net/" + link + "/carrier")) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }

    // A veth pair inside this namespace (a, b), both up with exactly the given addresses
    // (no generated link-local ones; no duplicate address detection, so usable at once).
    bool addVethPair(const std::string& a, const std::string& b, const std::string& addrA,
                     const std::string& addrB) const {
        return exec("ip link add " + a + " type veth peer name " + b) &&
               exec("ip link set " + a + " addrgenmode none") &&
               exec("ip link set " + b + " addrgenmode none") &&
               exec("ip -6 addr add " + addrA + "/64 dev " + a + " nodad") &&
               exec("ip -6 addr add " + addrB + "/64 dev " + b + " nodad") &&
               exec("ip link set " + a + " up") && exec("ip link set " + b + " up") && waitUp(a) &&
               waitUp(b);
    }

    // A veth link from this namespace to `other`: `local` here, `remote` there, both up with
    // the given link-local addresses.
    bool linkTo(const NetNamespace& other, const std::string& local, const std::string& remote,
                const std::string& addrLocal, const std::string& addrRemote) const {
        return exec("ip link add " + local + " type veth peer name " + remote + " netns " +
                    other.name()) &&
               exec("ip link set " + local + " addrgenmode none") &&
               other.exec("ip link set " + remote + " addrgenmode none") &&
               exec("ip -6 addr add " + addrLocal + "/64 dev " + local + " nodad") &&
               other.exec("ip -6 addr add " + addrRemote + "/64 dev " + remote + " nodad") &&
               exec("ip link set " + local + " up") &&
               other.exec("ip link set " + remote + " up") && waitUp(local) && other.waitUp(remote);
    }

private:
    // A shell that deletes the namespace when it gets SIGTERM: from the destructor, or from
    // the kernel when the test process ends without it (killed or crashed), so that no
    // namespace outlives its test.
    void startGuard() {
        const std::string script = "trap 'kill $! 2>/dev/null; ip netns del " + name_ +
                                   " 2>/dev/null; exit 0' TERM; "
                                   "while :; do sleep 3600 & wait $!; done";
        std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), nullptr};
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(0); // the test is gone already
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        guard_ = pid;
    }

    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }

    std::string name_;
    bool ok_ = false;
    pid_t guard_ = -1;
};

} // namespace testhelpers
