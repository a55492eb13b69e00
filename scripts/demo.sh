#!/usr/bin/env bash
# The whole road on one machine: a host and a network audio target on two machines joined by
# one link (network namespaces), audio files uploaded with the controller, played to the
# target, and checked there bit for bit against the files, decoded independently.
#
#   bash scripts/demo.sh                a music-like FLAC piece and a DSD64 DSF tone, made here
#   bash scripts/demo.sh FILE...        your own files instead: FLAC, WAVE or AIFF (checked
#                                       against flac/sox decoding) and DSF (checked bit for bit)
#   bash scripts/demo.sh --stay [FILE...]  then keeps host, target and remote running and prints
#                                       the remote's page and MPD addresses until Ctrl-C
#
# VantorelleRemote runs on this machine (linked to the host's machine), with the demo's files
# as its library, one album per file: its page is at the address printed, and MPD clients
# connect to the MPD port printed (REMOTE_PORT=8080 and REMOTE_MPD_PORT=6600 fix the ports; by
# default the system picks free ones).
#
# Needs root for the namespaces. Everything it starts or creates is stopped and removed when
# it ends; KEEP=1 keeps the work folder (logs, received streams). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
stay=""
if [ "${1:-}" = "--stay" ]; then
    stay=yes
    shift
fi

bash scripts/setup.sh
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
host_bin=$root/$build/host/VantorelleHost
ctl_bin=$root/$build/controller/VantorelleController
target_bin=$root/$build/target/VantorelleTarget
remote_bin=$root/$build/remote/VantorelleRemote
audio_py=$root/scripts/demo_audio.py

work=$(mktemp -d /tmp/vantorelle-demo.XXXXXX)
ns_host=vtl-demo-host-$$
ns_target=vtl-demo-target-$$
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$ns_host" 2>/dev/null || true
    ip netns del "$ns_target" 2>/dev/null || true
    [ -n "${KEEP:-}" ] && echo "demo: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

