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
