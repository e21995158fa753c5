#!/usr/bin/env python3
"""A scripted extension package server: MCP over Streamable HTTP (standard
library only).

Usage: fake_extension.py --log FILE [--announce text|json|none|exit]
                         [--no-helper] [--ignore-term] [ARG...]

At start it forks one helper child (a sleeper in the same process group that
keeps the output streams open), listens on 127.0.0.1 on a free port and
announces it on standard error as "Server running on http://0.0.0.0:<port>"
(--announce text, the default), as {"type":"http_start","port":N} on
standard output (json), not at all (none), or exits at once with status 3
(exit).

Every event is appended to --log as one JSON line:
  {"event": "start", "pid", "helper", "argv", "env", "cwd"}
  {"event": "request", "method", "path"}
  {"event": "call", "tool", "arguments", "_meta"}
  {"event": "term", "pid"}        on SIGTERM (the marker), then it exits;
                                  with --ignore-term it only records it

Tools: "echo" answers {"arguments", "_meta", "pid", "path"} as structured
content; "fail" is a tool error (isError); "rpc_error" answers the JSON-RPC
error -32000 "it broke"; "sleep" waits arguments.seconds.
Any path ending in /mcp or /mcp/ is served; GET is 405, DELETE 200.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import serving

TOOLS = [
    {"name": "echo", "description": "Echoes its call.", "inputSchema": {"type": "object"}},
    {"name": "fail", "description": "A tool error.", "inputSchema": {"type": "object"}},
    {"name": "rpc_error", "description": "A JSON-RPC error.", "inputSchema": {"type": "object"}},
    {"name": "sleep", "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}}}},
]

LOCK = threading.Lock()
LOG = None


def record(event):
    with LOCK, open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def send(self, status, body=None, headers=()):
        serving.send_json(self, status, body, headers)

    def served(self):
        record({"event": "request", "method": self.command, "path": self.path})
        if self.path.rstrip("/").endswith("/mcp"):
            return True
        self.send(404)
        return False

    def do_GET(self):
        if self.served():
            self.send(405)

    def do_DELETE(self):
        if self.served():
            self.send(200)

    def do_POST(self):
        if not self.served():
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            body = None
        if not isinstance(body, dict):
            self.send(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
            return
        method, rid, params = body.get("method"), body.get("id"), body.get("params") or {}
        if method == "initialize":
            self.send(200, {"jsonrpc": "2.0", "id": rid,
                            "result": {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                                       "capabilities": {"tools": {}},
                                       "serverInfo": {"name": "fake-extension", "version": "1"}}},
                      headers=[("Mcp-Session-Id", uuid.uuid4().hex)])
            return
        if method is None or method.startswith("notifications/"):
            self.send(202)
            return
        if method == "tools/list":
            self.send(200, {"jsonrpc": "2.0", "id": rid, "result": {"tools": TOOLS}})
            return
        if method != "tools/call":
            self.send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no such method"}})
            return
        name, arguments = params.get("name"), params.get("arguments") or {}
        record({"event": "call", "tool": name, "arguments": arguments, "_meta": params.get("_meta")})
        if name == "echo":
            out = {"arguments": arguments, "_meta": params.get("_meta"), "pid": os.getpid(), "path": self.path}
            result = {"content": [{"type": "text", "text": json.dumps(out)}], "structuredContent": out}
        elif name == "fail":
            result = {"content": [{"type": "text", "text": "it failed"}], "isError": True}
        elif name == "rpc_error":
            self.send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "it broke"}})
            return
        elif name == "sleep":
            time.sleep(float(arguments.get("seconds", 1)))
            result = {"content": [{"type": "text", "text": "slept"}]}
        else:
            result = {"content": [{"type": "text", "text": f"unknown tool {name}"}], "isError": True}
        self.send(200, {"jsonrpc": "2.0", "id": rid, "result": result})


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--announce", default="text", choices=["text", "json", "none", "exit"])
    parser.add_argument("--no-helper", action="store_true")
    parser.add_argument("--ignore-term", action="store_true")
    args, _ = parser.parse_known_args()
    LOG = args.log

    helper = 0
    if not args.no_helper:
        helper = os.fork()
        if helper == 0:
            while True:
                time.sleep(60)

    def on_term(signum, frame):
        record({"event": "term", "pid": os.getpid()})
        if not args.ignore_term:
            os._exit(0)

    signal.signal(signal.SIGTERM, on_term)
    record({"event": "start", "pid": os.getpid(), "helper": helper, "argv": sys.argv,
            "env": dict(os.environ), "cwd": os.getcwd()})
    if args.announce == "exit":
        sys.exit(3)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if args.announce == "text":
        sys.stderr.write(f"Server running on http://0.0.0.0:{port}\n")
        sys.stderr.flush()
    elif args.announce == "json":
        sys.stdout.write(json.dumps({"type": "http_start", "port": port}) + "\n")
        sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
