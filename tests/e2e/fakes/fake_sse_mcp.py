#!/usr/bin/env python3
"""A scripted MCP server over the older HTTP+SSE transport for tests
(standard library only), which records the headers of every request.

Listens on 127.0.0.1 on a free port and prints one JSON line on standard
output: {"type": "ready", "port": <port>}.

GET /sse                    an event stream: first the "endpoint" event naming
                            /messages?session=<id>, then one "message" event
                            per answer
POST /messages?session=<id> one JSON-RPC message, answered 202; the answer
                            goes out on the session's stream
  initialize, ping, tools/list (one tool "echo"), tools/call ("echo: " and
  arguments.text)

Every request is appended to --log as one JSON line: {"method", "path",
"headers": {lower-case name: value}}.
"""

import argparse
import json
import queue
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        line = {"method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.server.lock, open(self.server.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")

    def do_GET(self):
        self.record()
        if urlparse(self.path).path != "/sse":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        sid = uuid.uuid4().hex
        q = queue.Queue()
        with self.server.lock:
            self.server.sessions[sid] = q
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(f"event: endpoint\ndata: /messages?session={sid}\n\n".encode())
            self.wfile.flush()
            while True:
                msg = q.get()
                if msg is None:
                    return
                self.wfile.write(b"event: message\ndata: " + json.dumps(msg).encode() + b"\n\n")
                self.wfile.flush()
        except OSError:
            return
        finally:
            with self.server.lock:
                self.server.sessions.pop(sid, None)

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        sid = parse_qs(urlparse(self.path).query).get("session", [""])[0]
        with self.server.lock:
            q = self.server.sessions.get(sid)
        if q is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(202)
        self.send_header("Content-Length", "0")
        self.end_headers()
        try:
            msg = json.loads(body)
        except ValueError:
            return
        method, rid = msg.get("method"), msg.get("id")
        if rid is None or method is None:
            return
        if method == "initialize":
            result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "fake-sse", "version": "1"}}
        elif method == "ping":
            result = {}
        elif method == "tools/list":
            result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
        elif method == "tools/call":
            text = ((msg.get("params") or {}).get("arguments") or {}).get("text", "")
            result = {"content": [{"type": "text", "text": "echo: " + str(text)}]}
        else:
            q.put({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "method not found"}})
            return
        q.put({"jsonrpc": "2.0", "id": rid, "result": result})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    opts = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.sessions = {}
    server.log = opts.log
    print(json.dumps({"type": "ready", "port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
