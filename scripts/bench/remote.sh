#!/usr/bin/env bash
# The remote's measured figures, each a ratio against a floor or a peer measured in the same
# run (see scripts/bench/lib.sh):
#   scan: first scan   a generated library of FILES files (default 10000, in folders of 5)
#                      scanned by VantorelleRemote, against `head -c 65536` over the same files
#                      (the I/O floor), target <= 2
#   scan: rescan       the same library with nothing changed, against the first scan, <= 0.1
#   api: state p99     p99 of GET /api/state with 20 clients at once, against the p50 with one
#                      client, target <= 20
#   page: grid 2000    Chromium's time to show the grid of 2000 albums (navigation start to the
#                      last album drawn), against the same with 20 albums, target <= 3
# Uses the Release build of the programs in BENCH_BUILD (default build-bench-remote). Not
# measured here: the stream's punctuality with and without the remote beside it (that needs
# the host and target rig of scripts/bench/system.sh).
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
        port=$(sed -n 's|^VantorelleRemote ready: http://[^:]*:\([0-9]*\)/$|\1|p' "$2.log")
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

run_remote "$work/big" "$work/state"
first=$(scan_ms "$work/state")
stop_remote
run_remote "$work/big" "$work/state"
again=$(scan_ms "$work/state")
echo "bench: scan first=${first}ms rescan=${again}ms head-floor=${floor}ms" >&2
figure "scan: first scan of $files files" "$first" "$floor" "<=" 2 ms
figure "scan: rescan, nothing changed" "$again" "$first" "<=" 0.1 ms

# The API: the same request with one client and with 20 at once.
read -r p50 p99 < <("$py" - "$port" <<'PY'
# Each client is a process of its own, so the figure is the server's and not the GIL's.
import http.client, multiprocessing, sys, time
port = int(sys.argv[1])
def client(n, out):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        c.request('GET', '/api/state')
        c.getresponse().read()
        times.append(time.perf_counter() - t)
    c.close()
    out.put(times)
q = lambda xs, p: sorted(xs)[int(p * (len(xs) - 1))]
if __name__ == '__main__':
    out = multiprocessing.Queue()
    client(400, out)
    one = out.get()
    procs = [multiprocessing.Process(target=client, args=(200, out)) for _ in range(20)]
    for p in procs: p.start()
    many = [t for _ in procs for t in out.get()]
    for p in procs: p.join()
    print(f'{q(one, 0.5) * 1e6:.0f} {q(many, 0.99) * 1e6:.0f}')
PY
)
echo "bench: api one-client p50=${p50}us 20-client p99=${p99}us" >&2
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
