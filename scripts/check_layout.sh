#!/usr/bin/env bash
# Platform headers belong to foundation/*.cpp alone: every other folder goes through
# foundation's own types. Fails, naming the lines, when one leaks out.
set -euo pipefail
cd "$(dirname "$0")/.."

# The processor's vector intrinsics count as platform headers too: code for one instruction
# set stays in foundation, chosen there at run time.
pattern='#include <(sys/|netinet/|arpa/|net/if|ifaddrs\.h|sched\.h|termios\.h|fcntl\.h|unistd\.h|poll\.h|pthread\.h|[a-z0-9]*intrin\.h|cpuid\.h)'
hits=$(grep -rnE "$pattern" --include='*.h' --include='*.cpp' \
    foundation format management stream control host controller target remote 2>/dev/null \
    | grep -vE '^foundation/[^:]*\.cpp:' || true)
if [ -n "$hits" ]; then
    echo "platform headers outside foundation/*.cpp:" >&2
    echo "$hits" >&2
    exit 1
fi
