#!/usr/bin/env python3
"""The remote's HTTP surface from outside, as any client on the LAN sees it: path escapes,
oversized and malformed requests, wrong methods and bodies, no CORS, and the login when a
password is set. Exits 0 when every check holds, 1 after printing the ones that failed."""
import argparse
import http.client
import json
import socket
import sys

failures = []


def check(what, ok, detail=''):
    if not ok:
        failures.append(f'{what}: {detail}')


def request(port, method, path, body=None, headers=None, host='127.0.0.1'):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read()
    finally:
        conn.close()


def raw(port, data):
    """Sends raw bytes; the status line's code (0 when the connection just closed)."""
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        s.sendall(data)
        answer = b''
        try:
            while not answer.endswith(b'\r\n\r\n') and b'\r\n\r\n' not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            pass
    parts = answer.split(b' ', 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def no_cors(what, headers):
    leaked = [h for h in headers if h.startswith('access-control-')]
    check(f'{what}: no CORS header', not leaked, leaked)


def surface(port, cookie, secret):
    auth = {'Cookie': cookie} if cookie else {}
    # The page itself, over IPv4 and IPv6 alike (one dual-stack socket).
    for host in ('127.0.0.1', '::1'):
        status, headers, body = request(port, 'GET', '/', host=host)
        check(f'page over {host}', status == 200 and b'<!doctype html>' in body, status)
    status, headers, _ = request(port, 'GET', '/main.js')
    check('module type', status == 200 and 'javascript' in headers.get('content-type', ''),
          headers.get('content-type'))

    # Nothing from outside the page's folder, whatever the spelling.
    escapes = ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
               '/..%2f..%2f..%2fetc%2fpasswd', '/%2e%2e%2f%2e%2e%2fetc%2fpasswd',
               '//etc/passwd', '/./index.html/../../../etc/passwd', '/..\\..\\etc\\passwd',
               '/%252e%252e/etc/passwd', '/index.html%00.js', '/.hidden', '/leak.js',
               '/sub/../../etc/passwd', '/%c0%ae%c0%ae/etc/passwd', '/etc/passwd',
               'http://127.0.0.1/../../etc/passwd']
    for path in escapes:
        try:
            status, headers, body = request(port, 'GET', path, headers=auth)
        except (http.client.HTTPException, OSError) as e:
            status, body = 0, str(e).encode()
        check(f'escape {path}', status in (400, 404) and secret not in body and
              b'root:' not in body, (status, body[:80]))

    # Album numbers and covers: only what the index holds.
    for path in ['/api/albums/999999', '/api/albums/abc', '/api/albums/-1',
                 '/api/albums/1e3', '/api/albums/' + '9' * 40, '/api/albums/999/cover',
                 '/api/albums/1/../../etc/passwd', '/api/nothing']:
        status, headers, body = request(port, 'GET', path, headers=auth)
        check(f'album path {path}', 400 <= status < 500 and secret not in body, status)
        if status >= 400:
            check(f'JSON error {path}', 'error' in json.loads(body or b'{}'), body[:80])
    status, _, body = request(port, 'GET', '/api/library', headers=auth)
    lib = json.loads(body)
    for album in lib['albums']:
        status, _, body = request(port, 'GET', f"/api/albums/{album['id']}/cover", headers=auth)
        check(f"cover of {album['title']}", secret not in body, status)

    # Bounds: request line, headers, body.
    check('long request line', raw(port, b'GET /' + b'a' * 20000 + b' HTTP/1.1\r\nHost: x\r\n\r\n')
          in (0, 400, 414), 'accepted')
    check('long header', raw(port, b'GET / HTTP/1.1\r\nHost: x\r\nX-Big: ' + b'b' * 20000 +
                             b'\r\n\r\n') in (0, 400, 413, 431), 'accepted')
    check('garbage', raw(port, b'\x00\x01GARBAGE\r\n\r\n') in (0, 400), 'accepted')
    check('no version', raw(port, b'GET /\r\n\r\n') in (0, 400, 505), 'accepted')
    big = json.dumps({'album': 1, 'pad': 'x' * 100000})
    status, _, _ = request(port, 'POST', '/api/play', body=big,
                           headers={'Content-Type': 'application/json', **auth})
    check('oversized body', status == 413, status)

    # Methods and bodies.
    json_type = {'Content-Type': 'application/json', **auth}
    cases = [('GET', '/api/play', None, {}, 405), ('POST', '/api/state', '{}', json_type, 405),
             ('PUT', '/api/play', '{}', json_type, 405), ('DELETE', '/', None, {}, 405),
             ('OPTIONS', '/api/play', None, {'Origin': 'http://evil.example',
                                             'Access-Control-Request-Method': 'POST'}, 405),
             ('POST', '/', '{}', json_type, 405),
             ('POST', '/api/play', '{"album":1}', {'Content-Type': 'text/plain', **auth}, 415),
             ('POST', '/api/play', 'album=1', {'Content-Type':
                                               'application/x-www-form-urlencoded', **auth}, 415),
             ('POST', '/api/play', '{', json_type, 400),
             ('POST', '/api/play', '[1]', json_type, 400),
             ('POST', '/api/play', '{"album":"1"}', json_type, 400),
             ('POST', '/api/play', '{"album":-4}', json_type, 400),
             ('POST', '/api/play', '{"album":1,"track":0}', json_type, 400),
             ('POST', '/api/seek', '{"seconds":-1}', json_type, 400),
             ('POST', '/api/loop', '{"on":"yes"}', json_type, 400),
             ('POST', '/api/host', '{"id":5}', json_type, 400),
             ('POST', '/api/host', '{"id":"fe80::9,1%1"}', json_type, 404),
             ('POST', '/api/target', '{"id":"nowhere"}', json_type, 404)]
    for method, path, body, headers, want in cases:
        status, got_headers, answer = request(port, method, path, body=body, headers=headers)
        check(f'{method} {path} {body}', status == want, (status, answer[:100]))
        no_cors(f'{method} {path}', got_headers)
        if status >= 400:
            try:
                check(f'{method} {path} error text', json.loads(answer)['error'] != '', answer)
            except (ValueError, KeyError):
                check(f'{method} {path} error is JSON', False, answer[:80])
    status, headers, _ = request(port, 'GET', '/api/state',
                                 headers={'Origin': 'http://evil.example', **auth})
    no_cors('state with an Origin', headers)


