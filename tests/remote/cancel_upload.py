#!/usr/bin/env python3
"""A play request that lands while the remote still uploads another album, through the JSON
API as the page sends it: picks the target, plays the long album, and as soon as the remote
reports part of it sent, plays the short one. Exits 0 once the host plays the short album;
prints the failed step otherwise. What reached the target is checked by the caller."""
import argparse
import http.client
import json
import sys
import time

WAIT = 60  # seconds; the programs run with sanitizers on two busy cores


class Remote:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection('localhost', self.port, timeout=30)
        try:
            headers = {'Content-Type': 'application/json'} if method == 'POST' else {}
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers=headers)
            res = conn.getresponse()
            return res.status, json.loads(res.read() or b'{}')
        finally:
            conn.close()

    def state(self):
        return self.call('GET', '/api/state')[1]

    def post(self, path, body=None):
        status, answer = self.call('POST', path, body or {})
        if status != 200:
            raise AssertionError(f'POST {path} {body}: {status} {answer}')


def until(what, fn, timeout=WAIT, every=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(every)
    raise AssertionError(f'{what}: not within {timeout} s')


def run(a):
    r = Remote(a.port)

    def album_id(title):
        albums = r.call('GET', '/api/library')[1].get('albums', [])
        return next((x['id'] for x in albums if x['title'] == title and x['playable']), None)
    long_id = until(f'album {a.long} listed', lambda: album_id(a.long))
    short_id = until(f'album {a.short} listed', lambda: album_id(a.short))

    until('host connected', lambda: r.state()['hostConnected'])

    def target():
        found = next((t['id'] for t in r.state()['targets'] if a.target in t['name']), None)
        if not found:
            r.post('/api/targets')  # ask the host to search again
            time.sleep(1)
        return found
    r.post('/api/target', {'id': until(f'target {a.target} listed', target)})

    r.post('/api/play', {'album': long_id})
    # The remote reports the upload's progress a few times a second.
    up = until('the long album partly sent', lambda: (lambda u: u if u['running'] and
               0 < u['sent'] < u['total'] else None)(r.state()['upload']), every=0.02)
    print(f'cancel: long album at {up["sent"]} of {up["total"]} s', flush=True)
    r.post('/api/play', {'album': short_id})

    def playing_short():
        s = r.state()
        now = s.get('now') or {}
        if s['error']:
            raise AssertionError(f'the remote reports: {s["error"]}')
        return (now.get('album') or {}).get('id') == short_id and s['status'] == 'Play'
    until('the short album plays', playing_short)
    print('cancel: the short album plays', flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--long', required=True)
    p.add_argument('--short', required=True)
    p.add_argument('--target', required=True)
    a = p.parse_args()
    try:
        run(a)
    except AssertionError as e:
        print('FAILED', e, flush=True)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