say() { printf 'demo: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
on_host() { ip netns exec "$ns_host" "$@"; }
on_target() { ip netns exec "$ns_target" "$@"; }
ctl() { on_host "$ctl_bin" --command "$@"; }

[ "$(id -u)" -eq 0 ] || fail "the demo needs root (it makes two network namespaces)"

# The audio: a few seconds of plucked chords with reverb as 24-bit FLAC, and a DSD64 tone.
if [ $# -ge 1 ]; then
    files=()
    for f in "$@"; do files+=("$(readlink -f "$f")"); done
else
    i=0
    for chord in C4:E4 G4:B4 A3:E4 F3:C4 E4:G4 D4:A4 G3:D4 C4:G4; do
        sox -q -n -r 44100 -b 24 -c 2 "$work/note$i.wav" \
            synth 0.6 pluck "${chord%%:*}" pluck "${chord##*:}" fade 0 0.6 0.15
        i=$((i + 1))
    done
    sox -q "$work"/note*.wav "$work/music.wav" reverb 40 gain -n -3
    flac -s -f --best -T "TITLE=Eight plucked chords" -o "$work/music.flac" "$work/music.wav" \
        2>/dev/null
    python3 "$audio_py" dsf "$work/tone.dsf" 3
    files=("$work/music.flac" "$work/tone.dsf")
fi

# Two machines joined by one link, one link-local address each.
ip netns add "$ns_host"
ip netns add "$ns_target"
ip link add vtl-h$$ type veth peer name vtl-t$$
ip link set vtl-h$$ netns "$ns_host"
ip link set vtl-t$$ netns "$ns_target"
on_host ip link set lo up
on_target ip link set lo up
on_host ip link set vtl-h$$ addrgenmode none
on_target ip link set vtl-t$$ addrgenmode none
on_host ip addr add fe80::a/64 dev vtl-h$$ nodad
on_target ip addr add fe80::b/64 dev vtl-t$$ nodad
on_host ip link set vtl-h$$ up
on_target ip link set vtl-t$$ up

mkdir -p "$work/received"
printf '[global]\nDebug=stdout\n' >"$work/host.inf"
# Started directly (not through a shell function), so that $! is the program itself.
ip netns exec "$ns_host" "$host_bin" "$work/host.inf" DemoHost >"$work/host.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_target" "$target_bin" --name DemoTarget --out "$work/received" \
    >"$work/target.log" 2>&1 &
pids+=($!)

# The host is found by multicast discovery, as a controller on another machine would find it.
host=""
for _ in $(seq 1 20); do
    host=$(ctl list 2>/dev/null | awk '$2 == "DemoHost" { print $1; exit }') || true
    [ -n "$host" ] && break
    sleep 0.5
done
[ -n "$host" ] || fail "the host was not found by discovery"
say "host DemoHost found at $host"

target=""
for _ in $(seq 1 20); do
    target=$(ctl target "$host" | awk '/DemoTarget/ { print $1; exit }') || true
    [ -n "$target" ] && break
    sleep 0.5
done
[ -n "$target" ] || fail "the host did not find the target"
say "target DemoTarget found by the host at $target"

# The remote on this machine, joined to the host's machine by a link of its own; its library
# is the demo's files, one album folder each.
ip link add vtl-r$$ type veth peer name vtl-p$$
ip link set vtl-p$$ netns "$ns_host"
ip link set vtl-r$$ addrgenmode none
on_host ip link set vtl-p$$ addrgenmode none
ip addr add fe80::c/64 dev vtl-r$$ nodad
on_host ip addr add fe80::d/64 dev vtl-p$$ nodad
ip link set vtl-r$$ up
on_host ip link set vtl-p$$ up
for file in "${files[@]}"; do
    album="$work/library/$(basename "${file%.*}")"
    mkdir -p "$album"
    cp "$file" "$album/"
done
"$remote_bin" --music "$work/library" --state "$work/remote" --listen "[::]:${REMOTE_PORT:-0}" \
    --mpd "[::]:${REMOTE_MPD_PORT:-0}" >"$work/remote.log" 2>&1 &
pids+=($!)
page=""
for _ in $(seq 1 50); do
    page=$(sed -n 's/^VantorelleRemote ready: //p' "$work/remote.log")
    [ -n "$page" ] && break
    sleep 0.1
done
[ -n "$page" ] || fail "the remote did not start: $(cat "$work/remote.log")"
mpd_port=$(sed -n 's/^VantorelleRemote MPD: .*:\([0-9]*\)$/\1/p' "$work/remote.log")
say "the remote serves its page at $page and MPD clients on port $mpd_port"

streams=0
for file in "${files[@]}"; do
    name=$(basename "$file")
    say "--- $name"
    ctl upload "$host" "$file" >/dev/null || fail "upload of $name"
    ctl tag "$host" | sed 's/^/demo:   track /'
    # The host negotiates while it handles Connect: the next answer shows the stream playing.
    ctl connect "$host" "$target" || fail "connect"
    state=$(ctl status "$host" || true)
    if [ "$state" = "Disconnect" ]; then
        # What the host and the target said while they negotiated, for the report.
        tail -n 40 "$work/host.log" | sed 's/^/demo:   host: /'
        tail -n 10 "$work/target.log" | sed 's/^/demo:   target: /'
        fail "the host could not start a stream to the target"
    fi
    started=$(date +%s.%N)
    for _ in $(seq 1 120); do
        sleep 0.5
        state=$(ctl status "$host" || true)
        [ "$state" = "Disconnect" ] && break
    done
    ended=$(date +%s.%N)
    [ "$state" = "Disconnect" ] || fail "the play did not end"
    streams=$((streams + 1))
    summary=""
    for _ in $(seq 1 50); do
        summary=$(grep "^stream $streams: " "$work/target.log" || true)
        [ -n "$summary" ] && break
        sleep 0.1
    done
    [ -n "$summary" ] || fail "the target wrote no summary for the stream"
    say "played to the target in $(awk "BEGIN { printf \"%.1f\", $ended - $started }") s; it reports:"
    say "  $summary"
    received=$(sed -n 's/.* file=\(.*\)$/\1/p' <<<"$summary")
    if [[ "${name,,}" == *.dsf ]]; then
        verdict=$(python3 "$audio_py" verify-dsd "$received" "$file") || ok=no
    else
        if [[ "${name,,}" == *.flac ]]; then
            flac -s -d -c --force-raw-format --endian=little --sign=signed "$file" \
                >"$work/reference.raw"
        else
            sox -q "$file" -t raw -e signed -L "$work/reference.raw"
        fi
        verdict=$(python3 "$audio_py" verify-pcm "$received" "$work/reference.raw" \
            $(($(soxi -p "$file") / 8))) || ok=no
    fi
    say "$verdict"
    [ "${ok:-yes}" = yes ] || fail "$name did not reach the target bit-perfect"
done
say "all ${#files[@]} file(s) went from the controller through the host to the target bit-perfect"

albums=$(python3 -c 'import json, sys, urllib.request
print(len(json.load(urllib.request.urlopen(sys.argv[1] + "api/library"))["albums"]))' "$page") ||
    fail "the remote's library cannot be read"
[ "$albums" = "${#files[@]}" ] || fail "the remote lists $albums album(s), not ${#files[@]}"
say "the remote lists the ${#files[@]} file(s) as albums"
greeting=$(python3 -c 'import socket, sys
s = socket.create_connection(("::1", int(sys.argv[1])), timeout=10)
print(s.recv(64).decode().strip())' "$mpd_port") || fail "the remote's MPD port does not answer"
say "the remote's MPD port answers: $greeting"

if [ -n "$stay" ]; then
    say "host, target and remote keep running: open $page in a browser on this machine"
    say "(pick DemoTarget, an album, and play), or drive it from an MPD client:"
    say "  mpc -h ::1 -p $mpd_port enable 1; mpc -h ::1 -p $mpd_port add /; mpc -h ::1 -p $mpd_port play"
    say "Ctrl-C ends the demo"
    trap 'exit 0' INT TERM
    while :; do sleep 1; done
fi
