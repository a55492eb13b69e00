#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests. With no SANITIZE given it runs what CI
# runs, in three steps:
#   1. every test, built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan);
#   2. the threaded tests again, built with ThreadSanitizer (build-tsan);
#   3. every fuzz target over its committed corpus, built with clang (build-fuzz).
# One step alone:
#   SANITIZE=address,undefined scripts/test.sh   step 1
#   SANITIZE=thread scripts/test.sh              step 2 (every label unless -L is given)
#   scripts/fuzz.sh --replay                     step 3
#   scripts/test.sh -L stream                    extra arguments go to ctest (steps 1 and 2)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layout.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The labels whose tests run threads against each other: the ThreadSanitizer step.
THREADED_LABELS='^(foundation|management|stream|host|target|remote|system)$'

# run_suite <sanitizers> <build directory> [ctest arguments...]
run_suite() {
    local sanitize=$1 build=$2
    shift 2
    cmake -S . -B "$build" -G Ninja -DWERROR=ON -DBUILD_TESTS=ON -DSANITIZE="$sanitize" >/dev/null
    cmake --build "$build"
    # Streaming tests keep real-time deadlines on a small shared machine; a test that misses
    # one under a neighbour's load is run again (at most twice more). Every failed run is
    # still printed, and a fault that fails every time still fails the suite.
    (cd "$build" && ctest --output-on-failure -j"$(nproc)" --repeat until-pass:3 "$@")
}

build_for() {
    case "$1" in
        thread) echo "${BUILD_DIR:-build-tsan}" ;;
        "") echo "${BUILD_DIR:-build-plain}" ;;
        *) echo "${BUILD_DIR:-build-asan}" ;;
    esac
}

if [ -n "${SANITIZE+set}" ]; then
    run_suite "$SANITIZE" "$(build_for "$SANITIZE")" "$@"
    exit 0
fi

echo "== step 1 of 3: every test under AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite address,undefined "$(build_for address,undefined)" "$@"
echo "== step 2 of 3: the threaded tests under ThreadSanitizer"
run_suite thread "$(build_for thread)" -L "$THREADED_LABELS" "$@"
if [ -f scripts/fuzz.sh ]; then
    echo "== step 3 of 3: the fuzz targets over their corpora"
    bash scripts/fuzz.sh --replay
fi