def login(port, password):
    status, _, _ = request(port, 'GET', '/api/state')
    check('state without login', status == 401, status)
    status, _, _ = request(port, 'GET', '/api/events')
    check('events without login', status == 401, status)
    status, _, _ = request(port, 'POST', '/api/play', body='{"album":1}',
                           headers={'Content-Type': 'application/json'})
    check('action without login', status == 401, status)
    status, headers, _ = request(port, 'GET', '/')
    check('login page is served', status == 200, status)
    status, headers, body = request(port, 'POST', '/api/login', body=json.dumps(
        {'password': password + 'x'}), headers={'Content-Type': 'application/json'})
    check('wrong password', status == 403 and 'set-cookie' not in headers, status)
    check('password not sent back', password.encode() not in body, body)
    status, headers, _ = request(port, 'GET', '/api/state',
                                 headers={'Cookie': 'vantorelle_session=0123456789abcdef'})
    check('made-up session', status == 401, status)
    status, headers, body = request(port, 'POST', '/api/login', body=json.dumps(
        {'password': password}), headers={'Content-Type': 'application/json'})
    cookie = headers.get('set-cookie', '')
    check('login', status == 200, (status, body))
    check('cookie flags', 'HttpOnly' in cookie and 'SameSite=Strict' in cookie, cookie)
    check('password not sent back', password.encode() not in body, body)
    return cookie.split(';')[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--password', default='')
    p.add_argument('--secret', required=True, help='text of a file outside the roots')
    a = p.parse_args()
    cookie = login(a.port, a.password) if a.password else ''
    surface(a.port, cookie, a.secret.encode())
    # Still up after all of it.
    status, _, _ = request(a.port, 'GET', '/api/state',
                           headers={'Cookie': cookie} if cookie else {})
    check('still serving', status == 200, status)
    for f in failures:
        print('FAILED', f)
    print(f'{len(failures)} failure(s)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
