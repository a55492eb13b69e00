#!/usr/bin/env python3
"""Audio makers and analysis of scripts/bench/system.sh, standard library only.

  sysbench.py dsd OUT.dsf|OUT.dff MULTIPLE SECONDS   stereo DSD at MULTIPLE x 44.1 kHz/64 of
                                                     a pseudo-random bit pattern (the readers and
                                                     the stream carry any bits alike)
  sysbench.py ramp OUT.wav SECONDS                   24-bit 44.1 kHz stereo WAVE whose left
                                                     sample is the frame number (from 1): every
                                                     position can be told from the audio
  sysbench.py cyclictest HISTOGRAM_FILE CYCLE_US     "p99_us=.. late=.. samples=.." of a
                                                     cyclictest -h run (late: wake-ups later than
                                                     one cycle)
  sysbench.py bursts STAMPS N                        burst timing of stream N of a target's
                                                     --stamps file
  sysbench.py rate STAMPS N WINDOW_S                 how the level followed its target: the
                                                     follow time of its WINDOW_S-second medians
                                                     and the p99 of its error after that
  sysbench.py seek STAMPS N RECEIVED.wav T0_NS       when audio from after a seek arrived
  sysbench.py rusage CMD...                          runs CMD: "wall_s=.. cpu_s=.. maxrss_kb=.."
  sysbench.py cpu PID                                CPU seconds (user + system) of process PID
  sysbench.py tcpcopy BYTES                          seconds to copy BYTES over TCP on [::1]
  sysbench.py at CMD...                              "t0_ns=.." (CLOCK_MONOTONIC), then runs CMD
  sysbench.py exact RECEIVED.wav REFERENCE.raw       the reference's bytes inside the received
                                                     stream, unchanged and framed by silence
All results are printed as key=value words on one line.
"""
import array
import bisect
import collections
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

DSD64 = 2822400
BLOCK = 4096  # DSF bytes per channel and block


def pattern_writer(f, total, seed=7):
    """Writes `total` bytes of a pseudo-random pattern (a prime-length tile, so no block
    repeats at a power-of-two distance; never one repeated byte, which would look like DSD
    silence)."""
    tile = random.Random(seed).randbytes(1_000_003)
    left = total
    while left > 0:
        n = min(left, len(tile))
        f.write(tile[:n])
        left -= n


def make_dsd(path, multiple, seconds):
    rate = DSD64 // 64 * multiple
    per_channel = rate * seconds // 8 // BLOCK * BLOCK
    body = per_channel * 2
    with open(path, 'wb') as f:
        if path.lower().endswith('.dsf'):
            fmt = struct.pack('<4sQIIIIIIQII', b'fmt ', 52, 1, 0, 2, 2, rate, 1,
                              per_channel * 8, BLOCK, 0)
            data = struct.pack('<4sQ', b'data', 12 + body)
            total = 28 + len(fmt) + len(data) + body
            f.write(struct.pack('<4sQQQ', b'DSD ', 28, total, 0) + fmt + data)
        else:
            fver = struct.pack('>4sQI', b'FVER', 4, 0x01050000)
            fs = struct.pack('>4sQI', b'FS  ', 4, rate)
            chnl = struct.pack('>4sQH4s4s', b'CHNL', 10, 2, b'SLFT', b'SRGT')
            name = b'not compressed'
            cmpr_body = b'DSD ' + bytes([len(name)]) + name
            cmpr_body += b'\0' * (len(cmpr_body) & 1)
            cmpr = struct.pack('>4sQ', b'CMPR', len(cmpr_body)) + cmpr_body
            prop_body = b'SND ' + fs + chnl + cmpr
            prop = struct.pack('>4sQ', b'PROP', len(prop_body)) + prop_body
            dsd = struct.pack('>4sQ', b'DSD ', body)
            form = 4 + len(fver) + len(prop) + len(dsd) + body
            f.write(struct.pack('>4sQ4s', b'FRM8', form, b'DSD ') + fver + prop + dsd)
        pattern_writer(f, body)


def make_ramp(path, seconds):
    frames = 44100 * seconds
    out = bytearray()
    for i in range(1, frames + 1):
        out += (i & 0xFFFFFF).to_bytes(3, 'little') + ((-i) & 0xFFFFFF).to_bytes(3, 'little')
    fmt = struct.pack('<4sIHHIIHH', b'fmt ', 16, 1, 2, 44100, 44100 * 6, 6, 24)
    head = struct.pack('<4sI4s', b'RIFF', 4 + len(fmt) + 8 + len(out), b'WAVE')
    with open(path, 'wb') as f:
        f.write(head + fmt + struct.pack('<4sI', b'data', len(out)) + out)


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


