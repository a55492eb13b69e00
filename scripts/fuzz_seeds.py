#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Every seed is small (a few KiB at most): valid packets, frames, settings files, addresses
and audio files of every container, so that the fuzzers start from inputs that reach deep
into each parser. Audio seeds are made with sox and flac where those write the container,
with ffmpeg and wavpack for the files of the decoding libraries; DSF, DSDIFF, M4A and the tag
forms are built here. The output is the same on every run (fixed random seed, fixed tool
options, bit-exact muxing), so regenerating leaves git clean.

    scripts/fuzz_seeds.py [--out DIR]
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import tempfile

# ---------------------------------------------------------------------------------------------
# Shared forms.


def chunks(*parts):
    """The chunk framing of the multi-datagram targets: 16-bit little-endian length, bytes."""
    return b"".join(struct.pack("<H", len(p)) + p for p in parts)


def packet(message, status=0, options=(0, 0, 0, 0), payload=b""):
    """A management packet: magic 100, length field, message, status, four options, payload
    padded to 8 bytes."""
    n = len(payload)
    pad = (8 - n % 8) % 8
    length = ((n + 23) & ~7) | (-n & 7)
    head = struct.pack("<HHHH4H", 100, length & 0xFFFF, message, status, *options)
    return head + payload + b"\0" * pad


def option64(value):
    return tuple((value >> (16 * i)) & 0xFFFF for i in range(4))


REMOTE, LOCAL, RESPONDER, IPV4 = 0, 1, 2, 3

DISCOVER, PORT_REQ, FORMAT_REQ, LATENCY_REQ, CONNECT_REQ = 0x00, 0x02, 0x04, 0x06, 0x08
STREAM_INFO, STREAM_FEEDBACK, DSICONNECT_REQ, DATASIZE_REQ = 0x0A, 0x0B, 0x0C, 0x0E
OUTPUT_REQ, CONNECTPRE_REQ, PARAMETER_REQ, SYNCNAME_SET = 0x10, 0x12, 0x14, 0x16
CONNECTNAME_SET, TRANSFERSTART_REQ, TRANSFERDATA_SET, TRANSFEREND_REQ = 0x18, 0x1A, 0x1C, 0x1E
FWVERSION_REQ, FWURL_REQ, REBOOT_REQ, HOSTDEBUG_REQ, BREAK_REQ = 0x20, 0x22, 0x24, 0x28, 0x2A
INFOMATION_REQ, TARGETSETTING_REQ, TARGETSETTING_SET = 0x2C, 0x30, 0x32
SINKSETTING_REQ, SINKSETTING_SET, STATUS_REQ, ICON_REQ = 0x34, 0x36, 0x38, 0x40
SINKQUERY_REQ, SYNCHRO_SET, MSCONNECT_REQ, SYNCHRONODE_REQ = 0x42, 0x46, 0x48, 0x4A
SYNCHRO_STATUS_REQ = 0x4C
PORT_REGIST, STATUS_REGIST, NOP_NOTIFY, SYNCHRO_NOTIFY = 0x8002, 0x8003, 0x8006, 0x800C

PCM_16, PCM_24, PCM_32 = 0x200, 0x400, 0x800
CHANNEL_2 = 0x02
RATE_44100, RATE_48000 = 1 << 33, 1 << 34
MULTI_1, MULTI_2, MULTI_64 = 1 << 35, 1 << 36, 1 << 41
PCM_44K_16 = CHANNEL_2 | PCM_16 | RATE_44100 | MULTI_1
PCM_96K_24 = CHANNEL_2 | PCM_24 | RATE_48000 | MULTI_2
DSD64 = CHANNEL_2 | 0x02510000 | RATE_44100 | MULTI_64


def address_wire(text_bytes16, port):
    return bytes(text_bytes16) + struct.pack(">H", port)


LOOPBACK16 = bytes(15) + b"\x01"


