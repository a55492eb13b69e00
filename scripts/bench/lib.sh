# Shared by the benchmark scripts: one line per figure, and the verdict at the end.
#   figure <name> <value> <reference> <op> <target> [unit [note]]
# prints the value, the reference measured in the same run, their ratio and the target ratio
# (op is "<=" for "at most", ">=" for "at least"), then the note when there is one, and counts
# a missed target.
#   bench_finish   exits 1 when any figure missed its target.

BENCH_MISSED=${BENCH_MISSED:-0}

figure() {
    local name=$1 value=$2 reference=$3 op=$4 target=$5 unit=${6:-} note=${7:+ $7}
    local line
    line=$(awk -v n="$name" -v v="$value" -v r="$reference" -v op="$op" -v t="$target" -v u="$unit" -v note="$note" 'BEGIN {
        if (r + 0 == 0) { ratio = "nan"; ok = 0 } else {
            ratio = v / r
            ok = (op == "<=") ? (ratio <= t) : (ratio >= t)
            ratio = sprintf("%.3f", ratio)
        }
        printf "%-46s value=%s%s reference=%s%s ratio=%s target%s%s %s%s\n", n, v, u, r, u, ratio, op, t, ok ? "ok" : "MISSED", note
        exit ok ? 0 : 1
    }') || BENCH_MISSED=$((BENCH_MISSED + 1))
    echo "$line"
}

bench_finish() {
    if [ "$BENCH_MISSED" -gt 0 ]; then
        echo "$BENCH_MISSED figure(s) missed their target"
        exit 1
    fi
    echo "every figure met its target"
}
