#!/usr/bin/env python3
"""A package mirror for tests: serves release files from a directory.

GET /-/binary/<tool>/<version>/<file> answers <root>/<version>/<file>, or 404.
Two prefixes exercise redirects: /moved/<path> redirects to /<path> on the
same host, /elsewhere/<path> to the same path on http://localhost:<port>.

Listens on 127.0.0.1 on a free port and prints the port as the first line
of standard output. Every request path is appended to --log as one line.
--delay spreads each body over that many seconds, so that concurrent
clients overlap.
"""

import argparse
import http.server
import os
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *a):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write(self.path + "\n")
            port = self.server.server_address[1]
            if self.path.startswith("/moved/"):
                return self.redirect(self.path[len("/moved"):])
            if self.path.startswith("/elsewhere/"):
                return self.redirect(f"http://localhost:{port}{self.path[len('/elsewhere'):]}")
            parts = self.path.split("/")
            # ["", "-", "binary", tool, version, file]
            if len(parts) != 6 or parts[1:3] != ["-", "binary"] or ".." in parts:
                return self.reply(404, b"not found\n")
            file = os.path.join(args.root, parts[4], parts[5])
            if not os.path.isfile(file):
                return self.reply(404, b"not found\n")
            with open(file, "rb") as f:
                self.reply(200, f.read())

        def redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not args.delay or not body:
                self.wfile.write(body)
                return
            pieces = 10
            step = max(1, -(-len(body) // pieces))
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(args.delay / pieces)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