def management_seeds():
    one = lambda sender, *args, **kw: chunks(bytes([sender]) + packet(*args, **kw))
    seeds = {
        "discover": one(REMOTE, DISCOVER),
        "discover_local": one(LOCAL, DISCOVER),
        "port_req": one(REMOTE, PORT_REQ, 0, (0, 1, 0, 1)),
        "port_req_kind4": one(REMOTE, PORT_REQ, 0, (0, 0, 0, 4)),
        "output": one(REMOTE, OUTPUT_REQ),
        "syncname": one(REMOTE, SYNCNAME_SET, 0, option64(7), b"controller"),
        "fwversion": one(REMOTE, FWVERSION_REQ),
        "fwurl": one(REMOTE, FWURL_REQ),
        "reboot": one(REMOTE, REBOOT_REQ, 0, (3, 0, 0, 0)),
        "hostdebug": one(REMOTE, HOSTDEBUG_REQ, 0, (1, 0, 0, 0)),
        "break": one(REMOTE, BREAK_REQ),
        "infomation": chunks(*(bytes([REMOTE]) + packet(INFOMATION_REQ, 0, (i, 0, 0, 0))
                               for i in range(7))),
        "setting_req": chunks(*(bytes([REMOTE]) + packet(TARGETSETTING_REQ, 0, (i, 0, 0, 0))
                                for i in range(9))),
        "setting_set": chunks(
            bytes([REMOTE]) + packet(TARGETSETTING_SET, 0, (1, 5, 0, 0), b"5"),
            bytes([REMOTE]) + packet(TARGETSETTING_SET, 0, (4, 0, 0, 0), b"new text"),
            bytes([REMOTE]) + packet(TARGETSETTING_SET, 0, (0, 0xFFFF, 0, 0))),
        "status_req": one(REMOTE, STATUS_REQ, 0, (0, 1, 0, 1)),
        "icon_req": chunks(*(bytes([REMOTE]) + packet(ICON_REQ, 0, (i, 0, 0, 0))
                             for i in range(1, 9))),
        "synchro_set": one(REMOTE, SYNCHRO_SET, 1, (1, 0, 0, 0), struct.pack("<Q", 123456789)),
        "port_regist": chunks(
            bytes([LOCAL]) + packet(PORT_REGIST, 1, (0, 0, 0, 1), b"receiver"),
            bytes([REMOTE]) + packet(PORT_REQ, 0, (0, 0, 0, 1)),
            bytes([LOCAL]) + packet(NOP_NOTIFY, 1, (0, 30, 0, 1),
                                    address_wire(b"\xfe\x80" + bytes(13) + b"\x02", 40000)),
            bytes([REMOTE]) + packet(STATUS_REQ, 0, (0, 0, 0, 1))),
        "status_regist": chunks(
            bytes([LOCAL]) + packet(STATUS_REGIST, 1, (1, 2, 0, 4), b"VL1"),
            bytes([REMOTE]) + packet(PORT_REQ, 0, (0, 0, 0, 4))),
        "transfer": chunks(
            bytes([REMOTE]) + packet(TRANSFERSTART_REQ, 0, (1, 0, 0, 0)),
            bytes([REMOTE]) + packet(TRANSFERDATA_SET, 0, (0, 0, 0, 0), bytes(range(64))),
            bytes([REMOTE]) + packet(TRANSFERDATA_SET, 0, (1, 0, 0, 0), bytes(range(64, 128))),
            bytes([REMOTE]) + packet(TRANSFEREND_REQ, 0, (0x1234, 0xFFFF, 0, 0))),
        "unknown_echo": one(REMOTE, 0x60, 0, (1, 2, 3, 4)),
        "answer_dropped": one(REMOTE, 0x01),
        "ipv4": one(IPV4, DISCOVER),
        "bad_length": chunks(bytes([REMOTE]) + struct.pack("<HHHH4H", 100, 0x0F, 0, 0, 0, 0, 0, 0)),
    }
    return seeds


