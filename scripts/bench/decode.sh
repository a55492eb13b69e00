#!/usr/bin/env bash
# The controller's dry run (`VantorelleController --null file`) of the files it decodes through
# FFmpeg and libwavpack, held to the reference decoder of the same file in the same run:
# `ffmpeg -threads 1 -i file -f null -` for ALAC, TTA, MP3, AAC, Vorbis and Opus, `wvunpack
# -v file` (decoding without output) for WavPack PCM and DSD. The figure is the CPU time (user
# + system, which other load on the machine disturbs less than the elapsed time), the least of
# `rounds` runs each, taken in turn; the target is at most 1.2 times the reference.
#
# Usage: scripts/bench/decode.sh [seconds] [rounds]   (default 600 s of audio, 3 rounds)
# Environment: BENCH_BUILD (default <repo>/build-bench, a Release build), BENCH_KEEP=1 keeps
# the files made (in the folder printed), BENCH_FILES names the files to measure, separated by
# spaces (default: all of alac16.m4a alac24.m4a tta24.tta mp3.mp3 aac.m4a vorbis.ogg opus.opus
# wavpack24.wv wavpackdsd.wv).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/bench/lib.sh
source "$here/lib.sh"

files=${BENCH_FILES:-alac16.m4a alac24.m4a tta24.tta mp3.mp3 aac.m4a vorbis.ogg opus.opus \
wavpack24.wv wavpackdsd.wv}
wanted() { [[ " $files " == *" $1 "* ]]; }
seconds=${1:-600}
rounds=${2:-3}
build=${BENCH_BUILD:-$repo/build-bench}

generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then
    generator=(-G Ninja)
fi
log=$(mktemp /tmp/decode-build.XXXXXX)
if ! cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTS=OFF -DSANITIZE= -DWERROR=OFF >"$log" 2>&1 ||
    ! cmake --build "$build" --target VantorelleController >>"$log" 2>&1; then
    echo "decode: the Release build failed:" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
controller=$build/controller/VantorelleController

work=$(mktemp -d /tmp/decode.XXXXXX)
if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "files kept in $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# The sources: pink noise as sox makes it, and random DSD64 in a DSF file.
sox -n -r 44100 -b 16 -c 2 "$work/cd.wav" synth "$seconds" pinknoise vol 0.5
sox -n -r 96000 -b 24 -c 2 "$work/hires.wav" synth "$seconds" pinknoise vol 0.5
python3 - "$work/dsd.dsf" "$seconds" <<'EOF'
import os, struct, sys
path, seconds = sys.argv[1], float(sys.argv[2])
block, channels, rate = 4096, 2, 2822400
groups = int(rate * seconds / 8 / block)
samples = groups * block * 8
data_size = groups * block * channels
total = 28 + 52 + 12 + data_size
with open(path, "wb") as f:
    f.write(b"DSD " + struct.pack("<QQQ", 28, total, 0))
    f.write(b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, channels, rate, 1, samples, block, 0))
    f.write(b"data" + struct.pack("<Q", 12 + data_size))
    for _ in range(groups):
        f.write(os.urandom(block * channels))
EOF

ff() { ! wanted "$2" || ffmpeg -v error -y -i "$work/$1" "${@:3}" "$work/$2"; }
ff cd.wav alac16.m4a -c:a alac
ff hires.wav alac24.m4a -c:a alac
ff hires.wav tta24.tta -c:a tta
ff cd.wav mp3.mp3 -c:a libmp3lame -b:a 320k
ff cd.wav aac.m4a -c:a aac -b:a 256k
ff cd.wav vorbis.ogg -c:a libvorbis -q:a 6
ff cd.wav opus.opus -c:a libopus -b:a 160k
! wanted wavpack24.wv || wavpack -q -y "$work/hires.wav" -o "$work/wavpack24.wv"
! wanted wavpackdsd.wv || wavpack -q -y "$work/dsd.dsf" -o "$work/wavpackdsd.wv"
rm -f "$work/cd.wav" "$work/hires.wav" "$work/dsd.dsf"

# "<CPU s>" of one run of the command (user + system), or "fail".
cpu() {
    if /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>&1; then
        awk '{printf "%.2f\n", $1 + $2}' "$work/time"
    else
        echo fail
    fi
}
least() {
    echo "$1 ${2:-$1}" | awk '{print ($1 < $2) ? $1 : $2}'
}

echo "dry run against the reference decoder, ${seconds} s of audio, least of $rounds rounds"
for file in $files; do
    path=$work/$file
    case $file in
    *.wv) reference=(wvunpack -q -y -v "$path") ;;
    *) reference=(ffmpeg -v error -threads 1 -i "$path" -f null -) ;;
    esac
    ours=; theirs=
    for ((i = 0; i < rounds; ++i)); do
        c=$(cpu "$controller" --null "$path")
        t=$(cpu "${reference[@]}")
        if [ "$c" = fail ] || [ "$t" = fail ]; then
            echo "decode: $file: a run failed (controller: $c, reference: $t)" >&2
            exit 1
        fi
        ours=$(least "$c" "$ours")
        theirs=$(least "$t" "$theirs")
    done
    figure "dry run CPU $file" "$ours" "$theirs" "<=" 1.2 s "${reference[0]}"
done
bench_finish
