#!/usr/bin/python3
"""Streamed answer rate of the kernel (run by hand, not a test).

The real kernel (``python3 -m tulm_kernel acp`` from this source tree) serves
ACP on its standard streams; one session's prompt is answered by the
scripted upstream (tests/e2e/fakes/fake_upstream.py) with one reply of
--chunks text pieces. The rate is the number of ``agent_message_chunk``
updates over the time from the first to the last of them on the kernel's
standard output, as read by this process in raw blocks (so the reader
costs next to nothing per line). Each run checks that every update arrived
once, in order, with its text unchanged.

For scale it also reports how fast the scripted upstream alone sends such a
reply to a bare socket reader: the kernel cannot pass it.

Usage: /usr/bin/python3 bench/kernel_stream_bench.py [--chunks 20000] [--runs 5] [--source DIR]
(--source: another kernel source tree, such as an older checkout's tulmkernel)
"""

import argparse
import json
import os
import platform
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FAKE = REPO / "tests" / "e2e" / "fakes" / "fake_upstream.py"
CHUNK_KIND = b'"agent_message_chunk"'


def pieces(count, run):
    # Token-sized pieces, each one distinct, some outside ASCII.
    return [f"r{run}t{i}{'é' if i % 7 == 0 else ''} " for i in range(count)]


class Kernel:
    """The kernel process. A thread keeps every block of its standard
    output with the time it was read and does nothing else, so that it
    never holds up the kernel; lines are cut from the blocks later."""

    def __init__(self, env, cwd):
        self.proc = subprocess.Popen([sys.executable, "-m", "tulm_kernel", "acp"], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.blocks = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.next_id = 1
        self._lines = []  # (time read, line) of the blocks cut so far
        self._cut = 0
        self._partial = b""

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 20)
            now = time.perf_counter()
            with self.cond:
                self.blocks.append((now, data))
                self.cond.notify_all()
            if not data:
                return

    def send(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return request_id

    def lines(self):
        """(time read, line) of every whole line so far."""
        with self.cond:
            blocks = self.blocks[self._cut:]
        self._cut += len(blocks)
        for at, data in blocks:
            parts = (self._partial + data).split(b"\n")
            self._partial = parts.pop()
            self._lines.extend((at, p) for p in parts if p.strip())
        return self._lines

    def wait_answer(self, request_id, timeout):
        marker = b'"id":%d,' % request_id
        deadline = time.monotonic() + timeout
        scanned = 0
        while True:
            lines = self.lines()
            for _, line in lines[scanned:]:
                if marker in line and b'"method"' not in line:
                    answer = json.loads(line)
                    if "error" in answer:
                        raise SystemExit(f"request {request_id} failed: {answer['error']}")
                    return answer
            scanned = len(lines)
            with self.cond:
                if self.blocks and not self.blocks[-1][1]:
                    raise SystemExit(f"the kernel ended before answering request {request_id}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"no answer to request {request_id}")
                if self._cut == len(self.blocks):
                    self.cond.wait(left)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_fake(tmp, replies):
    script = tmp / "script.json"
    script.write_text(json.dumps(replies))
    proc = subprocess.Popen([sys.executable, str(FAKE), "--log", str(tmp / "upstream.jsonl"), "--script",
                             str(script)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    port = json.loads(proc.stdout.readline())["port"]
    return proc, f"http://127.0.0.1:{port}/v1"


def upstream_rate(base_url, count):
    """Chunks per second of one reply of the upstream to a bare reader."""
    host, port = base_url.split("//")[1].split("/")[0].split(":")
    body = json.dumps({"model": "m", "stream": True, "messages": []}).encode()
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        first = None
        frames = 0
        while True:
            data = sock.recv(1 << 16)
            if not data:
                break
            if first is None:
                first = time.perf_counter()
            frames += data.count(b"data: ")
    return count / (time.perf_counter() - first)


def one_run(kernel, run, count, base_url, workspace):
    """One prompt of a session of its own (a growing history would soon
    be compacted, with a model call of its own)."""
    expected = pieces(count, run)
    session = f"bench-{run}"
    provider = {"name": "bench", "type": "openai", "api_key": "T", "base_url": base_url, "model": "m",
                "enable": True}
    kernel.wait_answer(kernel.send("session/new", {
        "cwd": str(workspace), "mcpServers": [],
        "_meta": {"tulm": {"sessionId": session, "provider": provider, "permissionMode": "full-access",
                           "historySchema": 3}}}), 30)
    seen = len(kernel.lines())
    request_id = kernel.send("session/prompt", {"sessionId": session,
                                                "prompt": [{"type": "text", "text": f"run {run}"}]})
    answer = kernel.wait_answer(request_id, timeout=300)
    if answer["result"].get("stopReason") != "end_turn":
        raise SystemExit(f"run {run} ended {answer['result']}")
    lines = kernel.lines()[seen:]
    chunks = [(at, line) for at, line in lines if CHUNK_KIND in line]
    texts = []
    message_ids = set()
    for _, line in chunks:
        update = json.loads(line)["params"]["update"]
        texts.append(update["content"]["text"])
        message_ids.add(update["messageId"])
        if update["_meta"]["tulm"].get("seq") != 0:
            raise SystemExit(f"run {run}: chunk with a seq: {update}")
    if texts != expected or len(message_ids) != 1:
        raise SystemExit(f"run {run}: {len(texts)} chunks of {count} arrived, "
                         f"{'in order' if texts == expected[:len(texts)] else 'out of order or changed'}, "
                         f"{len(message_ids)} message ids")
    elapsed = chunks[-1][0] - chunks[0][0]
    return (count - 1) / elapsed if elapsed > 0 else float("inf"), elapsed, len(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--source", default=str(REPO / "tulmkernel"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kernel-stream-bench-") as tmp_name:
        tmp = Path(tmp_name)
        workspace = tmp / "ws"
        workspace.mkdir()
        replies = [{"text": pieces(args.chunks, run), "usage": True} for run in range(args.runs + 1)]
        fake, base_url = start_fake(tmp, replies)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TULM_")
               and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({"HOME": str(tmp), "TULM_HOME": str(tmp / "home"), "PYTHONPATH": str(Path(args.source).resolve()),
                    "PYTHONDONTWRITEBYTECODE": "1", "PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")})
        kernel = Kernel(env, workspace)
        try:
            kernel.wait_answer(kernel.send("initialize", {"protocolVersion": 1,
                                                          "_meta": {"tulm": {"historySchema": 3}}}), 30)
            results = []
            for run in range(args.runs):
                results.append(one_run(kernel, run, args.chunks, base_url, workspace))
            alone = upstream_rate(base_url, args.chunks)
        finally:
            kernel.close()
            fake.terminate()
            fake.wait(timeout=5)

    rates = [r[0] for r in results]
    print(f"python {platform.python_version()} on {platform.system()} {platform.machine()}, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for run, (rate, elapsed, _) in enumerate(results):
        print(f"run {run}: {args.chunks} chunk updates in {elapsed * 1000:.0f} ms, {rate:,.0f} updates/s")
    print(f"median {statistics.median(rates):,.0f} updates/s, best {max(rates):,.0f} updates/s "
          f"(order and text of every update checked)")
    print(f"the upstream alone sends {alone:,.0f} chunks/s to a bare socket reader")


if __name__ == "__main__":
    main()