def sink_seeds():
    one = lambda sender, *args, **kw: bytes([sender]) + packet(*args, **kw)
    prepared = (PCM_44K_16 & 0xFF) | (1 << 8) | (1000 << 16) | (PCM_44K_16 & 0xFFFFFFFF00000000)
    negotiation = chunks(
        one(REMOTE, FORMAT_REQ, 0, option64(0xFFFFFFFFFFFF)),
        one(REMOTE, LATENCY_REQ, 0, (1000, 200, 0, 0)),
        one(REMOTE, DATASIZE_REQ, 0, (0, 0, 0, 0), bytes(range(200))),
        one(REMOTE, PARAMETER_REQ),
        one(REMOTE, CONNECTPRE_REQ, 0, option64(prepared)),
        one(REMOTE, CONNECTNAME_SET, 0, option64(0x5641), b"VantorelleHost"),
        one(REMOTE, CONNECT_REQ, 0, option64(PCM_44K_16)),
        one(REMOTE, SYNCHRO_STATUS_REQ),
        one(REMOTE, DSICONNECT_REQ))
    return {
        "negotiation": negotiation,
        "second_sender": chunks(
            one(REMOTE, CONNECTPRE_REQ, 0, option64(prepared)),
            one(2, CONNECTPRE_REQ, 0, option64(prepared)),
            one(2, CONNECT_REQ, 0, option64(PCM_44K_16))),
        "msconnect": chunks(one(REMOTE, MSCONNECT_REQ, 0, option64(DSD64))),
        "settings": chunks(*(one(REMOTE, SINKSETTING_REQ, 0, (i, 0, 0, 0)) for i in range(12)),
                           one(REMOTE, SINKSETTING_SET, 0, (1, 7, 0, 0), b"7"),
                           one(REMOTE, SINKSETTING_SET, 0, (4, 0, 0, 0), b"text"),
                           one(REMOTE, SINKSETTING_SET, 0, (0, 0xFFFF, 0, 0))),
        "icons": chunks(*(one(REMOTE, SINKQUERY_REQ, 0, (i, 0, 0, 0)) for i in range(6))),
        "synchronode": chunks(one(REMOTE, SYNCHRONODE_REQ)),
        "synchro_notify": chunks(one(3, SYNCHRO_NOTIFY, 1, (0, 0, 0, 0),
                                     (address_wire(b"\xfe\x80" + bytes(13) + b"\x02", 40000) +
                                      struct.pack("<Q", 987654321)) * 2)),
        "unknown_request": chunks(one(REMOTE, 0x70)),
    }


def stream_answer_seeds():
    rng = random.Random(15)
    seeds = {}
    for i in range(12):
        seeds["random_%02d" % i] = bytes(rng.randrange(256) for _ in range(96))
    return seeds


def sink_stream_seeds():
    """Connect byte (bit 0 compact, bits 1-2 format), compact status byte, then datagrams:
    a byte (top bit: to the compact port) and the datagram."""
    info = lambda seq, status=0, payload=b"": b"\0" + packet(STREAM_INFO, status, (seq & 0xFFFF, 0, 0, 0),
                                                             payload or bytes((seq + i) & 0xFF for i in range(64)))
    feedback, last = 0x20, 0x40
    compact_frame = lambda seq, size=64: b"\x80" + bytes((seq + i) & 0xFF for i in range(size)) + bytes([seq & 0x7F | 0x80])
    return {
        "in_order": bytes([0, 0]) + chunks(*(info(i, feedback if i % 4 == 0 else 0) for i in range(8)),
                                           info(8, last)),
        "gap_and_resend": bytes([2, 0]) + chunks(info(0), info(1), info(3), info(4), info(2), info(3), info(4)),
        "duplicates": bytes([4, 0]) + chunks(info(0), info(0), info(1), info(1, feedback), info(0)),
        "far_ahead": bytes([6, 0]) + chunks(info(0), info(40000), info(1), info(65535)),
        "end_midway": bytes([0, 0]) + chunks(info(0), b"\0" + packet(DSICONNECT_REQ), info(1)),
        "other_messages": bytes([0, 0]) + chunks(b"\0" + packet(SYNCHRO_STATUS_REQ), b"\0" + packet(0x0B),
                                                 b"\0" + packet(FORMAT_REQ), info(0, 0, b"")),
        "compact": bytes([1, 1]) + chunks(*(compact_frame(i) for i in range(6))),
        "compact_lead": bytes([3, 3]) + chunks(*(compact_frame(i, 70) for i in range(4)), info(0)),
    }


