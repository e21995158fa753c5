#!/usr/bin/env python3
"""A scripted MCP server over Streamable HTTP for tests (standard library only).

Listens on 127.0.0.1 on a free port and prints one JSON line on standard
output: {"type": "ready", "port": <port>, "address": "127.0.0.1:<port>"}.

Every request is appended to --log as one JSON line: {"method", "path",
"headers": {lower-case name: value}, "json": parsed body or null, "time"}.

POST /mcp:
  initialize              a new session; its id in the Mcp-Session-Id header;
                          answered as plain JSON
  notifications/*         202
  tools/list              two pages: "echo" with nextCursor "p2", then "shout"
  tools/call              "echo" answers "echo: <arguments.text>", "shout" the
                          text in capitals
  (an answer of the client to a request of the server)  202
  Every request but initialize needs a known session id, else 404. tools/list
  and tools/call are answered as server-sent events: a progress
  notification, a "roots/list" request of the server, then the answer.
GET /mcp                  405 (logged): no server-initiated stream.
DELETE /mcp               ends the session.
POST /_control            {"expire_next": "<method>"}: the next request of that
                          method answers 404 and forgets every session.
"""

import argparse
import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import serving


TOOLS = [
    [{"name": "echo", "description": "Echoes its text.",
      "inputSchema": {"$schema": "http://json-schema.org/draft-07/schema#", "type": "object",
                      "properties": {"text": {"type": "string"}}, "additionalProperties": False}}],
    [{"name": "shout", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}],
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def log_line(self, body):
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "json": body, "time": time.time()}
        with self.server.lock, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return None

    def send(self, status, body=None, headers=()):
        serving.send_json(self, status, body, headers)

    def send_events(self, answer):
        frames = [
            {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}},
            {"jsonrpc": "2.0", "id": "srv-1", "method": "roots/list", "params": {}},
            answer,
        ]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(b": keep-alive\r\n\r\n")
        for frame in frames:
            self.wfile.write(b"event: message\r\ndata: " + json.dumps(frame).encode() + b"\r\n\r\n")
            self.wfile.flush()

    def do_GET(self):
        # No stream of the server's own: logged, then refused as allowed.
        self.log_line(None)
        self.send(405)

    def do_DELETE(self):
        self.log_line(None)
        with self.server.lock:
            self.server.sessions.discard(self.headers.get("Mcp-Session-Id"))
        self.send(200)

    def do_POST(self):
        body = self.read_body()
        self.log_line(body)
        if self.path == "/_control":
            with self.server.lock:
                self.server.expire_next = (body or {}).get("expire_next")
            self.send(200, {})
            return
        if not isinstance(body, dict):
            self.send(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
            return
        method = body.get("method")
        if method == "initialize":
            session = uuid.uuid4().hex
            with self.server.lock:
                self.server.sessions.add(session)
            self.send(200, {"jsonrpc": "2.0", "id": body.get("id"),
                            "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                       "serverInfo": {"name": "fake-mcp", "version": "1"}}},
                      headers=[("Mcp-Session-Id", session)])
            return
        with self.server.lock:
            known = self.headers.get("Mcp-Session-Id") in self.server.sessions
            if method is not None and method == self.server.expire_next:
                self.server.expire_next = None
                self.server.sessions.clear()
                known = False
        if not known:
            self.send(404, {"jsonrpc": "2.0", "id": body.get("id"),
                            "error": {"code": -32001, "message": "Session not found"}})
            return
        if method is None or method.startswith("notifications/"):
            self.send(202)
            return
        params = body.get("params") or {}
        if method == "tools/list":
            page = 1 if params.get("cursor") == "p2" else 0
            result = {"tools": TOOLS[page]}
            if page == 0:
                result["nextCursor"] = "p2"
        elif method == "tools/call":
            text = str((params.get("arguments") or {}).get("text", ""))
            name = params.get("name")
            if name == "echo":
                result = {"content": [{"type": "text", "text": f"echo: {text}"}]}
            elif name == "shout":
                result = {"content": [{"type": "text", "text": text.upper()}]}
            else:
                result = {"content": [{"type": "text", "text": f"unknown tool {name}"}], "isError": True}
        else:
            self.send(200, {"jsonrpc": "2.0", "id": body.get("id"),
                            "error": {"code": -32601, "message": f"Method not found: {method}"}})
            return
        self.send_events({"jsonrpc": "2.0", "id": body.get("id"), "result": result})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.log_path = args.log
    server.lock = threading.Lock()
    server.sessions = set()
    server.expire_next = None
    serving.serve(server)


if __name__ == "__main__":
    main()
