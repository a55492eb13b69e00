#pragma once

// What every process a test starts does first: it ends with the test. A test that is killed
// (a time-out, Ctrl-C, a crash) then leaves no host, target or relay running behind it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testhelpers {

// In a child between fork and exec (async-signal-safe): SIGKILL when the test process ends,
// however it ends, and an exit at once when it has already ended. `parent` is getpid() taken
// before the fork. The signal follows the thread that forked, so children are started from
// the test's own thread, never from a helper thread that ends before them.
inline void dieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);
    }
}

} // namespace testhelpers