def negotiation_seeds():
    """The scripted receiver's answers: 0 plain, 1 raw bytes, 2 given status and options,
    3 silence. The first two bytes choose the format, the profile call and the latency."""
    plain = b"\0"
    given = lambda status, option, payload=b"": b"\2" + struct.pack("<HQ", status, option) + payload
    seeds = {}
    for choice in range(8):
        seeds["plain_format%d" % choice] = bytes([choice | (choice % 3) << 3, choice]) + chunks(plain)
    seeds["pcm_only"] = bytes([0x00, 1]) + chunks(given(1, 0x0000FFFF0000FFFF), given(1, 0x0000FFFF0000FFFF))
    seeds["dsd_lsb"] = bytes([0x04, 1]) + chunks(given(1, 0x0000FFFF00FF00FF), given(1, 0), given(1, 0x0000FFFF025100FF))
    seeds["small_mtu"] = bytes([0x10, 2]) + chunks(plain, plain, plain, plain, given(1, 10 | 2000 << 16 | 0x0F << 32),
                                                   plain, plain, given(1, 64 | 640 << 16))
    seeds["refusals"] = bytes([0x80, 0]) + chunks(plain, given(0, 0), plain, b"\3", plain)
    seeds["raw_answer"] = bytes([0x09, 3]) + chunks(b"\1" + packet(0x05, 1, option64(0xFFFFFFFFFFFF)),
                                                    b"\1" + packet(0x04, 0), b"\1" + b"\x64\0\x17")
    seeds["sink_cycle"] = bytes([0x18, 1]) + chunks(plain, plain, plain, plain, given(1, 3 | 3 << 16 | 0x20 << 32))
    return seeds


def frame(kind, body, sub):
    payload = bytes(sub) + body
    return struct.pack(">I", len(payload))[1:] + bytes([kind]) + bytes(5) + payload


def header_frame(*lines):
    return frame(1, b"".join(b"%s=%s\r\n" % (n.encode(), v.encode()) for n, v in lines), 6)


def data_frame(fmt, audio=b""):
    return frame(0, struct.pack("<Q", fmt) + audio, 1)


def tag_frame(text):
    return frame(2, text.encode(), 1)


def control_seeds():
    upload = (data_frame(PCM_44K_16) + data_frame(PCM_44K_16, bytes(range(256)) * 4) +
              tag_frame("Title One") + tag_frame("@@Sorvani-TAG-LOOP@@") +
              tag_frame("@@Sorvani-TAG-QUIT@@"))
    status = header_frame(("Status", "Play"), ("LastTime", "12"), ("Tag", "1:0:Title"),
                          ("DataStack", "3"), ("TargetList", "fe80::2,19643 2 Name(Out)"))
    return {
        "upload_one_piece": chunks(upload),
        "upload_split": chunks(upload[:5], upload[5:40], upload[40:]),
        "header_lines": chunks(status),
        "header_odd_lines": chunks(frame(1, b"noequals\n=novalue\r\nName=a=b\r\r\n", 6)),
        "unknown_type": chunks(frame(7, b"xx", 1) + status),
        "short_header": chunks(frame(1, b"", 0)),
    }


def controller_answer_seeds():
    status = header_frame(("Tag", "0:0:reset"), ("Tag", "1:3:First"), ("Tag", "2:250:Second"),
                          ("Tag", "3:400:@@Sorvani-TAG-LOOP@@"), ("Tag", "4:403:@@Sorvani-TAG-QUIT@@"),
                          ("Tag", "5:410:@@Sorvani-Other"), ("Status", "Play"))
    times = header_frame(("LastTime", "61"), ("LastTime", "6000"), ("CycleTime", "1000"),
                         ("CycleTime", "50"), ("TargetList", "fe80::2,19643 2 Name(Out)"))
    return {
        "status": chunks(status),
        "status_split": chunks(status[:4], status[4:50], status[50:]),
        "times": chunks(times, data_frame(PCM_44K_16)),
        "bad_tags": chunks(header_frame(("Tag", "x"), ("Tag", "1:"), ("Tag", "::"), ("Tag", "-1:-5:neg"))),
    }


