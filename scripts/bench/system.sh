#!/usr/bin/env bash
# System-level benchmarks: the programs themselves, on this machine, each figure held against a
# floor or a peer measured in the same run. Hosts and targets run on two machines made of
# network namespaces joined by veth; VantorelleTarget receives, stamping every datagram's
# arrival and every level it reports (--stamps).
#
#   bash scripts/bench/system.sh            the full durations (about 25 minutes after the build)
#   QUICK=1 bash scripts/bench/system.sh    short durations, to try it out (a few minutes)
#   STEPS=upload,readers bash scripts/bench/system.sh   only the steps named
#
# Steps: micro (scripts/bench/micro.sh), punctuality, cpu, seek, list, upload, readers, memory,
# rate; all of them when STEPS is empty or unset.
# Needs root (namespaces, real-time priority). KEEP=1 keeps the work folder (logs, stamps,
# received streams); RATE_SERIAL=1 runs the four rate-control runs one after another instead of
# side by side (each pair has its own namespaces; side by side they take a quarter of the time).
# BENCH_CPU is the CPU that cyclictest and the punctuality host share (default: the last one).
# Everything it starts or creates is stopped and removed when it ends, also on failure or
# Ctrl-C. It exits non-zero when a figure missed its target or a step failed.
#
# How to read a line (printed by `figure`, scripts/bench/lib.sh):
#   NAME  value=V reference=R ratio=V/R target<=T ok|MISSED
# V is what the program did, R the floor or peer measured in this run, T the ratio to beat.
#   punctuality: burst-interval error p99   p99 of |interval between bursts - median interval|
#                                           at the target, vs the p99 wake-up latency of
#                                           cyclictest -m -p99 -i1000 on the same CPU just before
#   punctuality: late bursts                bursts more than one cycle later than due, vs
#                                           cyclictest's wake-ups later than one cycle (1000 us);
#                                           with none on either side the reference counts as 1
#   punctuality: with the remote beside     the burst-interval error p99 of the same stream again,
#                                           VantorelleRemote running on the host's machine with
#                                           its library (2000 files) and 20 connections asking
#                                           GET /api/state all along (scripts/bench/http_load.cpp),
#                                           vs the first stream's (within 10 %)
#   sender CPU: FORMAT                      host CPU seconds (user + system, all threads) over
#                                           the stream, vs scripts/bench/bare_sender.cpp sending
#                                           datagrams of the same mean size at the same cycle,
#                                           as many in all, for as long
#   upload time: FILE                       controller upload over loopback, wall time, vs the
#                                           dry run (--null) of the same file plus a raw TCP copy
#                                           of the bytes the host stores
#   upload host RSS: FILE                   the host's peak resident memory after the upload, vs
#                                           1.05 x stored bytes + 32 MiB (target ratio 1);
#                                           stored bytes = (length + 6 s of lead-in and tail
#                                           silence) x bytes per second as sent
#   controller RSS: KIND                    the controller's peak resident memory uploading a
#                                           file 4 times as long, vs the shorter one: 1.1 allows
#                                           noise, a buffer that grows with the file shows ~4
#   reader: KIND dry run CPU                --null of the file, CPU seconds, vs flac -d -c of the
#                                           same file (FLAC) or cat of it (WAVE, DSF), both warm;
#                                           CPU, as the controller pauses 3 s before it ends.
#                                           WAVE and DSF: the reading alone, each side less the
#                                           same for a 1-s file of the same kind (the
#                                           controller's start-up, loading the decoding
#                                           libraries, costs as much CPU as cat of 2 minutes of
#                                           192 kHz audio), medians of 5
#   rate control PPM: follow time           seconds from the first reported level until the
#                                           median of the last 5 s of levels, taken at every
#                                           report, stays within one packet of the target level
#                                           (5 s at the earliest), vs 20 s
#   rate control PPM: level error p99       p99 of |level - target| over every level reported
#                                           from then on (to 2 s before the end), in packets, vs
#                                           one packet (target: 2); beside it the same in ms and
#                                           the p99 wake-up latency of cyclictest run meanwhile,
#                                           the machine's own stalls
#   rate control PPM: bit-exact bytes       bytes of the file found unchanged in the received
#                                           stream, framed by silence, vs the file's bytes
#   responsiveness: list                    wall time of --command list finding one host over
#                                           veth (median of 5), vs the discovery windows: 3
#                                           passes x 30 ms x interfaces + 2 x 100 ms per host +
#                                           100 ms per receiver
#   responsiveness: seek                    from the start of a seek command (10 s ahead) to
#                                           the first datagram of the new position plus the
#                                           level then buffered before it (when it is heard),
#                                           vs 550 ms + latency
# The last line says whether every figure met its target.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bench=$root/scripts/bench
# shellcheck source=lib.sh
. "$bench/lib.sh"

