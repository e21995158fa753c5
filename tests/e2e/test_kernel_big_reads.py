"""One tool call cannot take the kernel down, through serve with the real
kernel: while one session reads a 30 MB file of one line and a 300 MB file,
another session's streamed answer keeps flowing, the kernel stays small and
both turns end normally.

The upstream is the scripted one of fakes/fake_upstream.py, served from this
process with one more kind of reply: {"paced": seconds}, a text streamed
one piece per `seconds` until the test says stop."""

import json
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_events import Reader
from test_kernel_session import idle_end_turns, kernel_env, kernel_pids, session_events

sys.path.insert(0, str(Path(__file__).parent / "fakes"))
import fake_upstream  # noqa: E402

MIB = 1024 * 1024
PACED_LIMIT = 120  # seconds a paced answer streams at most


class PacedHandler(fake_upstream.ScriptedHandler):
    def scripted_reply(self, reply):
        if not (isinstance(reply, dict) and "paced" in reply):
            super().scripted_reply(reply)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True

        def chunk(delta, finish=None):
            return {"id": "chatcmpl-paced", "object": "chat.completion.chunk", "created": int(time.time()),
                    "model": self.model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}

        began = time.monotonic()
        n = 0
        while not self.server.stop_paced.is_set() and time.monotonic() - began < PACED_LIMIT:
            self.write_chunked("data: " + json.dumps(chunk({"content": f"p{n} "})) + "\n\n")
            n += 1
            time.sleep(reply["paced"])
        self.write_chunked("data: " + json.dumps(chunk({}, "stop")) + "\n\n")
        self.write_chunked("data: [DONE]\n\n")
        self.write_frame("0\r\n\r\n")
        self.stream_ended()


class Upstream:
    def __init__(self, tmp_path, replies):
        script = tmp_path / "script.json"
        script.write_text(json.dumps(replies))
        self.server = fake_upstream.Server(("127.0.0.1", 0), PacedHandler)
        self.server.daemon_threads = True
        self.server.released = threading.Event()
        self.server.stop_paced = threading.Event()
        fake_upstream.setup_script(self.server, script)
        self.server.log_path = str(tmp_path / "upstream.jsonl")
        self.server.log_lock = threading.Lock()
        self.server.slow_chunks = 5
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def chat_requests(self):
        text = Path(self.server.log_path).read_text()
        rows = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]
        return [r["json"] for r in rows if r["kind"] == "request" and r["path"].endswith("/chat/completions")]

    def stop(self):
        self.server.stop_paced.set()
        self.server.shutdown()
        self.server.server_close()


class TimedReader(Reader):
    """An /events reader that notes when each frame arrived."""

    def __init__(self, serve):
        self.arrived = []
        super().__init__(serve)

    def _parse(self, chunk):
        super()._parse(chunk)
        now = time.monotonic()
        with self.lock:
            self.arrived.extend([now] * (len(self.frames) - len(self.arrived)))

    def chunk_times(self, session_id):
        with self.lock:
            pairs = list(zip(self.frames, self.arrived))
        out = []
        for frame, at in pairs:
            if "data: " not in frame or session_id not in frame:
                continue
            event = json.loads(frame.split("data: ", 1)[1])
            update = ((event.get("data") or {}).get("params") or {}).get("update") or {}
            if update.get("sessionUpdate") == "agent_message_chunk":
                out.append((at, update["content"]["text"]))
        return out


def write_one_line(path, size):
    block = b"x" * MIB
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@pytest.fixture
def big_files(tmp_path):
    folder = tmp_path / "big"
    folder.mkdir()
    write_one_line(folder / "30mb.txt", 30 * MIB)
    write_one_line(folder / "300mb.txt", 300 * MIB)
    yield folder
    for name in ("30mb.txt", "300mb.txt"):
        (folder / name).unlink()


def create(serve, model, instruction):
    r = serve.request("POST", "/sessions", json={"agent": "tulm", "instruction": instruction, "model": model})
    assert r.status_code == 201, r.text
    return r.json()["session"]


def test_huge_reads_hold_up_no_other_session(start_serve, tmp_path, big_files):
    reads = {"tool_calls": [
        {"id": "r1", "name": "read", "arguments": json.dumps({"path": str(big_files / "30mb.txt")})},
        {"id": "r2", "name": "read", "arguments": json.dumps({"path": str(big_files / "300mb.txt")})}]}
    up = Upstream(tmp_path, [{"paced": 0.02}, reads, "read them both"])
    try:
        serve = start_serve(env=kernel_env())
        r = serve.request("PUT", "/providers", json={"providers": [
            {"name": "p1", "baseUrl": up.base_url, "models": [{"id": "m1"}]}]})
        assert r.status_code == 200, r.text
        reader = TimedReader(serve)
        streaming = create(serve, "p1/m1", "tell me a long story")
        wait_until(lambda: len(reader.chunk_times(streaming["id"])) >= 10, timeout=60,
                   message=lambda: session_events(reader)[-3:])
        [kernel] = kernel_pids(serve.proc.pid)

        reading = create(serve, "p1/m1", "read the big files")
        wait_until(lambda: idle_end_turns(reader, reading["id"]), timeout=120,
                   message=lambda: session_events(reader)[-3:])
        up.server.stop_paced.set()
        wait_until(lambda: idle_end_turns(reader, streaming["id"]), timeout=30,
                   message=lambda: session_events(reader)[-3:])
        peak = peak_rss(kernel)
    finally:
        up.stop()

    # The reads came back, each line cut short with a note.
    [after_reads] = [r for r in up.chat_requests() if any(m.get("role") == "tool" for m in r["messages"])]
    results = {m["tool_call_id"]: m["content"] for m in after_reads["messages"] if m.get("role") == "tool"}
    for call_id, size in (("r1", 30 * MIB), ("r2", 300 * MIB)):
        assert results[call_id].endswith(f"{'x' * 2000} ... [Line truncated: omitted {size - 2000} characters]")
    # The story streamed on all the while, and the kernel stayed small.
    times = [at for at, _ in reader.chunk_times(streaming["id"])]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) < 1.0, max(gaps)
    assert peak < 200 * MIB, peak
