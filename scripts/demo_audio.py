#!/usr/bin/env python3
"""Audio helpers of the demo, standard library only.

  demo_audio.py dsf OUT SECONDS
      writes a stereo DSD64 DSF file: a tone of 882 Hz on the left and 441 Hz on the right,
      made by a second-order delta-sigma modulator.
  demo_audio.py verify-pcm RECEIVED.wav REFERENCE.raw BYTES_PER_SAMPLE
      checks that the received WAVE file holds the reference (raw interleaved little-endian
      signed samples of BYTES_PER_SAMPLE bytes, as `flac -d --force-raw-format` writes them)
      widened to 32-bit samples, whole, unchanged and framed only by digital silence.
  demo_audio.py verify-dsd RECEIVED.dsf REFERENCE.dsf
      checks that the received DSF file holds every bit of the reference's channels, whole,
      unchanged and framed only by DSD silence.

The checks print one line and exit with 0 when the audio is bit-perfect, 1 otherwise.
"""
import math
import struct
import sys

DSD64 = 2822400
BLOCK = 4096  # DSF bytes per channel and block


def riff_chunks(data, start):
    at = start
    while at + 8 <= len(data):
        tag = data[at:at + 4]
        size = struct.unpack_from('<I', data, at + 4)[0]
        yield tag, data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)


def wave_payload(path):
    data = open(path, 'rb').read()
    if data[:4] != b'RIFF' or data[8:12] != b'WAVE':
        raise ValueError(f'{path}: not a WAVE file')
    fmt = payload = None
    for tag, body in riff_chunks(data, 12):
        if tag == b'fmt ':
            fmt = body
        elif tag == b'data':
            payload = body
    if fmt is None or payload is None:
        raise ValueError(f'{path}: no fmt or data chunk')
    channels, rate = struct.unpack_from('<HI', fmt, 2)
    bits = struct.unpack_from('<H', fmt, 14)[0]
    return channels, rate, bits, payload


def dsf_channels(path):
    """The bit streams of a DSF file's channels, as bytes (least significant bit first)."""
    data = open(path, 'rb').read()
    if data[:4] != b'DSD ' or data[28:32] != b'fmt ':
        raise ValueError(f'{path}: not a DSF file')
    channels, rate, bits, samples, block = struct.unpack_from('<IIIQI', data, 28 + 24)
    if bits != 1:
        raise ValueError(f'{path}: {bits} bits per sample, want 1 (least significant bit first)')
    at = 28 + struct.unpack_from('<Q', data, 32)[0]
    if data[at:at + 4] != b'data':
        raise ValueError(f'{path}: no data chunk after fmt')
    size = struct.unpack_from('<Q', data, at + 4)[0] - 12
    body = data[at + 12:at + 12 + size]
    streams = [bytearray() for _ in range(channels)]
    for start in range(0, len(body), block * channels):
        for c in range(channels):
            streams[c] += body[start + c * block:start + (c + 1) * block]
    used = samples // 8
    return rate, [bytes(s[:used]) for s in streams]


def framed(received, reference, silent):
    """Where the reference starts inside received, when everything around it is silence."""
    at = received.find(reference)
    if at < 0:
        return None
    before, after = received[:at], received[at + len(reference):]
    if not all(silent(part) for part in (before, after)):
        return None
    return at, len(after)


def write_dsf(path, seconds):
    # One period of each tone is a whole number of samples (3200 and 6400), so a few periods
    # of modulator output repeat without a seam.
    def modulate(freq, periods):
        n = DSD64 // freq * periods
        out = bytearray(n // 8)
        i1 = i2 = 0.0
        y = 1.0
        for k in range(n):
            x = 0.5 * math.sin(2 * math.pi * freq * k / DSD64)
            i1 += x - y
            i2 += i1 - y
            y = 1.0 if i2 >= 0 else -1.0
            if y > 0:
                out[k >> 3] |= 1 << (k & 7)
        return bytes(out)

    per_channel = DSD64 * seconds // 8
    channels = []
    for freq in (882, 441):
        tile = modulate(freq, 4 if freq == 882 else 2)
        channels.append((tile * (per_channel // len(tile) + 1))[:per_channel])
    blocks = (per_channel + BLOCK - 1) // BLOCK
    body = bytearray()
    for b in range(blocks):
        for ch in channels:
            part = ch[b * BLOCK:(b + 1) * BLOCK]
            body += part + bytes(BLOCK - len(part))
    fmt = struct.pack('<4sQIIIIIIQII', b'fmt ', 52, 1, 0, 2, 2, DSD64, 1,
                      per_channel * 8, BLOCK, 0)
    data = struct.pack('<4sQ', b'data', 12 + len(body))
    total = 28 + len(fmt) + len(data) + len(body)
    head = struct.pack('<4sQQQ', b'DSD ', 28, total, 0)
    with open(path, 'wb') as f:
        f.write(head + fmt + data + body)


def verify_pcm(received_path, reference_path, width):
    channels, rate, bits, received = wave_payload(received_path)
    raw = open(reference_path, 'rb').read()
    if bits != 32:
        print(f'FAILED: the target received {bits}-bit samples, want 32')
        return 1
    pad = bytes(4 - width)
    reference = b''.join(pad + raw[i:i + width] for i in range(0, len(raw), width))
    where = framed(received, reference, lambda b: not any(b))
    frame = 4 * channels
    if where is None:
        print(f'FAILED: the {len(reference) // frame} reference frames are not in the stream '
              f'unchanged between silences ({len(received) // frame} frames received)')
        return 1
    lead, tail = where
    print(f'bit-perfect: {len(reference) // frame} frames ({len(reference) / frame / rate:.3f} s '
          f'at {rate} Hz) unchanged, after {lead / frame / rate:.3f} s and before '
          f'{tail / frame / rate:.3f} s of digital silence')
    return 0


def verify_dsd(received_path, reference_path):
    rate, received = dsf_channels(received_path)
    ref_rate, reference = dsf_channels(reference_path)
    if rate != ref_rate or len(received) != len(reference):
        print(f'FAILED: received {len(received)} channels at {rate} Hz, '
              f'the file has {len(reference)} at {ref_rate} Hz')
        return 1
    # DSD silence is a repeated idle pattern: every byte of it is one and the same value.
    places = [framed(r, s, lambda b: len(set(b)) <= 1) for r, s in zip(received, reference)]
    if any(p is None for p in places) or len(set(places)) != 1:
        print('FAILED: the reference bits are not in every channel unchanged between silences')
        return 1
    lead, tail = places[0]
    bits = len(reference[0]) * 8
    print(f'bit-perfect: {bits} bits per channel ({bits / rate:.3f} s of DSD{rate // 44100}) '
          f'unchanged in {len(reference)} channels, after {lead * 8 / rate:.3f} s and before '
          f'{tail * 8 / rate:.3f} s of DSD silence')
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == 'dsf':
        write_dsf(argv[2], int(argv[3]))
        return 0
    if len(argv) == 5 and argv[1] == 'verify-pcm':
        return verify_pcm(argv[2], argv[3], int(argv[4]))
    if len(argv) == 4 and argv[1] == 'verify-dsd':
        return verify_dsd(argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
