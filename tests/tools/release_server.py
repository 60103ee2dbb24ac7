#!/usr/bin/env python3
"""A release service stand-in for the updater's tests, on 127.0.0.1 only.

    release_server.py ROUTES_JSON PORT_FILE REQUEST_LOG

ROUTES_JSON maps a request path (with its query) to an answer, read again on every request so a
test can change it while the server runs:
    {"status": 200, "type": "application/json", "body": "...", "file": "/path",
     "location": "/elsewhere", "slow": true}
"file" sends a file's bytes, "slow" sends them in pieces with pauses (so progress shows), and
"location" makes a redirect. Any other path answers 404. Each request is appended to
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
        self.send_response(route.get('status', 200))
        if 'location' in route:
            self.send_header('Location', route['location'])
        self.send_header('Content-Type', route.get('type', 'application/octet-stream'))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if route.get('slow'):
            piece = max(1, len(body) // 8)
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(0.1)
        else:
            self.wfile.write(body)


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