def cyclictest(path, cycle_us):
    counts = {}
    overflows = 0
    for line in open(path):
        if line.startswith('# Histogram Overflows:'):
            overflows = int(line.split(':')[1].split()[0])
        elif line[:1].isdigit():
            us, n = line.split()[:2]
            counts[int(us)] = int(n)
    total = sum(counts.values()) + overflows
    if total == 0:
        raise SystemExit(f'{path}: no cyclictest samples')
    seen = 0
    p99 = None
    for us in sorted(counts):
        seen += counts[us]
        if p99 is None and seen >= 0.99 * total:
            p99 = us
    if p99 is None:
        p99 = max(counts) + 1  # inside the overflows: at least past the histogram
    late = sum(n for us, n in counts.items() if us > cycle_us) + overflows
    print(f'p99_us={p99} late={late} samples={total}')


def read_stream(path, number):
    """Header fields, datagrams [(ns, bytes)] and levels [(ns, units)] of stream `number`."""
    head, datagrams, levels = None, [], []
    inside = False
    with open(path) as f:
        for line in f:
            if line.startswith('stream '):
                inside = int(line.split()[1]) == number
                if inside:
                    head = dict(w.split('=', 1) for w in line.split()[2:])
            elif not inside:
                continue
            elif line[0] == 'd':
                _, ns, n = line.split()
                datagrams.append((int(ns), int(n)))
            elif line[0] == 'l':
                _, ns, n = line.split()
                levels.append((int(ns), int(n)))
            elif line.startswith('end '):
                inside = False
    if head is None:
        raise SystemExit(f'{path}: no stream {number}')
    return head, datagrams, levels


BURST_GAP_NS = 150_000  # datagrams of one burst leave back to back: closer than this


def burst_starts(datagrams):
    starts = [datagrams[0][0]]
    for (a, _), (b, _) in zip(datagrams, datagrams[1:]):
        if b - a > BURST_GAP_NS:
            starts.append(b)
    return starts


def bursts(path, number):
    head, datagrams, _ = read_stream(path, number)
    if len(datagrams) < 3:
        raise SystemExit(f'{path}: stream {number} has too few datagrams')
    # The audio's own packets: the mute lead-in and tail are part of the stream, and timed
    # the same, so the whole stream counts.
    starts = burst_starts(datagrams)
    intervals = [b - a for a, b in zip(starts, starts[1:])]
    cycle = percentile(intervals, 50)
    errors = [abs(i - cycle) for i in intervals]
    late = sum(1 for i in intervals if i - cycle > cycle)
    payload = sum(n for _, n in datagrams)
    seconds = (datagrams[-1][0] - datagrams[0][0]) / 1e9
    print(f'bursts={len(starts)} cycle_us={cycle / 1000:.1f} '
          f'p99_err_us={percentile(errors, 99) / 1000:.1f} '
          f'max_err_us={max(errors) / 1000:.1f} late={late} datagrams={len(datagrams)} '
          f'payload_bytes={payload} mean_payload={payload / len(datagrams):.1f} '
          f'per_burst={len(datagrams) / len(starts):.2f} '
          f'per_cycle={len(datagrams) * cycle / 1e9 / seconds:.3f} seconds={seconds:.3f} '
          f'bytes_per_second={head["bytes_per_second"]}')


