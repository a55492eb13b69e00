#pragma once

#include <cstdint>
#include <list>

namespace NUVEL {

// The scheduling calls that the streaming threads depend on. Stateless; never logs:
// callers report failures in their own words.
class ThreadPriority {
public:
    // Scheduling class: HIGHEST = SCHED_FIFO 99, HIGH = SCHED_RR 10, NORMAL = SCHED_OTHER,
    // IDLE = SCHED_IDLE. Any other value asks for SCHED_RR 0, which the system refuses.
    enum Priority : int { HIGHEST = 0, HIGH = 1, NORMAL = 2, IDLE = 3 };

    // One range of CPUs: `count` consecutive CPUs from `first`.
    struct Cpus {
        uint16_t first = 0;
        uint16_t count = 0;
    };

    // Kernel thread identifier (gettid) of the calling thread.
    static unsigned long getSelfThreadID();
    // Sets the thread's class; false when the system refused (the class is then unchanged).
    [[nodiscard]] static bool setPriority(unsigned long thread, Priority p);
    // True when a thread of this process may take the HIGHEST class (asked on a short-lived
    // thread of its own, so the caller's class stays as it is).
    static bool realTimeAllowed();
    // Pins the thread to the CPUs of the ranges (all configured CPUs for an empty list),
    // CPUs above 1023 ignored; false when the system refused the set.
    [[nodiscard]] static bool setCpuThread(unsigned long thread, const std::list<Cpus>& cpus);
    // Number of configured CPUs.
    static int getCpuCore();
    // Gives up the processor once.
    static void idle();
};

} // namespace NUVEL
