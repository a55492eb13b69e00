#!/usr/bin/env python3
"""Drives the remote's MPD listener with the clients people use: Debian's mpc, python-mpd
(python3-mpd), ncmpcpp in tmux, and raw sockets for what no client sends. One step per
subcommand; each exits 0 when every check held and prints the failed check otherwise.

  play         mpc: outputs, enable, update, ls, search, add, play, status, current, next,
               seek, pause, idle; the first play runs the album through untouched (the
               calling test compares it with the album bit for bit), the second is cut
  python       python-mpd: idle/noidle, command lists, covers in chunks, the protocol's
               errors, and the page and MPD seeing each other's changes
  password     the permission errors before "password", a wrong and the right password
  malformed    overlong lines, unterminated quotes, bad escapes, binary junk, a client that
               never reads: ACK or a closed connection for it, the others served, memory flat
  differential the same commands against Debian's mpd on the same music: same answers but
               for the fields named in OURS
  ncmpcpp      its library and now-playing screens in tmux show the album and the song
"""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from mpd import CommandError, MPDClient

WAIT = 60  # seconds; the programs run with sanitizers on two busy cores
# The machines of the tests have IPv6 addresses only: clients that resolve with
# AI_ADDRCONFIG (python-mpd) find no IPv4 there.
ADDRESS = '::1'


def check(what, ok, detail=''):
    if not ok:
        print(f'FAILED: {what} {detail}'.rstrip())
        sys.exit(1)
    print(f'ok: {what}')


def until(what, fn, timeout=WAIT):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        last = fn()
        if last:
            return last
        time.sleep(0.1)
    check(what, False, f'(not within {timeout} s; last {last!r})')
    return None


def client(port, timeout=WAIT):
    c = MPDClient()
    c.timeout = timeout
    c.connect(ADDRESS, port)
    return c


def raw_command(c, name, *args):
    """A command python-mpd has no method for, or with arguments its method refuses."""
    return c._execute(name, list(args), lambda: c._parse_nothing(c._read_lines()))