say() { printf 'bench: %s\n' "$*" >&2; }
# True when the step is to run.
want() { [ -z "${STEPS:-}" ] || [[ ",$STEPS," == *",$1,"* ]]; }
fail() {
    say "FAILED: $*"
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "the benchmarks need root (network namespaces, real-time priority)"

if [ "${QUICK:-0}" = 1 ]; then
    punct_s=10 cpu_s=10 upload_s=60 reader_s=30 rate_s=60 mem_short=5 mem_long=20 seek_s=30
else
    punct_s=60 cpu_s=60 upload_s=600 reader_s=120 rate_s=600 mem_short=30 mem_long=120 seek_s=30
fi
settle_s=10 # audio beyond the measured duration, for the sender to settle
follow_window_s=5 # the level's median over this long must stay within one packet...
follow_limit_s=20 # ...within this time
latency_ms=100

# The micro-benchmarks first, when they are there: one step, counted as one miss if it fails.
if want micro && [ -f "$bench/micro.sh" ]; then
    say "micro-benchmarks (scripts/bench/micro.sh)"
    bash "$bench/micro.sh" || BENCH_MISSED=$((BENCH_MISSED + 1))
fi

bash scripts/setup.sh
command -v cyclictest >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rt-tests \
    >/dev/null
command -v cyclictest >/dev/null || fail "cyclictest (package rt-tests) is missing"
build=${BUILD_DIR:-build-sysbench}
say "building ($build, Release)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target VantorelleHost VantorelleController VantorelleTarget \
    VantorelleRemote >/dev/null
host_bin=$root/$build/host/VantorelleHost
ctl_bin=$root/$build/controller/VantorelleController
remote_bin=$root/$build/remote/VantorelleRemote
target_bin=$root/$build/target/VantorelleTarget
py() { python3 "$bench/sysbench.py" "$@"; }
# One key=value word of a result line.
get() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

work=$(mktemp -d /tmp/vantorelle-bench.XXXXXX)
c++ -std=c++20 -O2 -o "$work/bare_sender" "$bench/bare_sender.cpp"
c++ -std=c++20 -O2 -o "$work/http_load" "$bench/http_load.cpp"
bare=$work/bare_sender

pids=()
namespaces=()
cleanup() {
    trap - EXIT INT TERM
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
    if [ -n "${KEEP:-}" ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ncpu=$(nproc)
cpu=${BENCH_CPU:-$((ncpu - 1))}
other_cpu=$(((cpu + 1) % ncpu))

# Pairs: two namespaces joined by one veth link; the host side fe80::a, the other fe80::b.
declare -A NS_H NS_T LINK_H HOST_PID TARGET_PID HOST_ADDR TARGET_ADDR STREAMS
make_pair() {
    local pair=$1 h=vtb-$1-h-$$ t=vtb-$1-t-$$ lh=vb$$$1h lt=vb$$$1t
    ip netns add "$h"
    namespaces+=("$h")
    ip netns add "$t"
    namespaces+=("$t")
    ip link add "$lh" type veth peer name "$lt"
    ip link set "$lh" netns "$h"
    ip link set "$lt" netns "$t"
    local n l a
    for n in "$h:$lh:a" "$t:$lt:b"; do
        IFS=: read -r n l a <<<"$n"
        ip netns exec "$n" ip link set lo up
        ip netns exec "$n" ip link set "$l" addrgenmode none
        ip netns exec "$n" ip addr add "fe80::$a/64" dev "$l" nodad
        ip netns exec "$n" ip link set "$l" up
    done
    NS_H[$pair]=$h
    NS_T[$pair]=$t
    LINK_H[$pair]=$lh
    STREAMS[$pair]=0
}
ctl_in() {
    local ns=$1
    shift
    ip netns exec "$ns" "$ctl_bin" --command "$@"
}

# The host of a pair (name BenchHost<pair>), optionally pinned to one CPU; its address as its
# own namespace's list finds it.
start_host() {
    local pair=$1 pin=${2:-}
    printf '[global]\nDebug=stdout\nCycleTime=1000\n' >"$work/host-$pair.inf"
    if [ -n "$pin" ]; then
        ip netns exec "${NS_H[$pair]}" taskset -c "$pin" "$host_bin" "$work/host-$pair.inf" \
            "BenchHost$pair" >>"$work/host-$pair.log" 2>&1 &
    else
        ip netns exec "${NS_H[$pair]}" "$host_bin" "$work/host-$pair.inf" "BenchHost$pair" \
            >>"$work/host-$pair.log" 2>&1 &
    fi
    HOST_PID[$pair]=$!
    pids+=($!)
    local host=""
    for _ in $(seq 1 40); do
        host=$(ctl_in "${NS_H[$pair]}" list 2>/dev/null |
            awk -v n="BenchHost$pair" '$2 == n { print $1; exit }') || true
        [ -n "$host" ] && break
        sleep 0.5
    done
    [ -n "$host" ] || fail "host BenchHost$pair was not found"
    HOST_ADDR[$pair]=$host
}
stop_host() {
    local pid=${HOST_PID[$1]} kept=() p
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    pids=("${kept[@]}")
}
start_target() {
    local pair=$1
    shift
    mkdir -p "$work/received-$pair"
    ip netns exec "${NS_T[$pair]}" "$target_bin" --name "BenchTarget$pair" \
        --out "$work/received-$pair" --stamps "$work/stamps-$pair" --latency "$latency_ms" "$@" \
        >"$work/target-$pair.log" 2>&1 &
    TARGET_PID[$pair]=$!
    pids+=($!)
    local target=""
    for _ in $(seq 1 40); do
        target=$(ctl_in "${NS_H[$pair]}" target "${HOST_ADDR[$pair]}" 2>/dev/null |
            awk -v n="BenchTarget$pair" '$0 ~ n { print $1; exit }') || true
        [ -n "$target" ] && break
        sleep 0.5
    done
    [ -n "$target" ] || fail "the host of pair $pair did not find its target"
    TARGET_ADDR[$pair]=$target
}

# A step that could not be measured: one line in place of its figures, counted as a miss.
step_failed() {
    printf '%-46s STEP FAILED: %s\n' "$1" "$2"
    BENCH_MISSED=$((BENCH_MISSED + 1))
}
# Uploads a file to the pair's host to play it; false when the upload failed twice. The host
# handles uploads on its main thread, which it puts in the idle scheduling class: on a machine
# busy with other work that thread may not store a large block within the 2 s the controller
# waits for its acknowledgement. For uploads that only prepare a measurement, the main thread
# runs in the normal class and goes back to idle afterwards; the upload figures do not do this.
upload() {
    local attempt ok=1
    chrt -o -p 0 "${HOST_PID[$1]}" 2>/dev/null || true
    for attempt in 1 2; do
        if ctl_in "${NS_H[$1]}" upload "${HOST_ADDR[$1]}" "$2" >>"$work/ctl-$1.log" 2>&1; then
            ok=0
            break
        fi
        say "upload of $(basename "$2") to pair $1 failed (attempt $attempt)"
    done
    chrt -i -p 0 "${HOST_PID[$1]}" 2>/dev/null || true
    return "$ok"
}
# Connects the pair's host to its target (asking again when the stream does not start).
connect() {
    local pair=$1 state=""
    for _ in 1 2 3; do
        ctl_in "${NS_H[$pair]}" connect "${HOST_ADDR[$pair]}" "${TARGET_ADDR[$pair]}" \
            >>"$work/ctl-$pair.log" 2>&1 || fail "connect in pair $pair"
        for _ in $(seq 1 10); do
            state=$(ctl_in "${NS_H[$pair]}" status "${HOST_ADDR[$pair]}" 2>/dev/null || true)
            [ "$state" = "Disconnect" ] || return 0
            sleep 0.5
        done
    done
    fail "the host of pair $pair could not start a stream"
}
# Waits for the play to end and for the target's summary of it: STREAMS[pair] is its number.
wait_end() {
    local pair=$1 limit=$2 state=""
    for _ in $(seq 1 "$limit"); do
        sleep 1
        state=$(ctl_in "${NS_H[$pair]}" status "${HOST_ADDR[$pair]}" 2>/dev/null || true)
        [ "$state" = "Disconnect" ] && break
    done
    [ "$state" = "Disconnect" ] || fail "the play in pair $pair did not end"
    local n=$((STREAMS[$pair] + 1))
    for _ in $(seq 1 100); do
        grep -q "^stream $n: " "$work/target-$pair.log" && break
        sleep 0.1
    done
    grep -q "^stream $n: " "$work/target-$pair.log" || fail "no summary of stream $n in pair $pair"
    STREAMS[$pair]=$n
}
summary() { grep "^stream $2: " "$work/target-$1.log"; }

# ---- audio
say "making the audio (work folder $work)"
if want punctuality; then
    sox -q -n -r 44100 -b 32 -c 2 "$work/punct.wav" synth "$punct_s" pinknoise gain -6
fi
if want cpu; then
    sox -q -n -r 768000 -b 32 -c 2 "$work/pcm768.wav" synth "$cpu_s" pinknoise gain -6
    py dsd "$work/dsd512.dsf" 512 "$cpu_s"
fi
if want upload || want readers; then
    sox -q -n -r 192000 -b 24 -c 2 "$work/upload.flac" synth "$upload_s" pinknoise gain -12
    py dsd "$work/upload.dsf" 256 "$upload_s"
fi
if want readers; then
    sox -q -n -r 192000 -b 24 -c 2 "$work/reader.wav" synth "$reader_s" pinknoise gain -12
    sox -q -n -r 192000 -b 24 -c 2 "$work/reader1.wav" synth 1 pinknoise gain -12
    py dsd "$work/upload1.dsf" 256 1
fi
if want memory; then
    for len in "$mem_short" "$mem_long"; do
        sox -q -n -r 96000 -b 24 -c 2 "$work/mem$len.wav" synth "$len" pinknoise gain -12
        sox -q "$work/mem$len.wav" "$work/mem$len.aiff"
        py dsd "$work/mem$len.dsf" 64 "$len"
        py dsd "$work/mem$len.dff" 64 "$len"
    done
fi
if want rate; then
    sox -q -n -r 44100 -b 32 -c 2 "$work/rate.wav" synth "$((rate_s + settle_s))" pinknoise \
        gain -6
    sox -q "$work/rate.wav" -t raw "$work/rate.raw"
fi
if want seek; then
    py ramp "$work/ramp.wav" "$seek_s"
fi

# The same stream with VantorelleRemote on the host's machine (its namespace: the remote finds
# the host and follows its reports, as at home), its library scanned as it starts and 20
# connections asking for its state all the while; the error p99 against $1, the stream's
# without it.
punctuality_remote() {
    local without=$1 a t port="" rpid lpid
    mkdir -p "$work/remote-music"
    sox -q -n -r 44100 -b 16 -c 2 "$work/remote-one.wav" synth 0.2 sine 440
    for a in $(seq 1 400); do
        mkdir -p "$work/remote-music/Album $a"
        for t in 1 2 3 4 5; do
            cp "$work/remote-one.wav" "$work/remote-music/Album $a/$t.wav"
        done
    done
    ip netns exec "${NS_H[p]}" "$remote_bin" --music "$work/remote-music" \
        --state "$work/remote-state" --www "$root/remote/www" --listen 127.0.0.1:0 \
        >"$work/remote.log" 2>&1 &
    rpid=$!
    pids+=("$rpid")
    for _ in $(seq 1 100); do
        port=$(sed -n 's|^VantorelleRemote ready: http://[^:]*:\([0-9]*\)/$|\1|p' "$work/remote.log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    if [ -z "$port" ] || ! upload p "$work/punct.wav"; then
        step_failed "punctuality: with the remote beside" "the remote or the upload failed"
        return
    fi
    connect p
    (
        end=$((SECONDS + punct_s + 10))
        while [ "$SECONDS" -lt "$end" ]; do
            ip netns exec "${NS_H[p]}" "$work/http_load" "$port" /api/state 20 200 \
                >>"$work/remote-load.log" 2>&1 || break
        done
    ) &
    lpid=$!
    pids+=("$lpid")
    wait_end p $((punct_s + 60))
    kill "$lpid" "$rpid" 2>/dev/null || true
    wait "$lpid" "$rpid" 2>/dev/null || true
    local b
    b=$(py bursts "$work/stamps-p" "${STREAMS[p]}")
    say "stream with the remote: $b; API meanwhile, last round: $(grep p99_us \
        "$work/remote-load.log" | tail -1)"
    figure "punctuality: with the remote beside" "$(get "$b" p99_err_us)" "$without" "<=" 1.1 us
}

# ---- punctuality: cyclictest on the CPU the host is pinned to, then the stream
# Pair p serves the punctuality, sender CPU and seek steps.
pair_p=false
if want punctuality || want cpu || want seek; then
    pair_p=true
    make_pair p
    start_host p "$cpu"
    start_target p
    taskset -a -pc "$other_cpu" "${TARGET_PID[p]}" >/dev/null || true
fi
if want punctuality; then
    say "cyclictest on CPU $cpu for $((punct_s + 6)) s"
    # As many wake-ups as the stream has cycles: the audio plus 3 s of silence before and after.
    cyclictest -m -p99 -i1000 -t1 -a "$cpu" -l "$(((punct_s + 6) * 1000))" -h 20000 -q \
        >"$work/cyclictest.txt" 2>&1 || fail "cyclictest"
    cyc=$(py cyclictest "$work/cyclictest.txt" 1000)
    say "cyclictest: $cyc"
    say "punctuality: $punct_s s of 44.1 kHz 32-bit stereo at a 1 ms cycle"
    if upload p "$work/punct.wav"; then
        connect p
        wait_end p $((punct_s + 60))
        n=${STREAMS[p]}
        b=$(py bursts "$work/stamps-p" "$n")
        say "stream: $b"
        figure "punctuality: burst-interval error p99" "$(get "$b" p99_err_us)" \
            "$(get "$cyc" p99_us)" "<=" 1.5 us
        late=$(get "$b" late)
        cyc_late=$(get "$cyc" late)
        if [ "$late" = 0 ] && [ "$cyc_late" = 0 ]; then cyc_late=1; fi
        figure "punctuality: late bursts" "$late" "$cyc_late" "<=" 1.2
        punctuality_remote "$(get "$b" p99_err_us)"
    else
        step_failed "punctuality" "upload of punct.wav failed"
    fi
fi

# ---- sender CPU: the host streaming vs a bare loop sending the same datagrams
if want cpu; then
    ip netns exec "${NS_T[p]}" "$bare" sink 9999 &
    pids+=($!)
    for f in pcm768.wav dsd512.dsf; do
        say "sender CPU: $f for $cpu_s s"
        if ! upload p "$work/$f"; then
            step_failed "sender CPU: ${f%.*}" "upload of $f failed"
            continue
        fi
        before=$(get "$(py cpu "${HOST_PID[p]}")" cpu_s)
        connect p
        wait_end p $((cpu_s + 60))
        n=${STREAMS[p]}
        after=$(get "$(py cpu "${HOST_PID[p]}")" cpu_s)
        b=$(py bursts "$work/stamps-p" "$n")
        say "stream: $b"
        size=$(awk -v m="$(get "$b" mean_payload)" 'BEGIN { printf "%d", int((m + 23) / 8) * 8 }')
        per=$(get "$b" per_cycle) # datagrams per median cycle, over the whole stream
        cyc_us=$(awk -v c="$(get "$b" cycle_us)" 'BEGIN { printf "%d", c + 0.5 }')
        floor=$(ip netns exec "${NS_H[p]}" taskset -c "$cpu" "$bare" send "fe80::b%${LINK_H[p]}" \
            9999 "$size" "$per" "$cyc_us" "$(get "$b" seconds)")
        say "bare loop ($size-byte datagrams, $per per ${cyc_us}-us cycle): $floor"
        figure "sender CPU: ${f%.*}" "$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')" \
            "$(get "$floor" cpu_s)" "<=" 2 s
    done
fi

# ---- responsiveness: a seek while playing, and the host list over veth
if want seek; then
    say "seek: a $seek_s s ramp, 10 s ahead after 4 s of play"
    if upload p "$work/ramp.wav"; then
        connect p
        sleep 4
        t0=$(ip netns exec "${NS_H[p]}" python3 "$bench/sysbench.py" at "$ctl_bin" --command seek \
            "${HOST_ADDR[p]}" +10 | sed -n 's/^t0_ns=//p')
        wait_end p $((seek_s + 60))
        n=${STREAMS[p]}
        received=$(summary p "$n" | sed -n 's/.* file=\([^ ]*\).*/\1/p')
        s=$(py seek "$work/stamps-p" "$n" "$received" "$t0")
        say "seek: $s"
        figure "responsiveness: seek" "$(get "$s" heard_ms)" "$((550 + latency_ms))" "<=" 1 ms
    else
        step_failed "responsiveness: seek" "upload of ramp.wav failed"
    fi
fi
if $pair_p; then
    stop_host p
fi

# The controller alone in a namespace joined to the host's by veth: it finds the host there.
if want list; then
    make_pair l
    start_host l
    ifs=$(ip netns exec "${NS_T[l]}" ip -o link show up | wc -l)
    windows=$((3 * 30 * ifs + 2 * 100 + 100))
    times=()
    for _ in 1 2 3 4 5; do
        r=$(ip netns exec "${NS_T[l]}" python3 "$bench/sysbench.py" rusage "$ctl_bin" \
            --command list 2>/dev/null | tail -n 1)
        times+=("$(awk -v w="$(get "$r" wall_s)" 'BEGIN { printf "%d", w * 1000 }')")
    done
    say "list: ${times[*]} ms over $ifs interfaces"
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    figure "responsiveness: list" "$median" "$windows" "<=" 1.2 ms
    stop_host l
fi

# ---- upload over loopback, the host's memory, and the readers
if want upload || want readers || want memory; then
    make_pair u
fi
timed() { py rusage "$@" 2>/dev/null | tail -n 1; }
upload_figures() {
    local file=$1 label=$2 bytes_per_second=$3 seconds=$4
    start_host u
    local up dry tcp stored hwm
    dry=$(timed "$ctl_bin" --null "$file")
    DRY_CPU=$(get "$dry" cpu_s)
    up=$(ip netns exec "${NS_H[u]}" python3 "$bench/sysbench.py" rusage "$ctl_bin" --command \
        upload "${HOST_ADDR[u]}" "$file" 2>/dev/null | tail -n 1)
    hwm=$(awk '/^VmHWM:/ { print $2 * 1024 }' "/proc/${HOST_PID[u]}/status")
    # Beside the figure: the host's CPU seconds (start-up and the upload), which the load of
    # a shared machine changes less than the wall time of a host that stores at idle priority.
    local host_cpu
    host_cpu=$(get "$(py cpu "${HOST_PID[u]}")" cpu_s)
    stop_host u
    if [ "$(get "$up" status)" != 0 ]; then
        step_failed "upload: $label" "the upload failed ($up)"
        return 0
    fi
    stored=$(((seconds + 6) * bytes_per_second))
    tcp=$(py tcpcopy "$stored")
    say "upload $label: $up; dry run: $dry; TCP copy of $stored bytes: $tcp; host VmHWM $hwm;" \
        "host CPU ${host_cpu}s"
    figure "upload time: $label" "$(get "$up" wall_s)" \
        "$(awk -v d="$(get "$dry" wall_s)" -v t="$(get "$tcp" seconds)" 'BEGIN { print d + t }')" \
        "<=" 1.15 s
    figure "upload host RSS: $label" "$hwm" \
        "$(awk -v s="$stored" 'BEGIN { printf "%d", 1.05 * s + 32 * 1048576 }')" "<=" 1 B
}
if want upload; then
    upload_figures "$work/upload.flac" "FLAC 24-bit 192 kHz ${upload_s} s" $((192000 * 8)) \
        "$upload_s"
    flac_dry_cpu=$DRY_CPU
    upload_figures "$work/upload.dsf" "DSF DSD256 ${upload_s} s" $((2822400 * 4 * 2 / 8)) \
        "$upload_s"
fi

# CPU time, not wall time: the controller pauses 3 s before it ends whenever its log has a
# standard-error sink, which a dry run's wall time would count as reading.
if want readers; then
    say "readers"
    if [ -z "${flac_dry_cpu:-}" ]; then
        flac_dry_cpu=$(get "$(timed "$ctl_bin" --null "$work/upload.flac")" cpu_s)
    fi
    f=$(timed sh -c "flac -s -d -c '$work/upload.flac' >/dev/null")
    say "flac -d: $f"
    figure "reader: FLAC dry run CPU" "$flac_dry_cpu" "$(get "$f" cpu_s)" "<=" 1.1 s
    # The median CPU seconds of five runs of a command.
    median_cpu() {
        local i runs=()
        for i in 1 2 3 4 5; do runs+=("$(get "$(timed "$@")" cpu_s)"); done
        printf '%s\n' "${runs[@]}" | sort -g | sed -n 3p
    }
    for kind in WAVE:reader.wav:reader1.wav DSF:upload.dsf:upload1.dsf; do
        IFS=: read -r name long short <<<"$kind"
        cat "$work/$long" "$work/$short" >/dev/null
        cl=$(median_cpu sh -c "cat '$work/$long' >/dev/null")
        cs=$(median_cpu sh -c "cat '$work/$short' >/dev/null")
        dl=$(median_cpu "$ctl_bin" --null "$work/$long")
        ds=$(median_cpu "$ctl_bin" --null "$work/$short")
        say "$name: cat: ${cl}s, of 1 s ${cs}s; dry run: ${dl}s, of 1 s ${ds}s"
        figure "reader: $name dry run CPU" "$(awk -v a="$dl" -v b="$ds" 'BEGIN { print a - b }')" \
            "$(awk -v a="$cl" -v b="$cs" 'BEGIN { print a - b }')" "<=" 1.3 s
    done
fi

if want memory; then
    say "controller memory: ${mem_short} s and ${mem_long} s files"
    start_host u
    for ext in wav aiff dsf dff; do
        rss=()
        for len in "$mem_short" "$mem_long"; do
            r=$(ip netns exec "${NS_H[u]}" python3 "$bench/sysbench.py" rusage "$ctl_bin" \
                --command upload "${HOST_ADDR[u]}" "$work/mem$len.$ext" 2>/dev/null | tail -n 1)
            [ "$(get "$r" status)" = 0 ] && rss+=("$(get "$r" maxrss_kb)")
        done
        if [ "${#rss[@]}" -ne 2 ]; then
            step_failed "controller RSS: ${ext^^}" "an upload failed"
            continue
        fi
        figure "controller RSS: ${ext^^} ${mem_long} s vs ${mem_short} s" "${rss[1]}" "${rss[0]}" \
            "<=" 1.1 kB
    done
    stop_host u
fi

# ---- rate control: targets whose clocks run fast or slow
if want rate; then
    say "rate control: $((rate_s + settle_s)) s streams to targets at +-100 and +-500 ppm"
    rate_pairs=()
    i=0
    for ppm in 100 -100 500 -500; do
        i=$((i + 1))
        make_pair "r$i"
        start_host "r$i"
        start_target "r$i" --ppm "$ppm"
        if ! upload "r$i" "$work/rate.wav"; then
            step_failed "rate control $ppm ppm" "upload of rate.wav failed"
            stop_host "r$i"
            continue
        fi
        rate_pairs+=("r$i:$ppm")
        if [ -n "${RATE_SERIAL:-}" ]; then
            # cyclictest beside each run in turn, into one histogram file of its own per run.
            cyclictest -m -p99 -i1000 -t1 -a "$cpu" -h 20000 -q >"$work/cyclictest-r$i.txt" 2>&1 &
            cyc_pid=$!
            pids+=("$cyc_pid")
            connect "r$i"
            wait_end "r$i" $((rate_s + settle_s + 120)) >/dev/null
            kill -TERM "$cyc_pid" 2>/dev/null || true
            wait "$cyc_pid" 2>/dev/null || true
        fi
    done
    if [ -z "${RATE_SERIAL:-}" ]; then
        # The machine's stalls while the streams run: cyclictest beside them, until they end.
        cyclictest -m -p99 -i1000 -t1 -a "$cpu" -h 20000 -q >"$work/cyclictest-rate.txt" 2>&1 &
        cyc_pid=$!
        pids+=("$cyc_pid")
        for p in "${rate_pairs[@]}"; do connect "${p%%:*}"; done
        for p in "${rate_pairs[@]}"; do
            wait_end "${p%%:*}" $((rate_s + settle_s + 120)) >/dev/null
        done
        kill -TERM "$cyc_pid" 2>/dev/null || true
        wait "$cyc_pid" 2>/dev/null || true
    fi
    for p in "${rate_pairs[@]}"; do
        pair=${p%%:*} ppm=${p#*:}
        [ "$ppm" -gt 0 ] && ppm=+$ppm
        cyc_file=$work/cyclictest-rate.txt
        [ -n "${RATE_SERIAL:-}" ] && cyc_file=$work/cyclictest-$pair.txt
        cyc=$(py cyclictest "$cyc_file" 1000)
        r=$(py rate "$work/stamps-$pair" 1 "$follow_window_s")
        e=$(py exact "$(summary "$pair" 1 | sed -n 's/.* file=\([^ ]*\).*/\1/p')" "$work/rate.raw")
        say "$ppm ppm: $r; $e; cyclictest meanwhile: $cyc"
        figure "rate control $ppm ppm: follow time" "$(get "$r" follow_s)" "$follow_limit_s" \
            "<=" 1 s
        note="($(get "$r" p99_ms) ms, a packet $(get "$r" packet_ms) ms;"
        note+=" cyclictest p99 $(get "$cyc" p99_us) us)"
        figure "rate control $ppm ppm: level error p99" "$(get "$r" p99_packets)" 1 "<=" 2 \
            " packets" "$note"
        figure "rate control $ppm ppm: bit-exact bytes" \
            "$(($(get "$e" exact) * $(get "$e" bytes)))" "$(get "$e" bytes)" ">=" 1 B
        stop_host "$pair"
    done
fi

bench_finish
