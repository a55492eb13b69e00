#!/usr/bin/env bash
# The controller's dry run of a long 24-bit 192 kHz stereo FLAC file, through the reader the
# controller uses (controller_bench FlacDryRun): its peak memory above the same program only
# opening the file, and its time beside `flac -d -c file > /dev/null` of the same file.
# Each is run `rounds` times in turn; the least times (elapsed, and CPU: user + system, which
# other load on the machine disturbs less) and the largest peak are reported.
#
# Usage: tests/controller/bench_flac.sh <build dir> [file.flac] [rounds]
# Without a file, one of 10 minutes of pink noise is made with sox and flac (and removed).
set -euo pipefail

build=${1:?usage: bench_flac.sh <build dir> [file.flac] [rounds]}
bench=$build/tests/controller/controller_bench
file=${2:-}
rounds=${3:-3}
[ -x "$bench" ] || { echo "bench_flac: $bench not built" >&2; exit 1; }

work=$(mktemp -d /tmp/bench_flac.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ -z "$file" ]; then
    file=$work/ten.flac
    sox -r 192000 -n -b 24 -c 2 "$work/ten.wav" synth 600 pinknoise vol 0.3
    flac --silent -f -o "$file" "$work/ten.wav"
    rm "$work/ten.wav"
fi
export VANTORELLE_FLAC_BENCH=$file

# Prints "<elapsed s> <CPU s> <max RSS in KiB>" of one run of the command; its output goes to
# $work/out.
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1 || true
    awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}
least() {
    echo "$1 ${2:-$1}" | awk '{print ($1 < $2) ? $1 : $2}'
}
# The benchmark named $1 ran without an error.
ran() {
    if ! grep -q "^$1/iterations:1 " "$work/out" || grep -q "ERROR OCCURRED" "$work/out"; then
        echo "bench_flac: $1 failed:" >&2
        cat "$work/out" >&2
        exit 1
    fi
}

flacBest=; flacCpu=; dryBest=; dryCpu=; dryPeak=0; basePeak=0
for ((i = 0; i < rounds; ++i)); do
    read -r s c _ < <(measure flac -d -c "$file")
    flacBest=$(least "$s" "$flacBest")
    flacCpu=$(least "$c" "$flacCpu")
    read -r s c kb < <(measure "$bench" --benchmark_filter='^FlacDryRun/')
    ran FlacDryRun
    dryBest=$(least "$s" "$dryBest")
    dryCpu=$(least "$c" "$dryCpu")
    dryPeak=$((kb > dryPeak ? kb : dryPeak))
    read -r _ _ kb < <(measure "$bench" --benchmark_filter='^FlacOpenOnly/')
    ran FlacOpenOnly
    basePeak=$((kb > basePeak ? kb : basePeak))
done

echo "file: $file ($(stat -c %s "$file") bytes)"
ratio() {
    awk "BEGIN {printf \"%.2f\", $1 / $2}"
}
echo "flac -d -c > /dev/null: ${flacBest} s elapsed, ${flacCpu} s CPU"
echo "dry run:                ${dryBest} s elapsed ($(ratio "$dryBest" "$flacBest") x flac)," \
    "${dryCpu} s CPU ($(ratio "$dryCpu" "$flacCpu") x flac)"
echo "peak memory: dry run ${dryPeak} KiB, open only ${basePeak} KiB," \
    "above the base $(((dryPeak - basePeak) / 1024)) MiB"
