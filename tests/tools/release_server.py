#!/usr/bin/env python3
"""A release service stand-in for the updater's tests, on 127.0.0.1 only.

    release_server.py ROUTES_JSON PORT_FILE REQUEST_LOG

ROUTES_JSON maps a request path (with its query) to an answer, read again on every request so a
test can change it while the server runs:
    {"status": 200, "type": "application/json", "body": "...", "file": "/path",
     "location": "/elsewhere", "slow": true}
"file" sends a file's bytes, "slow" sends them in pieces with pauses (so progress shows), and
"location" makes a redirect. Hostile answers: "repeat" sends its text after the body "count"
times, or forever without a length when there is no "count", then "tail"; "drip" sends the whole
answer at that many bytes a second. Any other path answers 404. Each request is appended to
REQUEST_LOG as one JSON line with its path and its Accept and Authorization headers. The port
the server got is written to PORT_FILE once it listens.
"""
import http.server
import json
import os
import sys
import time

routes_file, port_file, request_log = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(request_log, 'a', encoding='utf-8') as log:
            log.write(json.dumps({'path': self.path,
                                  'accept': self.headers.get('Accept'),
                                  'authorization': self.headers.get('Authorization')}) + '\n')
        with open(routes_file, encoding='utf-8') as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {'status': 404, 'type': 'text/plain', 'body': 'Not Found'}
        body = route.get('body', '').encode('utf-8')
        if 'file' in route:
            with open(route['file'], 'rb') as f:
                body = f.read()
        repeat = route.get('repeat', '').encode('utf-8')
        count = route.get('count')
        tail = route.get('tail', '').encode('utf-8')
        endless = 'repeat' in route and count is None
        self.send_response(route.get('status', 200))
        if 'location' in route:
            self.send_header('Location', route['location'])
        self.send_header('Content-Type', route.get('type', 'application/octet-stream'))
        if not endless:
            length = len(body) + len(repeat) * (count or 0) + len(tail)
            self.send_header('Content-Length', str(length))
        self.end_headers()
        try:
            for piece in self.pieces(route, body, repeat, count, tail):
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up, as it should

    def pieces(self, route, body, repeat, count, tail):
        def answer():
            yield body
            sent = 0
            while repeat and (count is None or sent < count):
                yield repeat
                sent += 1
            yield tail
        drip = route.get('drip')
        if drip:
            for piece in answer():
                for index in range(len(piece)):
                    yield piece[index:index + 1]
                    self.wfile.flush()
                    time.sleep(1 / drip)
        elif route.get('slow'):
            piece = max(1, len(body) // 8)
            for start in range(0, len(body), piece):
                yield body[start:start + piece]
                self.wfile.flush()
                time.sleep(0.1)
        else:
            yield from answer()


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
