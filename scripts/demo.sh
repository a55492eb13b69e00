#!/usr/bin/env bash
# The whole road on one machine: two hosts on a private link, audio uploaded to the first and
# played to the recorder ("Vedivur") of the second, which records it into its own memory.
#
#   bash scripts/demo.sh            a 6-second 1 kHz tone made with sox
#   bash scripts/demo.sh FILE       any WAVE, AIFF, FLAC, DSF or DFF file (the recorder takes
#                                   32-bit stereo PCM at 44.1/48 kHz and their multiples, and
#                                   stereo DSD; a single 16- or 24-bit file is widened to 32)
#
# Needs root (network namespaces). Everything it creates is removed when it ends; KEEP=1 keeps
# the work folder with both hosts' logs, DEMO_DEBUG=debug makes those logs go down to debug.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
host_bin=$PWD/$build/host/VantorelleHost
ctl_bin=$PWD/$build/controller/VantorelleController

work=$(mktemp -d /tmp/vantorelle-demo.XXXXXX)
ns_a=vtl-demo-a-$$
ns_b=vtl-demo-b-$$
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

say() { printf 'demo: %s\n' "$*"; }
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

if [ $# -ge 1 ]; then
    audio=$(readlink -f "$1")
else
    audio=$work/tone.wav
    sox -n -r 44100 -b 16 -c 2 "$audio" synth 6 sine 1000 vol 0.5
fi

# Two machines joined by one link: link-local addresses, IPv6 multicast between them.
ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add vtl-a type veth peer name vtl-b
ip link set vtl-a netns "$ns_a"
ip link set vtl-b netns "$ns_b"
in_a ip link set lo up
in_b ip link set lo up
# One link-local address per end (no second, generated one), as on a plain LAN machine.
in_a ip link set vtl-a addrgenmode none
in_b ip link set vtl-b addrgenmode none
in_a ip addr add fe80::a/64 dev vtl-a nodad
in_b ip addr add fe80::b/64 dev vtl-b nodad
in_a ip link set vtl-a up
in_b ip link set vtl-b up
sleep 1

# Each host reads its settings from the file named on its command line; logs to standard output.
printf '[global]\nDebug=stdout\n' >"$work/host.inf"
in_a "$host_bin" "$work/host.inf" DemoPlayer ${DEMO_DEBUG:-} >"$work/player.log" 2>&1 &
pids+=($!)
in_b "$host_bin" "$work/host.inf" DemoRecorder ${DEMO_DEBUG:-} >"$work/recorder.log" 2>&1 &
pids+=($!)
sleep 2

say "hosts seen from the player's machine:"
in_a "$ctl_bin" --command list | tee "$work/hosts"
player=$(awk '$2 == "DemoPlayer" { print $1; exit }' "$work/hosts")
recorder=$(awk '$2 == "DemoRecorder" { print $1; exit }' "$work/hosts")
[ -n "$player" ] && [ -n "$recorder" ] || { say "both hosts must be listed"; exit 1; }

say "uploading $(basename "$audio") to DemoPlayer at $player"
in_a "$ctl_bin" --command upload "$player" "$audio" >/dev/null
say "tracks on DemoPlayer:"
in_a "$ctl_bin" --command tag "$player"

say "audio targets DemoPlayer finds:"
in_a "$ctl_bin" --command target "$player" | tee "$work/targets"
target=$(awk '/DemoRecorder\(Vedivur\)/ { print $1; exit }' "$work/targets")
[ -n "$target" ] || { say "the recorder of DemoRecorder was not found"; exit 1; }

say "connecting DemoPlayer to $target and playing"
in_a "$ctl_bin" --command connect "$player" "$target"
state=""
for _ in $(seq 1 120); do
    sleep 1
    state=$(in_a "$ctl_bin" --command status "$player" || true)
    left=$(in_a "$ctl_bin" --command time "$player" || true)
    say "DemoPlayer: ${state:-?} ${left:+(left $left)}"
    [ "$state" = "Disconnect" ] && break
done
[ "$state" = "Disconnect" ] || { say "the play did not end"; exit 1; }

say "DemoRecorder's memory now holds the recording, closed by its tag (position in seconds):"
in_a "$ctl_bin" --command tag "$recorder" | tee "$work/recorded"
grep -q 'Recorder' "$work/recorded" || { say "no recording on DemoRecorder"; exit 1; }
say "done: the tone went from DemoPlayer's memory over the link into DemoRecorder's memory"