def host_seeds():
    c0 = lambda b: bytes([0]) + b
    c1 = lambda b: bytes([1]) + b
    upload = (data_frame(PCM_44K_16) + data_frame(PCM_44K_16, bytes(range(256)) * 8) +
              tag_frame("Title One") + data_frame(PCM_44K_16, bytes(1024)) +
              tag_frame("@@Sorvani-TAG-LOOP@@") + tag_frame("@@Sorvani-TAG-QUIT@@"))
    return {
        "upload": chunks(c0(upload)),
        "upload_split": chunks(c0(upload[:7]), c0(upload[7:300]), c0(upload[300:])),
        "dsd_upload": chunks(c0(data_frame(DSD64) + data_frame(DSD64, b"\x69" * 512))),
        "status_and_seek": chunks(
            c0(upload),
            c1(header_frame(("Request", "Status"))),
            c1(header_frame(("Seek", "+1"), ("Seek", "-1"), ("Seek", "Front"), ("Seek", "2"),
                            ("Seek", "Quit"), ("Play", ""))),
            c0(tag_frame("Late Tag"))),
        "format_change": chunks(c0(data_frame(PCM_44K_16, bytes(64))),
                                c0(data_frame(PCM_96K_24, bytes(96)))),
        "unknown_type": chunks(c0(frame(9, b"", 1)), c0(header_frame(("Request", "Status")))),
    }


def settings_seeds():
    full = ("[global]\r\nHostName=FuzzHost\r\nCycleTime=1000\r\nCycleMinTime=500\r\n"
            "TargetProfileLimitTime=2000\r\nThredMode=3\r\nInfoCycle=100000\r\n"
            "FlexCycle=random\r\nInterface=2\r\nLatencyBuffer=20000\r\nCpuSend=1\r\n"
            "CpuOther=0-1\r\nDebug=stdout\r\n")
    return {
        "full": full.encode(),
        "groups": b"# comment\n; other\n// third\n[global]\nHostName = a\n[global.sub]\n"
                  b"HostName=b\n[other]\nKey=Value\n[]\nx=1\n",
        "continued": b"[global]\nDebug=a\n continued\n\tline\nCycleTime=0x10\n",
        "numbers": b"CycleTime=-1\nInfoCycle=99999999999999999999\nCpuOther=3-\nCpuSend=0\n",
        "empty_values": b"[global]\nHostName=\nFlexCycle=enable\nThredMode=\n",
    }


def address_seeds():
    forms = [
        (0, "fe80::1"), (0, "::"), (0, "::ffff:192.168.1.2"), (0, "2001:db8::1:0:0:1"),
        (0, "1:2:3:4:5:6:7:8"), (1, "fe80::2,19643"), (1, "::1,0"), (1, "[::1]:80"),
        (2, "192.168.0.1"), (2, "10.0.0.1,8080"), (3, "192.168.0.0/24"), (3, "10.1.2.3,80/8"),
        (4, "19642"), (4, "99999"),
        (5, "--command\0list\0fe80::2,19642%2"),
        (7, "fe80::2,40000%3\0fe80::3,19643%2"),
        (5, "--command\0seek\0fe80::2,1\0+5"),
        (5, "--command\0seektag\0::1,2\0-1"),
        (5, "-v\0-d\0-n\0/tmp/none"),
        (5, "--command\0upload\0::1,5\0/tmp\0loop"),
    ]
    return {"form_%02d" % i: bytes([kind]) + text.encode() for i, (kind, text) in enumerate(forms)}


# ---------------------------------------------------------------------------------------------
# Audio files.


