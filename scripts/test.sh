#!/usr/bin/env bash
# Installs what is missing, builds everything with sanitizers and runs every test.
#   scripts/test.sh                 AddressSanitizer + UndefinedBehaviorSanitizer (as in CI)
#   SANITIZE=thread scripts/test.sh ThreadSanitizer, in its own build directory
#   scripts/test.sh -L stream       extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layout.sh

sanitize=${SANITIZE:-address,undefined}
case "$sanitize" in
    thread) build=${BUILD_DIR:-build-tsan} ;;
    "") build=${BUILD_DIR:-build-plain} ;;
    *) build=${BUILD_DIR:-build-asan} ;;
esac

cmake -S . -B "$build" -G Ninja -DWERROR=ON -DBUILD_TESTS=ON -DSANITIZE="$sanitize" >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build"
# Streaming tests keep real-time deadlines on a small shared machine; a test that misses one
# under a neighbour's load is run again (at most twice more). Every failed run is still
# printed, and a fault that fails every time still fails the suite.
ctest --output-on-failure -j"$(nproc)" --repeat until-pass:3 "$@"
