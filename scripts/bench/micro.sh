#!/usr/bin/env bash
# The per-byte paths measured with Google Benchmark in a Release build: the sender's copy
# functions held to memcpy on the same buffers (one figure per function and size, with its
# target ratio), then the throughput of CRC16, packets, DSD repack, PCM widening and the frame
# splitter (no target). Exits 1 when a copy figure misses its target.
#
# Usage: scripts/bench/micro.sh [repetitions]    (default 15; each taken as its median)
# Environment: BENCH_BUILD (default <repo>/build-bench), BENCH_KEEP=1 keeps the JSON files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/bench/lib.sh
source "$here/lib.sh"

repetitions=${1:-15}
build=${BENCH_BUILD:-$repo/build-bench}
programs=(stream_bench foundation_bench management_bench controller_bench control_bench)

generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then
    generator=(-G Ninja)
fi
# No -Werror here: GCC 12 at -O3 warns falsely (-Wrestrict inside std::string) where the
# checked builds at -O2 are clean.
log=$(mktemp /tmp/micro-build.XXXXXX)
if ! cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTS=ON -DSANITIZE= -DWERROR=OFF >"$log" 2>&1 ||
    ! cmake --build "$build" --target "${programs[@]}" >>"$log" 2>&1; then
    echo "micro: the Release build failed:" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"

work=$(mktemp -d /tmp/micro.XXXXXX)
if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "JSON results kept in $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# run <program> <filter> [min time]: every benchmark matching filter, repeated, repetitions
# interleaved at random so that a burst of load on the machine spreads over all of them.
run() {
    local program=$1 filter=$2 minTime=${3:-0.05}
    local path
    path=$(find "$build/tests" -name "$program" -type f -executable | head -n 1)
    [ -n "$path" ] || { echo "micro: $program not built (is Google Benchmark installed?)" >&2; exit 1; }
    "$path" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
        --benchmark_min_time="$minTime" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_format=json \
        >"$work/$program.json" 2>"$work/$program.err" ||
        { echo "micro: $program failed:" >&2; cat "$work/$program.err" >&2; exit 1; }
}

# medians <json>: "<name> <bytes per second> <items per second> <cpu ns>" per benchmark.
# CPU time, not elapsed time: other processes on the machine take the core away at times.
medians() {
    python3 - "$1" <<'EOF'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    if b.get("error_occurred"):
        print(b["run_name"], "error", 0, 0)
        continue
    print(b["run_name"], b.get("bytes_per_second", 0), b.get("items_per_second", 0),
          b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]])
EOF
}

gbps() {
    awk -v b="$1" 'BEGIN { printf "%.2f", b / 1e9 }'
}

run stream_bench '^Copy/'
medians "$work/stream_bench.json" >"$work/copy.txt"
rate() {
    awk -v n="$1" '$1 == n { print $2 }' "$work/copy.txt"
}

echo "== copy functions: GB/s against memcpy on the same buffers (median of $repetitions)"
for size in 1432 1048576; do
    reference=$(gbps "$(rate "Copy/memcpy/$size")")
    for function in memcpySyncOrg memcpySyncAntiPhase memcpySyncByteSwap32 \
        memcpySyncByteSwap32AntiPhase memcpySyncBitSwap32 memcpySyncBitSwap32AntiPhase \
        memcpySyncBitByteSwap32 memcpySyncBitByteSwap32AntiPhase; do
        target=0.8
        case $function in *Bit*) target=0.5 ;; esac
        figure "copy $function $size B" "$(gbps "$(rate "Copy/$function/$size")")" \
            "$reference" ">=" "$target" " GB/s"
    done
done

echo "== other per-byte paths: throughput (median of $repetitions, no target)"
run foundation_bench 'CRC16'
run management_bench '.'
run controller_bench '^(RepackStep/(2|6)|PcmWiden/)'
run control_bench '.'
for program in foundation_bench management_bench controller_bench control_bench; do
    while read -r name bytes _ cpu; do
        if [ "$bytes" = error ]; then
            printf '%-46s ERROR\n' "$name"
            BENCH_MISSED=$((BENCH_MISSED + 1))
        elif awk -v b="$bytes" 'BEGIN { exit !(b > 0) }'; then
            printf '%-46s %s GB/s (%s ns per call)\n' "$name" "$(gbps "$bytes")" \
                "$(awk -v c="$cpu" 'BEGIN { printf "%.0f", c }')"
        else
            printf '%-46s %s ns per call\n' "$name" "$(awk -v c="$cpu" 'BEGIN { printf "%.0f", c }')"
        fi
    done < <(medians "$work/$program.json")
done

bench_finish
