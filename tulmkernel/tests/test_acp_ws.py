"""ACP over WebSocket: ``tulm acp -p PORT`` with its token, its handshake
checks and large frames."""

import asyncio
import json
import socket
import subprocess
import sys

import pytest
from websockets.exceptions import InvalidStatusCode
from websockets.legacy.client import connect

from conftest import wait_until

TOKEN = "t-0123"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


@pytest.fixture
def ws_kernel(kernel_env, tmp_path):
    port = free_port()
    stderr = tmp_path / "ws.stderr"
    with open(stderr, "wb") as err:
        proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", "acp", "-p", str(port)],
                                env=dict(kernel_env, TULM_ACP_TOKEN=TOKEN), cwd=tmp_path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_until(lambda: accepting(port) or proc.poll() is not None, timeout=20)
        assert proc.poll() is None, stderr.read_text()
        yield f"ws://127.0.0.1:{port}/any/path", stderr
    finally:
        proc.terminate()
        proc.wait(timeout=10)


async def exchange(ws, message):
    await ws.send(json.dumps(message))
    while True:
        answer = json.loads(await asyncio.wait_for(ws.recv(), 20))
        if answer.get("id") == message["id"]:
            return answer


def test_websocket_serving(ws_kernel, tmp_path):
    uri, stderr = ws_kernel
    auth = [("Authorization", f"Bearer {TOKEN}")]

    async def session():
        async with connect(uri, extra_headers=auth) as ws:
            connection_id = ws.response_headers["Acp-Connection-Id"]
            init = await exchange(ws, {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                                       "params": {"_meta": {"tulm": {"historySchema": 3}}}})
            garbage_then_init = [await ws.send("not json"), json.loads(await ws.recv())]
            big = "x" * (5 * 1024 * 1024)
            load = await exchange(ws, {"jsonrpc": "2.0", "id": 1, "method": "session/load", "params": {
                "sessionId": "w1", "cwd": str(tmp_path / "ws"), "mcpServers": [],
                "_meta": {"tulm": {"history": [{"role": "user", "text": big}]}}}})
            return connection_id, init, garbage_then_init[1], load

    connection_id, init, garbage, load = asyncio.run(session())
    assert len(connection_id) == 36
    assert init["result"]["agentInfo"]["name"] == "tulm-kernel"
    assert garbage == {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
    assert load == {"jsonrpc": "2.0", "id": 1, "result": {}}

    async def refused(**kw):
        with pytest.raises(InvalidStatusCode) as raised:
            async with connect(uri, **kw):
                pass
        return raised.value.status_code

    assert asyncio.run(refused()) == 401
    assert asyncio.run(refused(extra_headers=[("Authorization", "Bearer wrong")])) == 401
    assert asyncio.run(refused(extra_headers=auth + auth)) == 401
    assert asyncio.run(refused(extra_headers=auth + [("Authorization", "Bearer wrong")])) == 401
    assert asyncio.run(refused(extra_headers=auth + [("Origin", "null"), ("Origin", "null")])) == 403
    assert asyncio.run(refused(extra_headers=auth, origin="http://127.0.0.1:1")) == 403
    assert "[ACP] Starting ACP WebSocket server on ws://127.0.0.1:" in stderr.read_text()
    assert "Traceback" not in stderr.read_text()
