/*
 * Maps the Priority values to Linux scheduling policies and CPU ranges to an affinity mask. Both
 * are applied through sched_setscheduler and sched_setaffinity, using kernel thread ids from
 * gettid. realTimeAllowed tests the HIGHEST class on a throwaway thread, so the caller's own
 * policy is never changed.
 */
#include "foundation/ThreadPriority.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace NUVEL {

namespace {

constexpr unsigned CPU_LIMIT = 1024; // CPUs in the fixed 128-byte set handed to the kernel

} // namespace

unsigned long ThreadPriority::getSelfThreadID() {
    // The kernel's thread id, not pthread_self(): sched_* calls take the former.
    return static_cast<unsigned long>(syscall(SYS_gettid));
}

bool ThreadPriority::realTimeAllowed() {
    bool granted = false;
    try {
        // The probe changes only its own policy and then ends; join makes its write to granted
        // visible before granted is read.
        std::thread probe([&granted] { granted = setPriority(getSelfThreadID(), HIGHEST); });
        probe.join();
    } catch (const std::system_error&) {
        granted = false; // no thread could be started: nothing real-time will run either
    }
    return granted;
}

bool ThreadPriority::setPriority(unsigned long thread, Priority p) {
    int policy = SCHED_RR;
    int prio = 0;
    switch (p) {
    case HIGHEST:
        policy = SCHED_FIFO;
        prio = 99;
        break;
    case HIGH:
        policy = SCHED_RR;
        prio = 10;
        break;
    case NORMAL:
        policy = SCHED_OTHER;
        break;
    case IDLE:
        policy = SCHED_IDLE;
        break;
    }
    sched_param param{};
    param.sched_priority = prio;
    return sched_setscheduler(static_cast<pid_t>(thread), policy, &param) == 0;
}

bool ThreadPriority::setCpuThread(unsigned long thread, const std::list<Cpus>& cpus) {
    static_assert(sizeof(cpu_set_t) * 8 == CPU_LIMIT);
    cpu_set_t set;
    CPU_ZERO(&set);
    // With no ranges, every configured CPU is allowed: for example, a get_nprocs_conf() of 8 sets
    // CPUs 0 to 7, and a negative count gives an empty set.
    if (cpus.empty()) {
        const unsigned n =
            std::min<unsigned>(static_cast<unsigned>(std::max(getCpuCore(), 0)), CPU_LIMIT);
        for (unsigned c = 0; c < n; ++c) {
            CPU_SET(c, &set);
        }
    } else {
        for (const Cpus& r : cpus) {
            if (r.count == 0 || r.first >= CPU_LIMIT) {
                continue;
            }
            // Ranges are clipped at CPU_LIMIT: first 1020 with count 10 sets only CPUs 1020 to
            // 1023.
            const unsigned last = std::min<unsigned>(r.first + r.count, CPU_LIMIT);
            for (unsigned c = r.first; c < last; ++c) {
                CPU_SET(c, &set);
            }
        }
    }
    return sched_setaffinity(static_cast<pid_t>(thread), sizeof(set), &set) == 0;
}

int ThreadPriority::getCpuCore() {
    return get_nprocs_conf();
}

void ThreadPriority::idle() {
    sched_yield();
}

} // namespace NUVEL