def mpc(port, *args, timeout=WAIT):
    r = subprocess.run(['mpc', '-h', ADDRESS, '-p', str(port), *args], capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def mpc_ok(port, *args):
    code, out = mpc(port, *args)
    check(f'mpc {" ".join(args)}', code == 0, out)
    return out


def http_json(port, method, path, body=None):
    conn = http.client.HTTPConnection(ADDRESS, port, timeout=WAIT)
    headers = {'Content-Type': 'application/json'} if body is not None else {}
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, json.loads(data) if data else None


def state(c):
    return c.status().get('state')


# ---- mpc


def step_play(a):
    p = a.port
    # The remote finds the host and asks for its targets as it starts.
    until('the target is an output', lambda: a.target in mpc(p, 'outputs')[1])
    mpc_ok(p, 'enable', '1')
    out = mpc_ok(p, 'outputs')
    check('the enabled output is the target', 'is enabled' in out, out)
    out = mpc_ok(p, 'update', '--wait')
    out = mpc_ok(p, 'ls')
    check('ls shows the artist folder', a.album.split('/')[0] in out, out)
    out = mpc_ok(p, 'ls', a.album)
    check('ls of the album shows its two files', len(out.strip().splitlines()) == 2, out)
    out = mpc_ok(p, 'search', 'title', a.first.lower())
    check('search finds the first song, case folded', out.strip().endswith('.flac'), out)
    mpc_ok(p, 'clear')
    mpc_ok(p, 'add', a.album)
    out = mpc_ok(p, 'playlist')
    check('the queue holds the album in track order',
          out.split('\n')[0].endswith(a.first) and out.split('\n')[1].endswith(a.second), out)

    # First play: the album through, untouched.
    c = client(p)
    mpc_ok(p, 'play')
    until('the first song plays', lambda: state(c) == 'play' and
          c.currentsong().get('title') == a.first)
    out = mpc_ok(p, 'current')
    check('mpc current names the first song', a.first in out, out)
    until('the second song follows', lambda: c.currentsong().get('title') == a.second)
    until('the queue ends in stop', lambda: state(c) == 'stop')

    # Second play: next, seek, pause and play, idle, stop.
    mpc_ok(p, 'play', '1')
    until('plays again', lambda: state(c) == 'play' and
          float(c.status().get('elapsed', 0)) >= 1)
    mpc_ok(p, 'next')
    until('next: the second song', lambda: c.currentsong().get('title') == a.second and
          state(c) == 'play')
    # Paused first, so that the song cannot end under the checks, then a seek while paused.
    idle = subprocess.Popen(['mpc', '-h', ADDRESS, '-p', str(p), 'idle', 'player'],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    mpc_ok(p, 'pause')
    out, _ = idle.communicate(timeout=WAIT)
    check('mpc idle reports the pause', out.strip() == 'player', out)
    until('paused', lambda: state(c) == 'pause')
    out = mpc_ok(p, 'status')
    check('mpc status says paused', '[paused]' in out, out)
    mpc_ok(p, 'seek', '2')
    until('seek: two seconds in', lambda: float(c.status().get('elapsed', 0)) >= 2)
    mpc_ok(p, 'play')
    until('plays on', lambda: state(c) == 'play')
    mpc_ok(p, 'stop')
    until('stopped', lambda: state(c) == 'stop')
    c.disconnect()


# ---- python-mpd


def step_python(a):
    p = a.port
    c = client(p)
    # The song list of the album, as the queue holds it after the play step (stopped).
    songs = c.playlistinfo()
    check('the queue still holds the album', len(songs) == 2, songs)
    c.move(1, 0)
    c.move(1, 0)
    time.sleep(1)
    check('queue edits while stopped start nothing', c.status()['state'] == 'stop')
    check('the moves undo each other', [x['id'] for x in c.playlistinfo()] ==
          [x['id'] for x in songs])

    # idle and noidle: one client waits, another changes an option.
    waiter = client(p)
    got = {}

    def wait():
        got['events'] = waiter.idle('options', 'playlist')

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.5)
    c.repeat(1)
    t.join(WAIT)
    check('idle reports options', got.get('events') == ['options'], got)
    raw = raw_connect(p)
    raw.sendall(b'idle\n')
    time.sleep(0.3)
    check('noidle ends an idle without changes', exchange(raw, b'noidle\n') == b'OK\n')
    check('a command during idle ends the connection',
          exchange(raw, b'idle\n') == b'' and exchange(raw, b'status\n') == b'' and closed(raw))
    raw.close()
    check('status shows repeat', c.status()['repeat'] == '1')
    c.repeat(0)

    # Command lists, with list_OK per command, and an error at the second command.
    c.command_list_ok_begin()
    c.ping()
    c.status()
    c.currentsong()
    r = c.command_list_end()
    check('a command list answers each command', len(r) == 3 and 'state' in r[1], r)
    try:
        c.command_list_ok_begin()
        c.ping()
        c.play(99)
        c.ping()
        c.command_list_end()
        check('a failing command list fails', False)
    except CommandError as e:
        check('the list stops at the failing command', '[2@1] {play} Bad song index' in str(e),
              str(e))

    # The protocol's errors.
    cases = [
        (lambda: c.play(99), '[2@0] {play} Bad song index'),
        (lambda: c.playid(9999), '[50@0] {playid} No such song'),
        (lambda: c.lsinfo('no/such/place'), '[50@0] {lsinfo} No such directory'),
        (lambda: c.add('no/such/song.flac'), '[50@0] {add} No such directory'),
        (lambda: c.setvol(50), '[52@0] {setvol} '),
        (lambda: c.random(1), '[2@0] {random} '),
        (lambda: c.consume(1), '[2@0] {consume} '),
        (lambda: c.crossfade(3), '[2@0] {crossfade} '),
        (lambda: raw_command(c, 'outputset', '0', 'x', 'y'),
         '{outputset} '),
        (lambda: raw_command(c, 'nosuchcommand'),
         '[5@0] {} unknown command "nosuchcommand"'),
        (lambda: raw_command(c, 'play', '1', '2'),
         '[2@0] {play} too many arguments for "play"'),
        (lambda: raw_command(c, 'seek', '1'),
         '[2@0] {seek} wrong number of arguments for "seek"'),
    ]
    for fn, text in cases:
        try:
            fn()
            check(f'ACK {text}', False, '(answered OK)')
        except CommandError as e:
            check(f'ACK {text}', text in str(e), str(e))
    check('the connection is still served after errors', c.ping() is None)
    check('random 0 is accepted', c.random(0) is None)

    # Covers: the folder's picture through albumart, the embedded one through readpicture,
    # both in chunks of the binary limit.
    raw_command(c, 'binarylimit', '64')
    # python-mpd asks for chunk after chunk (offsets) until it has "size" bytes.
    with open(a.cover, 'rb') as f:
        want = f.read()
    part = c.albumart(a.cover_song)
    check('albumart returns the cover file whole in chunks',
          part.get('binary') == want and len(want) > 64, part.keys())
    with open(a.picture, 'rb') as f:
        want = f.read()
    part = c.readpicture(a.picture_song)
    check('readpicture gives the type', part.get('type') == 'image/png', part.keys())
    check('readpicture returns the embedded picture whole', part.get('binary') == want)
    try:
        c.albumart(a.picture_song)
        check('albumart without a cover file is refused', False)
    except CommandError as e:
        check('albumart without a cover file is refused',
              '[50@0] {albumart} No file exists' in str(e), str(e))
    check('readpicture without a picture is empty', c.readpicture(a.cover_song) == {})

    # Tag types: the ones the library keeps, switched off and on per client.
    types = c.tagtypes()
    check('tagtypes lists the kept tags', set(types) == {'Artist', 'Album', 'Title', 'Track'},
          types)
    raw_command(c, 'tagtypes', 'disable', 'Artist')
    check('a disabled tag is left out', 'artist' not in c.playlistinfo()[0])
    raw_command(c, 'tagtypes', 'all')
    check('"tagtypes all" brings it back', 'artist' in c.playlistinfo()[0])
    check('commands include status', 'status' in c.commands())
    check('decoders list flac', any(d.get('plugin') == 'flac' for d in c.decoders()))

    # The page and MPD see each other's changes at once.
    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.5)
    status, _ = http_json(a.http, 'POST', '/api/loop', {'on': True})
    t.join(WAIT)
    check('the page turns loop on', status == 200)
    check('an MPD idle hears the page', got.get('events') == ['options'], got)
    check('MPD shows the page\'s loop', c.status()['repeat'] == '1')
    c.repeat(0)
    status, page = http_json(a.http, 'GET', '/api/state')
    check('the page shows MPD\'s repeat 0', status == 200 and page['loop'] is False, page)
    c.clear()
    c.add(songs[1]['file'])
    plays = threading.Thread(target=wait)
    plays.start()
    time.sleep(0.3)
    c.play(0)
    plays.join(WAIT)
    until('the page shows the song MPD plays', lambda: (
        (s := http_json(a.http, 'GET', '/api/state')[1])['now'] is not None and
        s['now']['title'] == a.second))
    c.stop()

    # Queue edits: positions, ids and the versions that plchanges reads.
    c.clear()
    c.add(a.album)
    first, second = [s['id'] for s in c.playlistinfo()]
    version = int(c.status()['playlist'])
    inserted = c.addid(songs[1]['file'], 0)
    changed = [(int(x['cpos']), x['id']) for x in c.plchangesposid(version)]
    check('an insertion at the front changes every position',
          changed == [(0, inserted), (1, first), (2, second)], changed)
    version = int(c.status()['playlist'])
    c.move(0, 2)
    check('move', [x['id'] for x in c.playlistinfo()] == [first, second, inserted])
    check('plchanges after a move lists the moved songs',
          [x['id'] for x in c.plchanges(version)] == [first, second, inserted])
    c.deleteid(inserted)
    c.delete(0)
    check('delete and deleteid', [x['title'] for x in c.playlistinfo()] == [a.second])
    try:
        c.deleteid(inserted)
        check('a deleted id is gone', False)
    except CommandError as e:
        check('a deleted id is gone', '[50@0] {deleteid} No such song' in str(e), str(e))

    # An edit among the uploaded songs during playback uploads again; the song plays on.
    c.clear()
    c.add(a.album)
    c.play(0)
    until('the album plays', lambda: c.status().get('state') == 'play' and
          c.currentsong().get('title') == a.first)
    c.delete(1)
    until('the first song plays on alone', lambda: c.status().get('state') == 'play' and
          c.status().get('playlistlength') == '1' and c.currentsong().get('title') == a.first)
    c.stop()
    waiter.disconnect()
    c.disconnect()


