"""The start-up the scripted HTTP fakes share (standard library only)."""

import json
import sys


def serve(server):
    """Announces the server's port as one JSON line on standard output,
    {"type": "ready", "port": <port>, "address": "127.0.0.1:<port>"}, then
    serves until interrupted. The server listens already."""
    server.daemon_threads = True
    port = server.server_address[1]
    sys.stdout.write(json.dumps({"type": "ready", "port": port, "address": f"127.0.0.1:{port}"}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def send_json(handler, status, body=None, headers=()):
    """Answers a request of a BaseHTTPRequestHandler with a JSON body (none
    when body is None), the extra headers and its Content-Length."""
    data = json.dumps(body).encode() if body is not None else b""
    handler.send_response(status)
    if body is not None:
        handler.send_header("Content-Type", "application/json")
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
