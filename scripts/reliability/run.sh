#!/bin/sh
# Runs the reliability tests: impaired links (matrix), misbehaving peers (peers) and the soak.
#
#   scripts/reliability/run.sh [--long] [--build DIR] [matrix|peers|soak|all]...
#
# Without --long it runs the short forms that CI runs (ctest -L reliability): a reduced
# matrix, 10 trials per peer case, a 10-minute soak. --long runs the whole matrix with 20 s
# of audio per cell and the breaking-point cells, 100 trials per peer case and a 2-hour soak.
# Root is needed (network namespaces, nftables). DIR (default build-reliability, a Release
# build with tests) is configured when missing; only the programs the tests run are built.
# Results tables go to standard output and to DIR/reliability-<part>.log.
# Overrides: VANTORELLE_TRIALS, VANTORELLE_SOAK_MINUTES, VANTORELLE_SOAK_SAMPLE_SECONDS,
# VANTORELLE_MATRIX_SECONDS.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-reliability"
long=""
parts=""
while [ $# -gt 0 ]; do
    case "$1" in
    --long) long=1 ;;
    --build) shift; build=$1 ;;
    matrix | peers | soak) parts="$parts $1" ;;
    all) parts="matrix peers soak" ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$parts" ] || parts="matrix peers soak"
if [ "$(id -u)" != 0 ]; then
    echo "run.sh: root is needed for network namespaces and nftables" >&2
    exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON
fi
cmake --build "$build" --target VantorelleHost VantorelleController VantorelleTarget \
    vt_impair_relay reliability_tests reliability_soak_tests

if [ -n "$long" ]; then
    VANTORELLE_RELIABILITY=long
    export VANTORELLE_RELIABILITY
fi
status=0
for part in $parts; do
    case "$part" in
    matrix) program="$build/tests/reliability/reliability_tests"; filter='ImpairedLinks.*' ;;
    peers) program="$build/tests/reliability/reliability_tests"; filter='Peers.*' ;;
    soak) program="$build/tests/reliability/reliability_soak_tests"; filter='Soak.*' ;;
    esac
    echo "=== $part${long:+ (long form)} ==="
    if ! "$program" --gtest_filter="$filter" 2>&1 | tee "$build/reliability-$part.log"; then
        status=1
    fi
    # tee hides the test program's status: read it from the log.
    grep -q '^\[  FAILED  \]' "$build/reliability-$part.log" && status=1
done
exit $status
