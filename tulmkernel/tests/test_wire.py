"""What the kernel writes on its protocol stream: no line beyond the host's
limit (clipped, the whole kept in the session's log), and lines written in
one turn of the event loop going out together, in order, with the reader's
pace respected."""

import asyncio
import json
import os
import threading

import pytest

from tulm_kernel.server import transports
from tulm_kernel.server.connection import Connection, clip_message, encode

LIMIT = 64 * 1024


def size(value):
    return len(encode(value).encode("utf-8"))


def update(text, session_id="s1"):
    return {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session_id, "update": {
        "sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed", "rawOutput": text,
        "content": [{"type": "content", "content": {"type": "text", "text": text}}]}}}


@pytest.mark.parametrize("text", [
    "a" * 300_000,
    "\x01" * 100_000,  # six bytes each once escaped
    "é漢😀" * 40_000,
    "line\n" * 50_000,
], ids=["ascii", "escaped", "wide", "lines"])
def test_clipped_messages_fit_and_keep_both_ends(text):
    clipped = clip_message(update(text), LIMIT, "/logs/x.json")
    assert size(clipped) <= LIMIT
    output = clipped["params"]["update"]["rawOutput"]
    head, note_and_tail = output.split("\n... [Clipped: omitted ", 1)
    omitted, tail = note_and_tail.split(" characters; full text in /logs/x.json] ...\n", 1)
    assert text.startswith(head) and text.endswith(tail) and head and tail
    assert len(head) + int(omitted) + len(tail) == len(text)
    assert clipped["params"]["sessionId"] == "s1" and clipped["params"]["update"]["toolCallId"] == "c1"


def test_clipping_leaves_small_messages_and_gives_up_on_structure():
    small = update("fine")
    assert clip_message(small, LIMIT) == small
    assert clip_message({"many": list(range(100_000))}, LIMIT) is None


class Lines:
    """A transport that keeps what is sent."""

    def __init__(self):
        self.sent = []

    async def send(self, text):
        self.sent.append(text)

    async def receive(self):
        await asyncio.Event().wait()

    async def close(self):
        pass


def test_an_oversized_message_is_clipped_in_its_place_and_kept_whole(tmp_path):
    kept = []

    async def keep(message, text):
        path = tmp_path / f"whole-{len(kept)}.json"
        path.write_text(text)
        kept.append(message)
        return str(path)

    async def main():
        lines = Lines()
        conn = Connection(lines, None, None, max_line_bytes=LIMIT, on_oversize=keep)
        big = update("x" * 200_000)
        await asyncio.gather(conn.send_notification("session/update", big["params"]),
                             conn.send_notification("session/update", update("after")["params"]))
        await conn._reply({"jsonrpc": "2.0", "id": 7, "result": {"many": list(range(100_000))}})
        return lines.sent, big

    sent, big = asyncio.run(main())
    first, second, answer = (json.loads(line) for line in sent)
    assert len(sent[0].encode()) <= LIMIT
    assert f"full text in {tmp_path / 'whole-0.json'}" in first["params"]["update"]["rawOutput"]
    assert json.loads((tmp_path / "whole-0.json").read_text()) == {"jsonrpc": "2.0", **big}
    assert second["params"]["update"]["rawOutput"] == "after"
    assert answer == {"jsonrpc": "2.0", "id": 7, "error": {"code": -32603, "message": "answer too large to send"}}


def test_the_stream_writer_batches_in_order_and_waits_for_its_reader(monkeypatch):
    writes = []
    real_write = os.write

    def counting(fd, data):
        writes.append(len(data))
        return real_write(fd, data)

    monkeypatch.setattr(os, "write", counting)
    read_fd, write_fd = os.pipe()
    received = bytearray()
    gate = threading.Event()

    def read():
        gate.wait(10)
        while chunk := os.read(read_fd, 1 << 16):
            received.extend(chunk)

    reader = threading.Thread(target=read)
    reader.start()
    lines = [f'{{"n":{i},"pad":"{"p" * (i % 300)}"}}' for i in range(20_000)]

    async def main():
        transport = transports.StdioTransport(os.dup(0), write_fd)
        burst = 100
        for line in lines[:burst]:  # one turn of the loop
            await transport.send(line)
        await asyncio.sleep(0.05)
        assert len(writes) == 1
        # The reader has not started: the writer must hold at its limit, not
        # buffer everything.
        sender = asyncio.ensure_future(asyncio.gather(*(transport.send(line) for line in lines[burst:])))
        await asyncio.sleep(0.3)
        assert not sender.done()
        gate.set()
        await sender
        await transport.close()
        os.close(write_fd)  # the transport writes through a copy of its own

    try:
        asyncio.run(main())
    finally:
        gate.set()
        reader.join(10)
        os.close(read_fd)
    assert received.decode().split("\n") == lines + [""]
