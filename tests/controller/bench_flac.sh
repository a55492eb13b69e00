#!/usr/bin/env bash
# The controller's dry run of a long 24-bit 192 kHz stereo FLAC file, through the reader the
# controller uses (controller_bench FlacDryRun): its peak memory above the same program only
# opening the file, and its time beside `flac -d -c file > /dev/null` of the same file.
# Each is run `rounds` times in turn; the least time and the largest peak are reported.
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

# Prints "<seconds> <max RSS in KiB>" of one run of the command; its output goes to $work/out.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || true
    cat "$work/time"
}
# The benchmark named $1 ran without an error.
ran() {
    if ! grep -q "^$1/iterations:1 " "$work/out" || grep -q "ERROR OCCURRED" "$work/out"; then
        echo "bench_flac: $1 failed:" >&2
        cat "$work/out" >&2
        exit 1
    fi
}

flacBest=; dryBest=; dryPeak=0; basePeak=0
for ((i = 0; i < rounds; ++i)); do
    read -r s _ < <(measure flac -d -c "$file")
    flacBest=$(echo "$s ${flacBest:-$s}" | awk '{print ($1 < $2) ? $1 : $2}')
    read -r s kb < <(measure "$bench" --benchmark_filter='^FlacDryRun/')
    ran FlacDryRun
    dryBest=$(echo "$s ${dryBest:-$s}" | awk '{print ($1 < $2) ? $1 : $2}')
    dryPeak=$((kb > dryPeak ? kb : dryPeak))
    read -r _ kb < <(measure "$bench" --benchmark_filter='^FlacOpenOnly/')
    ran FlacOpenOnly
    basePeak=$((kb > basePeak ? kb : basePeak))
done

echo "file: $file ($(stat -c %s "$file") bytes)"
echo "flac -d -c > /dev/null: ${flacBest} s"
echo "dry run:                ${dryBest} s ($(awk "BEGIN {printf \"%.2f\", $dryBest / $flacBest}") x flac)"
echo "peak memory: dry run ${dryPeak} KiB, open only ${basePeak} KiB," \
    "above the base $(((dryPeak - basePeak) / 1024)) MiB"