def step_password(a):
    c = client(a.port)
    try:
        c.status()
        check('status before the password is refused', False)
    except CommandError as e:
        check('status before the password is refused',
              '[4@0] {status} you don\'t have permission for "status"' in str(e), str(e))
    check('ping needs no password', c.ping() is None)
    before = set(c.commands())
    check('commands before the password', 'password' in before and 'status' not in before,
          before)
    try:
        c.password('wrong')
        check('a wrong password is refused', False)
    except CommandError as e:
        check('a wrong password is refused', '[3@0] {password} incorrect password' in str(e),
              str(e))
    c.password(a.password)
    check('status after the password', 'state' in c.status())
    check('commands after the password', 'status' in c.commands())
    c.disconnect()


# ---- raw sockets


def raw_connect(port):
    s = socket.create_connection((ADDRESS, port), timeout=WAIT)
    greeting = s.recv(100)
    check('greeting', greeting.startswith(b'OK MPD 0.23.'), greeting)
    return s


def exchange(s, data):
    """Sends `data`, returns what comes back up to an OK/ACK line or the connection's end."""
    s.sendall(data)
    out = b''
    while not (out.endswith(b'OK\n') or b'ACK [' in out and out.endswith(b'\n')):
        try:
            part = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not part:
            break
        out += part
    return out


