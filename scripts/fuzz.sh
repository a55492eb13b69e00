#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs them.
#
#   scripts/fuzz.sh --replay                 every target once over its committed corpus
#                                            (tests/fuzz/corpus/<target>); non-zero on any
#                                            crash, leak, sanitizer report or input over 1 s
#   scripts/fuzz.sh --seconds N [target...]  fuzzes each target (all when none is named) for
#                                            N seconds, one after another, niced
#   scripts/fuzz.sh --list                   the target names
#
# The long run grows a scratch corpus in build-fuzz/scratch/<target> (the committed corpus is
# only read, so git stays clean) and keeps what it finds in build-fuzz/findings/<target>/.
# A finding is reproduced with: build-fuzz/tests/fuzz/fuzz_<target> <file>. Once fixed, copy
# it into tests/fuzz/corpus/<target>/ so the replay keeps checking it. libFuzzer times inputs
# by the wall clock, so a loaded machine can stop a run on a time-out: when the input then ends
# within 1 s in each of three runs alone, it goes to findings/<target>/unreproduced/ and the
# run goes on for the time left.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_RSS_MB (default 2048).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
rss=${FUZZ_RSS_MB:-2048}
corpus=tests/fuzz/corpus

usage() {
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

targets() {
    sed -n 's/^vantorelle_fuzz(\([a-z0-9_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt
}

build_targets() {
    if ! command -v clang++ >/dev/null 2>&1; then
        bash scripts/setup.sh
    fi
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DWERROR=ON -DBUILD_TESTS=OFF \
        -DFUZZ=ON >/dev/null
    nice -n 10 cmake --build "$build" --target fuzz_all
}

# Leaks count as findings; UBSan reports stop the run (the build makes them fatal).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

replay() {
    local failed=() t
    for t in $(targets); do
        local log="$build/replay_$t.log"
        if nice -n 10 "$build/tests/fuzz/fuzz_$t" -runs=0 -timeout=1 -rss_limit_mb="$rss" \
            "$corpus/$t" >"$log" 2>&1; then
            printf '%-20s %4d inputs  ok\n' "$t" "$(find "$corpus/$t" -type f | wc -l)"
        else
            printf '%-20s FAILED, see %s\n' "$t" "$log"
            grep -E 'ERROR|SUMMARY|Running:|Test unit written' "$log" | tail -5 || true
            failed+=("$t")
        fi
    done
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "fuzz replay: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
        return 1
    fi
    echo "fuzz replay: every target ok"
}

# True when the input ends within 1 s in each of three runs alone: a time-out that the load of
# the machine made (libFuzzer times inputs by the wall clock), not a hang.
timeout_not_reproduced() {
    local t=$1 input=$2 _
    for _ in 1 2 3; do
        "$build/tests/fuzz/fuzz_$t" -timeout=1 -rss_limit_mb="$rss" "$input" >/dev/null 2>&1 ||
            return 1
    done
}

long_run() {
    local seconds=$1 t
    shift
    local names=("$@")
    if [ "${#names[@]}" -eq 0 ]; then
        mapfile -t names < <(targets)
    fi
    printf '%-20s %8s %12s %10s %s\n' target seconds executions corpus findings
    for t in "${names[@]}"; do
        if [ ! -x "$build/tests/fuzz/fuzz_$t" ]; then
            echo "fuzz: no target $t (scripts/fuzz.sh --list)" >&2
            return 2
        fi
        local scratch="$build/scratch/$t" findings="$build/findings/$t"
        mkdir -p "$scratch" "$findings/unreproduced"
        local log="$build/run_$t.log"
        local start now status=0 runs=0 n marker="$build/run_$t.start" retried=0
        touch "$marker"
        start=$(date +%s)
        : >"$log"
        # A run stopped by a time-out that does not come again alone goes on for the time left;
        # any other stop ends this target.
        while now=$(date +%s) && [ $((now - start)) -lt "$seconds" ]; do
            status=0
            # The scratch corpus comes first: new inputs go there, the committed corpus is read.
            nice -n 10 "$build/tests/fuzz/fuzz_$t" -max_total_time=$((seconds - now + start)) \
                -timeout=1 -rss_limit_mb="$rss" -print_final_stats=1 \
                -artifact_prefix="$findings/" "$scratch" "$corpus/$t" >"$log.part" 2>&1 ||
                status=$?
            cat "$log.part" >>"$log"
            n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.part" | tail -1)
            rm -f "$log.part"
            runs=$((runs + ${n:-0}))
            [ "$status" -ne 0 ] || break
            local input
            input=$(find "$findings" -maxdepth 1 -name 'timeout-*' -newer "$marker" | head -1)
            if [ -n "$input" ] && timeout_not_reproduced "$t" "$input"; then
                echo "fuzz: $input ends within 1 s alone: a time-out of the load, going on" >>"$log"
                mv "$input" "$findings/unreproduced/"
                retried=$((retried + 1))
                status=0
                continue
            fi
            break
        done
        local units found
        units=$(find "$scratch" -type f | wc -l)
        # This run's findings; slow units are only reported by libFuzzer.
        found=$(find "$findings" -maxdepth 1 -type f -newer "$marker" ! -name 'slow-unit-*' |
            wc -l)
        printf '%-20s %8d %12s %10d %s\n' "$t" "$(($(date +%s) - start))" "$runs" "$units" \
            "$found$([ "$retried" -ne 0 ] && echo " ($retried load time-outs not reproduced)")$(
                [ "$status" -ne 0 ] && echo " (stopped: see $log)")"
    done
}

[ $# -ge 1 ] || usage
case "$1" in
    --list)
        targets
        ;;
    --replay)
        build_targets
        replay
        ;;
    --seconds)
        [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage
        seconds=$2
        shift 2
        build_targets
        long_run "$seconds" "$@"
        ;;
    *)
        usage
        ;;
esac