def riff_chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def iff_chunk(cid, body):
    return cid + struct.pack(">I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def dff_chunk(cid, body):
    return cid + struct.pack(">Q", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def m4a_atom(name, body):
    return struct.pack(">I", 8 + len(body)) + name + body


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_frame(fid, version, body):
    size = syncsafe(len(body)) if version == 4 else struct.pack(">I", len(body))
    return fid + size + b"\0\0" + body


def id3_tag(version, frames, padding=0):
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(frames) + padding) + frames + bytes(padding)


def id3_text(encoding, text):
    return bytes([encoding]) + text


def wave(channels, rate, width, frames, extra_before=b"", extra_after=b"", tag=1):
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * width, channels * width,
                      width * 8)
    data = bytes((i * 37) & 0xFF for i in range(frames * channels * width))
    body = b"WAVE" + riff_chunk(b"fmt ", fmt) + extra_before + riff_chunk(b"data", data) + extra_after
    return b"RIFF" + struct.pack("<I", len(body)) + body


def aiff_comm(channels, frames, bits, rate):
    e = rate.bit_length()
    mantissa = rate << (64 - e)
    return struct.pack(">HIHH", channels, frames, bits, 16383 + e - 1) + struct.pack(">Q", mantissa)


def aiff(channels, rate, bits, frames, extra=b""):
    width = bits // 8
    data = bytes((i * 11) & 0xFF for i in range(frames * channels * width))
    body = (b"AIFF" + iff_chunk(b"COMM", aiff_comm(channels, frames, bits, rate)) +
            iff_chunk(b"SSND", bytes(8) + data) + extra)
    return b"FORM" + struct.pack(">I", len(body)) + body


def dsf(channels, rate, samples, block=4096, tail=b""):
    groups = (samples + block * 8 - 1) // (block * 8)
    data = bytes((0x69 + i) & 0xFF for i in range(groups * block * channels))
    total = 28 + 52 + 12 + len(data) + len(tail)
    head = b"DSD " + struct.pack("<QQQ", 28, total, total - len(tail) if tail else 0)
    fmt = b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2 if channels == 2 else 1, channels,
                                 rate, 1, samples, block, 0)
    return head + fmt + b"data" + struct.pack("<Q", 12 + len(data)) + data + tail


def dff(channels, rate, frames, extra=b""):
    chnl = struct.pack(">H", channels) + b"".join(b"C%02d " % c for c in range(channels))
    cmpr = b"DSD " + bytes([14]) + b"not compressed" + b"\0"
    prop = dff_chunk(b"PROP", b"SND " + dff_chunk(b"FS  ", struct.pack(">I", rate)) +
                     dff_chunk(b"CHNL", chnl) + dff_chunk(b"CMPR", cmpr))
    sound = dff_chunk(b"DSD ", bytes((0x96 + i) & 0xFF for i in range(frames * channels)))
    body = b"DSD " + dff_chunk(b"FVER", struct.pack(">I", 0x01050000)) + prop + sound + extra
    return b"FRM8" + struct.pack(">Q", len(body)) + body


def m4a():
    data = m4a_atom(b"data", struct.pack(">II", 1, 0) + b"M4A Song")
    ilst = m4a_atom(b"ilst", m4a_atom(b"\xa9nam", data) +
                    m4a_atom(b"trkn", m4a_atom(b"data", struct.pack(">IIHHHH", 0, 0, 0, 4, 12, 0))) +
                    m4a_atom(b"\xa9ART", m4a_atom(b"data", struct.pack(">II", 1, 0) + b"Band")))
    meta = m4a_atom(b"meta", bytes(4) + m4a_atom(b"hdlr", bytes(25)) + ilst)
    moov = m4a_atom(b"moov", m4a_atom(b"mvhd", bytes(100)) +
                    m4a_atom(b"trak", m4a_atom(b"tkhd", bytes(84)) +
                             m4a_atom(b"mdia", m4a_atom(b"minf", m4a_atom(b"stbl", m4a_atom(b"stsd", bytes(16)))))) +
                    m4a_atom(b"udta", meta))
    ftyp = m4a_atom(b"ftyp", b"M4A " + bytes(4) + b"M4A mp42isom")
    mdat = struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + 40) + b"\x55" * 40
    return ftyp + mdat + moov