def closed(s):
    try:
        s.settimeout(5)
        return s.recv(100) == b''
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def step_malformed(a):
    p = a.port
    cases = [
        (b'find "(Artist == \\"x\n', b'ACK [2@0] {'),  # unterminated quote
        (b'find "(Artist == x)"\n', b'ACK [2@0] {find} '),  # bad filter expression
        (b'lsinfo "a" b"c"\n', b'ACK [2@0] {} Invalid unquoted character'),
        (b'\x01\x02\x03junk\n', b'ACK [2@0] {} Letter expected'),
        (b'status \x00\xff\n', b'ACK [2@0] {} Invalid unquoted character'),
        (b'ping\r\n', b'OK\n'),
        (b'find "(Artist == \\"x\\\\\\"\\")"\n', b'OK\n'),  # escapes inside escapes
    ]
    s = raw_connect(p)
    for data, want in cases:
        got = exchange(s, data)
        check(f'{data[:30]!r} answers {want!r}', got.startswith(want), got)
    check('still served after the malformed lines', exchange(s, b'ping\n') == b'OK\n')
    s.close()

    s = raw_connect(p)
    got = exchange(s, b'ping ' + b'x' * 70000 + b'\n')
    check('an overlong line is refused', b'ACK' in got or got == b'', got[:80])
    check('and its connection closed', closed(s))
    s.close()

    # A client that asks and never reads, beside one that is served.
    before = rss_kib(a.pid)
    hog = raw_connect(p)
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    request = b'command_list_begin\n' + b'playlistinfo\nstatus\n' * 2000 + b'command_list_end\n'
    dropped = False
    other = client(p)
    for _ in range(200):
        try:
            hog.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            dropped = True
            break
        check('the others are answered meanwhile', other.ping() is None)
    check('the client that does not read is dropped', dropped or closed(hog))
    hog.close()
    after = rss_kib(a.pid)
    check('memory stays flat', after - before < 64 * 1024, f'{before} -> {after} KiB')
    check('served after the drop', 'state' in other.status())
    other.disconnect()

    # More connections than allowed: the extra ones are closed, the first ones served.
    many = [socket.create_connection((ADDRESS, p), timeout=WAIT) for _ in range(40)]
    greeted = 0
    for m in many:
        try:
            greeted += m.recv(100).startswith(b'OK MPD')
        except (ConnectionResetError, socket.timeout):
            pass
    for m in many:
        m.close()
    check('connections beyond the cap are refused', 0 < greeted < 40, greeted)


# ---- differential


# Fields the two programs may fill differently: none in these answers (the queue's Id aside,
# see currentsong below). MPD lists a song's tags in the file's order and the remote in one
# order (Artist, Album, Title, Track): the calling test tags its files in that order.
OURS = set()


def records(text_lines, keep_ours):
    out = []
    for line in text_lines:
        key = line.split(':', 1)[0]
        if not keep_ours and key in OURS:
            continue
        out.append(line)
    return out


def raw_lines(port, command):
    s = socket.create_connection((ADDRESS, port), timeout=WAIT)
    s.recv(100)
    got = exchange(s, command.encode() + b'\n')
    s.close()
    return got.decode(errors='replace').splitlines()


