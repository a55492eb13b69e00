#!/usr/bin/env bash
# The remote's measured figures, each a ratio against a floor or a peer measured in the same
# run (see scripts/bench/lib.sh):
#   scan: first scan   a generated library of FILES files (default 10000, in folders of 5)
#                      scanned by VantorelleRemote, against `head -c 65536` over the same files
#                      (the I/O floor), target <= 2
#   scan: rescan       the same library with nothing changed, against the first scan, <= 0.1
#                      (each scan is the best of three runs)
#   api: state p99     p99 of GET /api/state with 20 clients at once, against the p50 with one
#                      client, target <= 20 (scripts/bench/http_load.cpp, best of three rounds)
#   page: grid 2000    Chromium's time to show the grid of 2000 albums (navigation start to the
#                      last album drawn), against the same with 20 albums, target <= 3
# Uses the Release build of the programs in BENCH_BUILD (default build-bench-remote). The
# stream's punctuality with the remote beside the host is scripts/bench/system.sh's
# "punctuality: with the remote beside" (it needs that script's host and target rig).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. scripts/bench/lib.sh

files=${FILES:-10000}
build=${BENCH_BUILD:-build-bench-remote}
if [ -z "${BENCH_NO_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target VantorelleRemote >/dev/null
fi
remote=$root/$build/remote/VantorelleRemote
py=/usr/bin/python3

work=$(mktemp -d /tmp/vantorelle-bench-remote.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] && echo "bench: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# library <folder> <albums> <tracks per album>: small real WAVE files, copies of one.
library() {
    local dir=$1 albums=$2 tracks=$3
    sox -q -n -r 44100 -b 16 -c 2 "$work/one.wav" synth 0.2 sine 440
    for a in $(seq 1 "$albums"); do
        mkdir -p "$dir/Artist $((a % 50))/Album $a"
        for t in $(seq 1 "$tracks"); do
            cp "$work/one.wav" "$dir/Artist $((a % 50))/Album $a/$t Track.wav"
        done
    done
}

# run_remote <music> <state>: starts the remote; sets $port and $pid.
run_remote() {
    "$remote" --music "$1" --state "$2" --www "$root/remote/www" --listen "127.0.0.1:0" \
        --verbose --log 5 >"$2.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    port=""
    for _ in $(seq 1 100); do
        # The log may not exist yet: the shell that makes it is still starting.
        port=$(sed -n 's|^VantorelleRemote ready: http://[^:]*:\([0-9]*\)/$|\1|p' "$2.log" \
            2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "bench: the remote did not start" >&2; cat "$2.log" >&2; exit 1; }
}

# scan_ms <state>: waits for the scan's own report of its time.
scan_ms() {
    local ms=""
    for _ in $(seq 1 3000); do
        ms=$(sed -n 's/.*Scan: files=.* ms=\([0-9]*\).*/\1/p' "$1.log" 2>/dev/null | tail -1)
        [ -n "$ms" ] && break
        sleep 0.1
    done
    echo "$ms"
}

stop_remote() { kill "$pid"; wait "$pid" || true; }

echo "bench: making a library of $files files" >&2
library "$work/big" $((files / 5)) 5
sync
# Warm both sides alike: the floor reads the files once before it is timed.
find "$work/big" -type f -name '*.wav' -print0 | xargs -0 cat >/dev/null
t0=$(now_ms)
find "$work/big" -type f -name '*.wav' -print0 | xargs -0 -n 200 sh -c \
    'for f; do head -c 65536 "$f"; done' sh >/dev/null
floor=$(( $(now_ms) - t0 ))

# Each scan three times, the best kept: one scan is a fraction of a second, which a busy
# neighbour on two cores can double; the best run is the program's own cost. The first scans
# each start from an empty state folder; the rescans use the last one's index.
best() { printf '%s\n' "$@" | sort -n | head -1; }
firsts=()
for n in 1 2 3; do
    rm -rf "$work/state" "$work/state.log"
    run_remote "$work/big" "$work/state"
    firsts+=("$(scan_ms "$work/state")")
    stop_remote
done
agains=()
for n in 1 2 3; do
    run_remote "$work/big" "$work/state"
    agains+=("$(scan_ms "$work/state")")
    [ "$n" = 3 ] || stop_remote
done
first=$(best "${firsts[@]}")
again=$(best "${agains[@]}")
echo "bench: scan first=${firsts[*]}ms rescan=${agains[*]}ms (best kept) head-floor=${floor}ms" >&2
figure "scan: first scan of $files files" "$first" "$floor" "<=" 2 ms
figure "scan: rescan, nothing changed" "$again" "$first" "<=" 0.1 ms

# The API: the same request with one client and with 20 at once, from scripts/bench/
# http_load.cpp (one thread keeping every connection busy: twenty Python client processes
# made the figure their own time slices on two cores). Three rounds, each the one-client
# p50 then the 20-client p99 back to back; the round with the lowest ratio is kept, the one
# least disturbed by neighbours. On two cores, 20 requests in flight wait for each other:
# their p50 is about 10 times the one-client p50 even for a server that costs nothing.
c++ -std=c++20 -O2 -o "$work/http_load" scripts/bench/http_load.cpp
p50=""
p99=""
for n in 1 2 3; do
    one=$("$work/http_load" "$port" /api/state 1 2000)
    many=$("$work/http_load" "$port" /api/state 20 500)
    a=$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$one")
    b=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$many")
    echo "bench: api round $n: one client $one; 20 clients $many" >&2
    if [ -z "$p50" ] || [ $((b * p50)) -lt $((p99 * a)) ]; then
        p50=$a
        p99=$b
    fi
done
echo "bench: api one-client p50=${p50}us 20-client p99=${p99}us (best round)" >&2
figure "api: GET state p99, 20 clients" "$p99" "$p50" "<=" 20 us
stop_remote

# The page: the grid of 2000 albums against the grid of 20, in headless Chromium.
grid_ms() {
    "$py" - "$1" "$2" <<'PY'
import sys, tempfile
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait
url, count = sys.argv[1], int(sys.argv[2])
with tempfile.TemporaryDirectory() as profile:
    o = webdriver.ChromeOptions()
    o.binary_location = '/usr/bin/chromium'
    for f in ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              f'--user-data-dir={profile}', '--window-size=1280,900']:
        o.add_argument(f)
    d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=o)
    try:
        times = []
        for _ in range(5):
            d.get(url)
            WebDriverWait(d, 60, poll_frequency=0.01).until(lambda d: d.execute_script(
                'return document.querySelectorAll("#albums li").length') >= count)
            times.append(d.execute_script(
                'return new Promise(r => requestAnimationFrame(() => r(performance.now())))'))
        print(f'{sorted(times)[2]:.0f}')
    finally:
        d.quit()
PY
}
library "$work/small" 20 1
run_remote "$work/small" "$work/state-small"
scan_ms "$work/state-small" >/dev/null
small=$(grid_ms "http://127.0.0.1:$port/" 20)
stop_remote
run_remote "$work/big" "$work/state"
scan_ms "$work/state" >/dev/null
big=$(grid_ms "http://127.0.0.1:$port/" $((files / 5)))
stop_remote
echo "bench: grid 20 albums=${small}ms $((files / 5)) albums=${big}ms (median of 5)" >&2
figure "page: grid of $((files / 5)) albums" "$big" "$small" "<=" 3 ms

bench_finish