def tool_audio(tmp):
    """Files that sox and flac write themselves; empty when the tools are missing."""
    out = {}
    if shutil.which("sox") is None:
        return out
    def sox(name, *args):
        path = os.path.join(tmp, name)
        subprocess.run(["sox", "-n", "--no-dither", "--comment", "", *args, path, "synth", "0.004", "sine", "440"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()
    out["sox_wav16"] = sox("a.wav", "-r", "44100", "-c", "2", "-b", "16")
    out["sox_wav24_mono"] = sox("b.wav", "-r", "48000", "-c", "1", "-b", "24")
    out["sox_wav_float"] = sox("c.wav", "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32")
    out["sox_aiff16"] = sox("d.aiff", "-r", "44100", "-c", "2", "-b", "16")
    out["sox_aifc"] = sox("e.aifc", "-r", "44100", "-c", "2", "-b", "16")
    if shutil.which("flac") is not None:
        for name, channels, bits, rate in (("flac16", 2, 16, 44100), ("flac24_mono", 1, 24, 96000),
                                           ("flac8", 2, 8, 8000)):
            wav = os.path.join(tmp, name + ".wav")
            subprocess.run(["sox", "-n", "--no-dither", "-r", str(rate), "-c", str(channels), "-b",
                            str(bits), wav, "synth", "0.01", "sine", "440"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            path = os.path.join(tmp, name + ".flac")
            subprocess.run(["flac", "-s", "-f", "--no-seektable", "--padding=0", "-T", "TITLE=Seed",
                            "-T", "TRACKNUMBER=3", "-o", path, wav], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def encoder_audio(tmp):
    """Files of the decoding libraries' path, made by the reference encoders (ffmpeg for ALAC,
    TTA, MP3, AAC, Vorbis and Opus; wavpack for WavPack PCM and for DSD from a DSF); empty when
    the tools are missing. Bit-exact muxing keeps version strings and random stream numbers out,
    so the bytes are the same on every run."""
    out = {}
    if shutil.which("sox") is None or shutil.which("ffmpeg") is None or shutil.which("wavpack") is None:
        return out
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    def source(name, rate, channels, bits, seconds="0.05"):
        path = os.path.join(tmp, name + ".wav")
        tones = ["sine", "440"] + (["sine", "660"] if channels > 1 else [])
        subprocess.run(["sox", "-n", "--no-dither", "-r", str(rate), "-c", str(channels), "-b", str(bits),
                        path, "synth", seconds, *tones], **quiet)
        return path
    def read(path):
        with open(path, "rb") as f:
            return f.read()
    tagged = ["-metadata", "title=Seed", "-metadata", "artist=Band", "-metadata", "album=Album",
              "-metadata", "track=3/9"]
    for name, ext, codec, rate, channels, bits in (
            ("alac16", "m4a", ["-c:a", "alac"], 44100, 2, 16),
            ("alac24_mono", "m4a", ["-c:a", "alac"], 96000, 1, 24),
            ("tta24", "tta", ["-c:a", "tta"], 48000, 2, 24),
            ("mp3", "mp3", ["-c:a", "libmp3lame", "-b:a", "64k"], 44100, 2, 16),
            ("aac", "m4a", ["-c:a", "aac", "-b:a", "64k"], 48000, 2, 16),
            ("vorbis", "ogg", ["-c:a", "libvorbis", "-q:a", "0"], 44100, 2, 16),
            ("opus", "opus", ["-c:a", "libopus", "-b:a", "32k"], 48000, 1, 16)):
        wav = source(name, rate, channels, bits)
        path = os.path.join(tmp, name + "." + ext)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, *codec, *tagged, "-fflags", "+bitexact",
                        "-flags:a", "+bitexact", path], **quiet)
        out["ff_" + name] = read(path)
    for name, bits, options in (("wv16", 16, []), ("wv24_high", 24, ["-hh"]), ("wv_hybrid", 16, ["-b3"])):
        wav = source(name, 44100, 2, bits)
        path = os.path.join(tmp, name + ".wv")
        subprocess.run(["wavpack", "-q", "-y", *options, "-w", "Title=Seed", "-w", "Track=2", wav, "-o", path],
                       **quiet)
        out["wavpack_" + name] = read(path)
    dsf_path = os.path.join(tmp, "dsd.dsf")
    with open(dsf_path, "wb") as f:
        f.write(dsf(2, 2822400, 4096 * 8 * 2))
    wv_path = os.path.join(tmp, "dsd.wv")
    subprocess.run(["wavpack", "-q", "-y", "-w", "Title=Seed", dsf_path, "-o", wv_path], **quiet)
    out["wavpack_dsd"] = read(wv_path)
    return out


def audio_seeds(tmp):
    id3 = id3_tag(3, id3_frame(b"TIT2", 3, id3_text(0, b"Id3 Song")) +
                  id3_frame(b"TRCK", 3, id3_text(0, b"5/9")), 16)
    id3v4 = id3_tag(4, id3_frame(b"TIT2", 4, id3_text(3, b"UTF8 Song")) +
                    id3_frame(b"TPE1", 4, id3_text(1, b"\xff\xfeB\0a\0n\0d\0")))
    info = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"ISFT", b"Lavf") +
                      riff_chunk(b"INAM", b"Info Song") + riff_chunk(b"ITRK", b"\x04\0"))
    files = {
        "wave16": wave(2, 44100, 2, 64),
        "wave24_list": wave(2, 96000, 3, 32, extra_before=info),
        "wave_list_after": wave(1, 48000, 2, 32, extra_after=info),
        "wave32_id3_chunk": wave(2, 192000, 4, 16, extra_after=riff_chunk(b"id3 ", id3)),
        "wave_extensible": wave(2, 44100, 2, 16, tag=0xFFFE),
        "wave_leading_id3": id3 + wave(2, 44100, 2, 16),
        "aiff16": aiff(2, 44100, 16, 64),
        "aiff24_id3": aiff(2, 96000, 24, 16, extra=iff_chunk(b"ID3 ", id3v4)),
        "aiff_mono8": aiff(1, 22050, 8, 64),
        "dsf_stereo": dsf(2, 2822400, 4096 * 8, 256, tail=id3),
        "dsf_mono": dsf(1, 5644800, 2048, 256),
        "dff_stereo": dff(2, 2822400, 512),
        "dff_id3": dff(2, 5644800, 256, extra=dff_chunk(b"ID3 ", id3)),
        "dff_six": dff(6, 2822400, 64),
        "m4a_tags": m4a(),
    }
    files.update(tool_audio(tmp))
    return files


# ---------------------------------------------------------------------------------------------


def write(out, target, seeds):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed_" + name), "wb") as f:
            f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "tests", "fuzz", "corpus"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        audio = audio_seeds(tmp)
        encoded = encoder_audio(tmp)
    write(args.out, "management_packet", management_seeds())
    write(args.out, "sink_control", sink_seeds())
    write(args.out, "stream_answers", stream_answer_seeds())
    write(args.out, "sink_stream", sink_stream_seeds())
    write(args.out, "sender_negotiation", negotiation_seeds())
    write(args.out, "control_frames", control_seeds())
    write(args.out, "host_frames", host_seeds())
    write(args.out, "controller_answers", controller_answer_seeds())
    write(args.out, "settings", settings_seeds())
    write(args.out, "address", address_seeds())
    # The audio target's first byte allows widening; seeds come both ways for PCM.
    audio_target = {}
    for name, data in audio.items():
        audio_target[name] = b"\0" + data
        if name.startswith(("wave", "aiff", "sox")):
            audio_target[name + "_widen"] = b"\1" + data
    for name, data in encoded.items():
        audio_target[name] = b"\0" + data
        if name.startswith(("ff_alac", "ff_tta", "wavpack_wv")):
            audio_target[name + "_widen"] = b"\1" + data
    write(args.out, "audio_file", audio_target)
    # The decoded target's first byte chooses libwavpack (1) or FFmpeg (0).
    write(args.out, "decoded", {name: (b"\1" if name.startswith("wavpack") else b"\0") + data
                                for name, data in encoded.items()})
    write(args.out, "flac", {k: v for k, v in audio.items() if k.startswith("flac")})


if __name__ == "__main__":
    main()
