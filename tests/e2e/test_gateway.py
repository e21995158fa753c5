"""The LLM gateway end to end: providers pushed with PUT /providers, calls on
/v1/chat/completions, /v1/responses and /v1/models through the loopback
proxy to a scripted upstream (fakes/fake_upstream.py)."""

import json
import os
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until

FAKE = Path(__file__).parent / "fakes" / "fake_upstream.py"


class Upstream:
    """One running fake upstream and its request log."""

    def __init__(self, tmp_path, name, slow_chunks=5):
        self.log_path = tmp_path / f"upstream-{name}.jsonl"
        self.log_path.touch()
        self.proc = subprocess.Popen(
            [sys.executable, str(FAKE), "--log", str(self.log_path), "--slow-chunks", str(slow_chunks)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        self.port = ready["port"]
        self.base_url = f"http://127.0.0.1:{self.port}"

    def records(self, kind=None):
        # The fake may be writing its last line right now: only whole lines.
        text = self.log_path.read_text(encoding="utf-8")
        lines = text[:text.rfind("\n") + 1].splitlines()
        records = [json.loads(line) for line in lines if line.strip()]
        return [r for r in records if kind is None or r["kind"] == kind]

    def requests(self):
        return self.records("request")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def upstreams(tmp_path):
    started = []

    def start(name="a", **kwargs):
        u = Upstream(tmp_path, name, **kwargs)
        started.append(u)
        return u

    yield start
    for u in started:
        u.stop()


def header(record, name):
    for key, values in record["headers"].items():
        if key.lower() == name.lower():
            return values[0]
    return None


def put_p1(serve, upstream, **extra):
    item = {"name": " p1 ", "baseUrl": f"{upstream.base_url}/v1///", "models": [{"id": "m1"}, {"id": "m2"}],
            "extraHeaders": {"X-Extra": "1"}}
    item.update(extra)
    r = serve.request("PUT", "/providers", json={"providers": [item]})
    assert r.status_code == 200, r.text
    return r.json()


def sse_frames(response):
    """The frames of an event stream, as lists of lines."""
    frame = []
    for line in response.iter_lines():
        line = line.rstrip("\r\n")  # some httpx versions keep the line end
        if line == "":
            if frame:
                yield frame
            frame = []
        else:
            frame.append(line)
    if frame:
        yield frame


def data_frames(response):
    return [f[0][len("data: "):] for f in sse_frames(response)]


def listening_ports(pid):
    """The TCP ports the process listens on (read from /proc)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    ports.add(int(parts[1].rsplit(":", 1)[1], 16))
    return ports


def test_fresh_server(serve):
    assert serve.request("GET", "/providers").json() == {"default": "", "providers": []}
    r = serve.request("POST", "/v1/chat/completions", json={"model": "x", "messages": []})
    assert r.status_code == 503
    assert r.json() == {"error": {"type": "gateway_unavailable", "message": "no enabled provider is configured"}}
    assert serve.request("GET", "/v1/models").json() == {"object": "list", "data": []}


def test_put_providers_view_event_and_refusal(serve, upstreams):
    up = upstreams()
    subscribed = threading.Event()
    events = queue.Queue()

    def listen():
        with serve.client(timeout=10.0) as c, c.stream("GET", "/events") as r:
            subscribed.set()  # the reply's headers follow the subscription
            for frame in sse_frames(r):
                for line in frame:
                    if line.startswith("data: "):
                        events.put(json.loads(line[len("data: "):]))
                        return

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    assert subscribed.wait(10)
    view = put_p1(serve, up)
    assert view["default"] == "p1"
    [p] = view["providers"]
    assert p["name"] == "p1"
    assert p["baseUrl"] == f"{up.base_url}/v1"
    assert p["apiKeyConfigured"] is False
    assert p["default"] is True
    assert p["hasExtraHeaders"] is True
    assert p["nativeResponses"] is True
    assert '"apiKey"' not in json.dumps(view) and "X-Extra" not in json.dumps(view)

    event = events.get(timeout=10)
    assert event["type"] == "providers:update"
    assert event["data"] == view

    r = serve.request("PUT", "/providers", json={"providers": [
        {"name": "p1", "baseUrl": up.base_url}, {"name": "p2", "baseUrl": "https://api.example.com/v1"}]})
    assert r.status_code == 400
    assert r.json() == {"message": 'provider "p2": remote provider requires apiKey'}
    assert serve.request("GET", "/providers").json() == view


def test_chat_passes_through(serve, upstreams):
    up = upstreams()
    put_p1(serve, up)
    r = serve.request("POST", "/v1/chat/completions", json={
        "provider": "P1", "model": "p1/m2", "messages": [{"role": "user", "content": "hi"}],
        "temperature": 0.2, "foo": 1})
    assert r.status_code == 200, r.text
    reply = r.json()
    assert "extra_fields" not in reply
    assert reply["choices"][0]["message"]["content"] == "echo: hi"
    [seen] = up.requests()
    assert seen["path"] == "/v1/chat/completions"
    body = seen["json"]
    assert body["model"] == "m2"
    assert "provider" not in body
    assert body["temperature"] == 0.2 and body["foo"] == 1
    assert header(seen, "X-Extra") == "1"
    assert header(seen, "X-Tulm-Request-ID") is None
    assert header(seen, "X-Tulm-Proxy-Secret") is None
    assert header(seen, "Authorization") is None  # the provider has no key


def test_streams(serve, upstreams):
    up = upstreams()
    put_p1(serve, up)
    with serve.client() as c:
        with c.stream("POST", "/v1/chat/completions", json={
                "model": "p1/m1", "stream": True, "messages": [{"role": "user", "content": "hello"}]}) as r:
            assert r.status_code == 200
            assert r.headers["content-type"].startswith("text/event-stream")
            frames = data_frames(r)
        # two pieces of text and the finish chunk, then [DONE]
        assert frames[-1] == "[DONE]"
        chunks = [json.loads(f) for f in frames[:-1]]
        assert len(chunks) == 3
        assert "".join(ch["choices"][0]["delta"].get("content", "") for ch in chunks) == "echo: hello"
        assert all("extra_fields" not in ch for ch in chunks)

        with c.stream("POST", "/v1/responses", json={"model": "p1/m1", "stream": True, "input": "hey"}) as r:
            assert r.status_code == 200
            frames = list(sse_frames(r))
        names = [f[0][len("event: "):] for f in frames]
        assert names[0] == "response.created" and names[-1] == "response.completed"
        assert all(f[1].startswith("data: ") and f[1] != "data: [DONE]" for f in frames)
        assert [r["path"] for r in up.requests()][-1] == "/v1/responses"


def test_midstream_error_ends_without_done(serve, upstreams):
    up = upstreams()
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": up.base_url}]})
    assert r.status_code == 200
    with serve.client() as c:
        with c.stream("POST", "/v1/chat/completions", json={
                "model": "midstream-error", "stream": True, "messages": [{"role": "user", "content": "x"}]}) as r:
            assert r.status_code == 200
            frames = data_frames(r)
    assert len(frames) == 2
    assert json.loads(frames[1])["error"]["message"] == "upstream broke mid-stream"
    assert "[DONE]" not in frames


def test_client_leaving_cancels_the_upstream(serve, upstreams):
    up = upstreams(slow_chunks=10)
    serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": up.base_url}]})
    with serve.client() as c:
        with c.stream("POST", "/v1/chat/completions", json={
                "model": "slow", "stream": True, "messages": [{"role": "user", "content": "x"}]}) as r:
            lines = r.iter_lines()
            started = time.monotonic()
            while time.monotonic() - started < 2.0:
                next(lines)  # a tick arrives every second
    left_at = time.time()
    gone = wait_until(lambda: up.records("client_gone"), timeout=5, message="the upstream never saw the client go")
    assert gone[0]["time"] - left_at < 2.0
    assert not up.records("stream_end")


def test_engine_swap_keeps_running_streams(serve, upstreams):
    old = upstreams("old", slow_chunks=3)
    new = upstreams("new")
    serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": old.base_url}]})
    api_port = int(serve.port)
    ports_before = listening_ports(serve.proc.pid)
    [old_proxy] = ports_before - {api_port}

    result = {}

    def slow_stream():
        with serve.client() as c:
            with c.stream("POST", "/v1/chat/completions", json={
                    "model": "slow", "stream": True, "messages": [{"role": "user", "content": "x"}]}) as r:
                result["frames"] = data_frames(r)

    t = threading.Thread(target=slow_stream)
    t.start()
    wait_until(lambda: old.requests(), message="the slow stream never started")
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": new.base_url}]})
    assert r.status_code == 200
    # The old proxy still serves the running stream.
    assert old_proxy in listening_ports(serve.proc.pid)
    r = serve.request("POST", "/v1/chat/completions", json={"model": "fresh", "messages": []})
    assert r.status_code == 200
    assert [q["json"]["model"] for q in new.requests()] == ["fresh"]

    t.join(timeout=15)
    assert result["frames"][-1] == "[DONE]"
    assert len(result["frames"]) == 5  # three ticks, the finish chunk, [DONE]
    assert old.records("stream_end")
    wait_until(lambda: old_proxy not in listening_ports(serve.proc.pid),
               message="the old proxy kept listening after its last stream")


def test_errors_and_model_list(serve, upstreams):
    up = upstreams()
    put_p1(serve, up)

    def chat(model):
        return serve.request("POST", "/v1/chat/completions",
                             json={"model": model, "messages": [{"role": "user", "content": "x"}]})

    r = chat("nope/x")
    assert r.status_code == 400
    assert r.json() == {"error": {"type": "invalid_request_error", "message": 'provider "nope" is not configured'}}

    prefix, suffix = b'{"model":"p1/m1","messages":[],"pad":"', b'"}'
    body = prefix + b"x" * (33_554_433 - len(prefix) - len(suffix)) + suffix
    r = serve.request("POST", "/v1/chat/completions", content=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 400
    assert r.json()["error"] == {"type": "invalid_request_error", "message": "request body is too large"}

    models = serve.request("GET", "/v1/models").json()
    assert models["object"] == "list"
    assert [(m["id"], m["owned_by"]) for m in models["data"]] == [("p1/m1", "p1"), ("p1/m2", "p1")]

    # A provider without a model list passes the failing model ids through.
    r = serve.request("PUT", "/providers/free", json={"baseUrl": up.base_url})
    assert r.status_code == 200
    r = chat("free/fail500")
    assert r.status_code == 502
    assert r.json()["error"]["type"] == "upstream_error"
    assert len([q for q in up.requests() if q["json"]["model"] == "fail500"]) == 3  # two retries
    r = chat("free/fail401")
    assert r.status_code == 424
    assert r.json() == {"error": {
        "type": "upstream_credentials_exhausted",
        "message": 'provider "free" model "fail401" has no usable upstream credentials; '
                   "check key validity, balance, or access"}}
    assert len([q for q in up.requests() if q["json"]["model"] == "fail401"]) == 1
