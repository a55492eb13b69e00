#include "foundation/ThreadPriority.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <set>
#include <thread>

namespace {

using NUVEL::ThreadPriority;

// The CPUs the calling thread may run on.
std::set<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::set<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.insert(c);
        }
    }
    return cpus;
}

// Runs `body` on a fresh thread so that pinning and scheduling changes stay there.
template <typename F> void onOwnThread(F body) {
    std::thread t(body);
    t.join();
}

TEST(ThreadPriorityTest, ThreadIdsDifferPerThread) {
    const unsigned long mine = ThreadPriority::getSelfThreadID();
    unsigned long other = mine;
    onOwnThread([&] { other = ThreadPriority::getSelfThreadID(); });
    EXPECT_NE(mine, 0UL);
    EXPECT_NE(other, mine);
    EXPECT_GE(ThreadPriority::getCpuCore(), 1);
}

TEST(ThreadPriorityTest, PinsToTheListedRanges) {
    const int cores = ThreadPriority::getCpuCore();
    onOwnThread([&] {
        const unsigned long self = ThreadPriority::getSelfThreadID();
        ASSERT_TRUE(ThreadPriority::setCpuThread(self, {{0, 1}}));
        EXPECT_EQ(allowedCpus(), std::set<int>{0});

        ASSERT_TRUE(ThreadPriority::setCpuThread(self, {}));
        std::set<int> all;
        for (int c = 0; c < cores; ++c) {
            all.insert(c);
        }
        EXPECT_EQ(allowedCpus(), all);

        // Ranges with count 0 add nothing: an empty set, which the system refuses.
        EXPECT_FALSE(ThreadPriority::setCpuThread(self, {{0, 0}, {1, 0}}));
        EXPECT_EQ(allowedCpus(), all);
        // A range beyond CPU 1023 is skipped too.
        EXPECT_FALSE(ThreadPriority::setCpuThread(self, {{1024, 4}}));
    });
    if (cores >= 4) {
        onOwnThread([] {
            ASSERT_TRUE(ThreadPriority::setCpuThread(ThreadPriority::getSelfThreadID(), {{2, 2}}));
            EXPECT_EQ(allowedCpus(), (std::set<int>{2, 3}));
        });
    }
}

TEST(ThreadPriorityTest, SchedulingClasses) {
    onOwnThread([] {
        const unsigned long self = ThreadPriority::getSelfThreadID();
        EXPECT_FALSE(ThreadPriority::setPriority(self, static_cast<ThreadPriority::Priority>(7)));
        ASSERT_TRUE(ThreadPriority::setPriority(self, ThreadPriority::IDLE));
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
        ASSERT_TRUE(ThreadPriority::setPriority(self, ThreadPriority::NORMAL));
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        // The real-time classes need privileges; when refused the class stays as it was.
        if (ThreadPriority::setPriority(self, ThreadPriority::HIGH)) {
            EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
        } else {
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        }
        ThreadPriority::idle();
    });
}

TEST(ThreadPriorityTest, RealTimeProbeLeavesTheCallersClass) {
    onOwnThread([] {
        ASSERT_TRUE(
            ThreadPriority::setPriority(ThreadPriority::getSelfThreadID(), ThreadPriority::IDLE));
        const bool allowed = ThreadPriority::realTimeAllowed();
        EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
        // The answer is the one this very thread gets when it asks for itself.
        EXPECT_EQ(allowed, ThreadPriority::setPriority(ThreadPriority::getSelfThreadID(),
                                                       ThreadPriority::HIGHEST));
    });
}

} // namespace