def rate(path, number, window_s):
    """How the level followed its target. The median of the levels reported in the last
    `window_s` seconds is taken at every report, once that much of the stream has passed: a
    median, so that the machine's stalls, which swing single levels, do not count as not
    following. Followed from the first report from which on every such median stays within one
    packet of the target; from then on, every level counts in the p99 of |level - target|."""
    head, datagrams, levels = read_stream(path, number)
    target = int(head['target'])
    bps = int(head['bytes_per_second'])
    payload = sum(n for _, n in datagrams) / max(1, len(datagrams))
    packet_units = payload * 10000.0 / bps  # one packet's audio in 100-us units
    # The audio part: from the first level reported until 2 s before the last, when the
    # stream's tail (silence, then the disconnect) is on its way.
    start = levels[0][0]
    stop = levels[-1][0] - 2_000_000_000
    kept = [(t, u) for t, u in levels if t <= stop]
    window_ns = int(window_s * 1e9)
    window = collections.deque()
    ordered = []  # the window's levels, sorted
    followed_at = None
    for t, u in kept:
        window.append((t, u))
        bisect.insort(ordered, u)
        while window[0][0] <= t - window_ns:
            del ordered[bisect.bisect_left(ordered, window.popleft()[1])]
        if t - start < window_ns:
            continue
        if abs(ordered[len(ordered) // 2] - target) > packet_units:
            followed_at = None
        elif followed_at is None:
            followed_at = t
    followed = followed_at is not None
    # Never followed: the follow time is the whole stream, and every level counts.
    errors = [abs(u - target) for t, u in kept if not followed or t >= followed_at]
    if not followed:
        followed_at = stop
    p99 = percentile(errors, 99) if errors else 0
    everything = [u for _, u in kept]
    to_bytes = bps / 10000.0
    print(f'followed={1 if followed else 0} follow_s={(followed_at - start) / 1e9:.2f} '
          f'p99_packets={p99 / packet_units:.3f} p99_ms={p99 / 10:.2f} '
          f'max_err_ms={max(errors, default=0) / 10:.1f} levels_after={len(errors)} '
          f'packet_bytes={payload:.0f} packet_ms={packet_units / 10:.2f} '
          f'level_min={min(everything)} level_max={max(everything)} '
          f'pp_bytes={(max(everything) - min(everything)) * to_bytes:.0f} '
          f'target={target} levels={len(kept)} duration_s={(stop - start) / 1e9:.1f}')


def wave_data(path):
    with open(path, 'rb') as f:
        data = f.read()
    at = 12
    while at + 8 <= len(data):
        tag, size = struct.unpack_from('<4sI', data, at)
        if tag == b'data':
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    raise SystemExit(f'{path}: no data chunk')


def seek(path, number, received, t0):
    _, datagrams, levels = read_stream(path, number)
    samples = array.array('i')
    samples.frombytes(wave_data(received))
    left = samples[0::2]
    ramp = [v >> 8 for v in left]
    # The old position's run ends where the ramp first breaks after the seek was asked for;
    # the new position starts at the next sample that continues a ramp.
    arrival_of = []  # (first byte offset, arrival ns) of every datagram
    offset = 0
    for ns, n in datagrams:
        arrival_of.append((offset, ns))
        offset += n
    import bisect
    offsets = [o for o, _ in arrival_of]

    def arrival(frame):
        i = bisect.bisect_right(offsets, frame * 8) - 1
        return arrival_of[max(0, i)][1]

    frame = None
    for i in range(1, len(ramp) - 1):
        if ramp[i - 1] != 0 and ramp[i] != ramp[i - 1] + 1 and arrival(i) >= t0:
            for j in range(i, len(ramp) - 1):
                if ramp[j] != 0 and ramp[j + 1] == ramp[j] + 1 and abs(ramp[j] - ramp[i - 1]) > 44100:
                    frame = j
                    break
            break
    if frame is None:
        raise SystemExit(f'{received}: no jump to a new position after the seek')
    t = arrival(frame)
    level = 0
    for ns, u in levels:
        if ns > t:
            break
        level = u
    delay_ms = (t - t0) / 1e6
    print(f'arrival_ms={delay_ms:.1f} level_ms={level / 10:.1f} heard_ms={delay_ms + level / 10:.1f} '
          f'from_position_s={ramp[frame] / 44100:.3f} before_s={ramp[frame - 1] / 44100 if frame else 0:.3f}')


def run_rusage(cmd):
    start = time.monotonic()
    p = subprocess.Popen(cmd)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    print(f'wall_s={wall:.3f} cpu_s={usage.ru_utime + usage.ru_stime:.3f} '
          f'maxrss_kb={usage.ru_maxrss} status={p.returncode}')
    return p.returncode


def cpu(pid):
    fields = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    ticks = os.sysconf('SC_CLK_TCK')
    print(f'cpu_s={(int(fields[11]) + int(fields[12])) / ticks:.3f}')


def tcpcopy(total):
    server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    server.bind(('::1', 0))
    server.listen(1)
    got = [0]

    def receive():
        conn, _ = server.accept()
        buffer = bytearray(1 << 20)
        while True:
            n = conn.recv_into(buffer)
            if n == 0:
                break
            got[0] += n
        conn.close()

    t = threading.Thread(target=receive)
    t.start()
    chunk = bytes(1 << 20)
    start = time.monotonic()
    client = socket.create_connection(('::1', server.getsockname()[1]))
    left = total
    while left > 0:
        n = min(left, len(chunk))
        client.sendall(memoryview(chunk)[:n])
        left -= n
    client.close()
    t.join()
    seconds = time.monotonic() - start
    server.close()
    if got[0] != total:
        raise SystemExit(f'tcpcopy: {got[0]} of {total} bytes arrived')
    print(f'seconds={seconds:.3f} bytes={total}')


def exact(received, reference):
    got = wave_data(received)
    want = open(reference, 'rb').read()
    at = got.find(want)
    framed = at >= 0 and not any(got[:at]) and not any(got[at + len(want):])
    print(f'exact={1 if framed else 0} bytes={len(want)} received={len(got)} '
          f'lead={at if at >= 0 else -1}')


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == 'dsd':
        make_dsd(args[0], int(args[1]), int(args[2]))
    elif cmd == 'ramp':
        make_ramp(args[0], int(args[1]))
    elif cmd == 'cyclictest':
        cyclictest(args[0], int(args[1]))
    elif cmd == 'bursts':
        bursts(args[0], int(args[1]))
    elif cmd == 'rate':
        rate(args[0], int(args[1]), float(args[2]))
    elif cmd == 'seek':
        seek(args[0], int(args[1]), args[2], int(args[3]))
    elif cmd == 'rusage':
        return run_rusage(args)
    elif cmd == 'cpu':
        cpu(int(args[0]))
    elif cmd == 'at':
        print(f't0_ns={time.monotonic_ns()}', flush=True)
        return subprocess.call(args)
    elif cmd == 'exact':
        exact(args[0], args[1])
    elif cmd == 'tcpcopy':
        tcpcopy(int(args[0]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