def step_differential(a):
    artist, album = a.artist, a.album_title
    commands = [
        'lsinfo',
        f'lsinfo "{a.album.split("/")[0]}"',
        f'lsinfo "{a.album}"',
        'listall',
        f'find artist "{artist}"',
        f'find "(Album == \'{album}\')"',
        'search title "' + a.first.lower()[:4] + '"',
        f'search "(Title contains \'{a.second.lower()}\')"',
        'list album',
        'list album group artist',
        'list artist',
        f'count artist "{artist}"',
        'count group artist',
        'play 99',
        'playid 999',
        'lsinfo "no/such/place"',
        'nosuchcommand',
        'play 1 2',
        'seek 1',
        'repeat 2',
    ]
    for cmd in commands:
        ours = records(raw_lines(a.port, cmd), False)
        theirs = records(raw_lines(a.mpd_port, cmd), False)
        check(f'"{cmd}" answers as MPD does', ours == theirs,
              f'\n--- ours\n{chr(10).join(ours)}\n--- mpd\n{chr(10).join(theirs)}')
    ours = set(raw_lines(a.port, 'tagtypes')) - {'OK'}
    theirs = set(raw_lines(a.mpd_port, 'tagtypes')) - {'OK'}
    check('our tag types are among MPD\'s', ours <= theirs, f'{ours - theirs}')
    for port in (a.port, a.mpd_port):
        c = client(port)
        c.clear()
        c.add(a.album)
        c.play(0)
        until('plays', lambda c=c: c.status().get('state') == 'play')
        c.disconnect()
    # Id: both number the songs added since they started, and the remote's queue has seen
    # songs before this step.
    ours = [l for l in records(raw_lines(a.port, 'currentsong'), False) if not l.startswith('Id:')]
    theirs = [l for l in records(raw_lines(a.mpd_port, 'currentsong'), False)
              if not l.startswith('Id:')]
    check('currentsong after add and play answers as MPD does', ours == theirs,
          f'\n--- ours\n{chr(10).join(ours)}\n--- mpd\n{chr(10).join(theirs)}')
    for port in (a.port, a.mpd_port):
        c = client(port)
        c.stop()
        c.disconnect()


# ---- ncmpcpp


def step_ncmpcpp(a):
    home = tempfile.mkdtemp()
    session = f'vantorelle-{os.getpid()}'
    env = dict(os.environ, HOME=home, TERM='xterm-256color')
    subprocess.run(['tmux', 'new-session', '-d', '-s', session, '-x', '160', '-y', '40',
                    f'ncmpcpp -h {ADDRESS} -p {a.port}'], check=True, env=env)

    def screen():
        return subprocess.run(['tmux', 'capture-pane', '-p', '-t', session],
                              capture_output=True, text=True, env=env).stdout

    try:
        c = client(a.port)
        c.clear()
        c.add(a.album)
        c.play(0)
        until('ncmpcpp shows the playing song', lambda: a.first in screen())
        subprocess.run(['tmux', 'send-keys', '-t', session, '4'], env=env)
        until('ncmpcpp\'s library shows the album', lambda: a.album_title in screen())
        subprocess.run(['tmux', 'send-keys', '-t', session, '1'], env=env)
        until('ncmpcpp\'s queue shows both songs',
              lambda: a.first in screen() and a.second in screen())
        c.stop()
        c.disconnect()
    finally:
        print(screen())
        subprocess.run(['tmux', 'kill-session', '-t', session], env=env)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('step', choices=['play', 'python', 'password', 'malformed', 'differential',
                                    'ncmpcpp'])
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--http', type=int, default=0)
    p.add_argument('--mpd-port', type=int, default=0)
    p.add_argument('--pid', type=int, default=0)
    p.add_argument('--album', default='', help='URI of the album folder')
    p.add_argument('--album-title', default='')
    p.add_argument('--artist', default='')
    p.add_argument('--first', default='')
    p.add_argument('--second', default='')
    p.add_argument('--target', default='')
    p.add_argument('--cover', default='', help='the folder picture file')
    p.add_argument('--cover-song', default='')
    p.add_argument('--picture', default='', help='the picture embedded in --picture-song')
    p.add_argument('--picture-song', default='')
    p.add_argument('--password', default='')
    a = p.parse_args()
    {'play': step_play, 'python': step_python, 'password': step_password,
     'malformed': step_malformed, 'differential': step_differential,
     'ncmpcpp': step_ncmpcpp}[a.step](a)
    print('all checks held')


if __name__ == '__main__':
    main()
