"""Hostile input against a running server, over raw sockets: one request,
however it is built, ends at most its own connection; resources stay
bounded; cut streams never pass for complete ones; secrets stay hidden.

Both the local API port and the gateway engine's loopback proxy port are
attacked; the upstream is fakes/fake_upstream.py (its model "cut" breaks a
chat stream off after five chunks, "slow" streams one chunk a second)."""

import base64
import json
import os
import queue
import random
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_gateway import header, listening_ports, sse_frames, upstreams  # noqa: F401 (upstreams is a fixture)

E2E = Path(__file__).parent
DEPTH_MESSAGE = "request body is nested deeper than 1000 levels"
CLK_TCK = os.sysconf("SC_CLK_TCK")


# -- helpers -------------------------------------------------------------------

def exchange(port, data, timeout=5.0, half_close=True):
    """Sends raw bytes on a new connection and returns everything the server
    sends back until it closes (b"" when it closed or reset at once)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server refused before reading everything
        reply = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                return reply
            reply += chunk
        raise AssertionError(f"the server kept the connection open: {reply[:200]!r}")
    finally:
        s.close()


def status_of(reply):
    """The status code of a raw reply, None when there was none."""
    if not reply.startswith(b"HTTP/1."):
        return None
    return int(reply.split(b" ", 2)[1])


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def proxy_port(serve):
    """The loopback port of the current engine's upstream proxy."""
    ports = listening_ports(serve.proc.pid) - {int(serve.port)}
    assert len(ports) == 1, ports
    return ports.pop()


def put_providers(serve, body):
    r = serve.request("PUT", "/providers", json=body)
    assert r.status_code == 200, r.text
    return r.json()


def chat_providers(up, **p1):
    """p1: chat fallback for Responses, text-only models; a: Anthropic."""
    item = {"name": "p1", "kind": "openai-compatible", "baseUrl": up.base_url + "/v1", "nativeResponses": False,
            "models": [{"id": m, "modalities": {"input": ["text"]}} for m in ("m1", "m2", "cut", "slow")]}
    item.update(p1)
    return {"default": "p1", "providers": [
        item, {"name": "a", "kind": "anthropic", "baseUrl": up.base_url, "apiKey": "k", "models": [{"id": "claude"}]}]}


@pytest.fixture
def gw(serve, upstreams):
    up = upstreams()
    put_providers(serve, chat_providers(up))
    return serve, up


def chat_ok(serve):
    r = serve.request("POST", "/v1/chat/completions",
                      json={"model": "p1/m1", "messages": [{"role": "user", "content": "hi"}]})
    return r.status_code == 200 and r.json()["choices"][0]["message"]["content"] == "echo: hi"


def health_ok(serve):
    return serve.request("GET", "/health", token=False).status_code == 200


# -- 1: oversized fields and malformed requests --------------------------------

BIG = b"v" * 70_000
OVERSIZED = {
    "X-A value": b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: " + BIG + b"\r\n\r\n",
    "Cookie value": b"GET /health HTTP/1.1\r\nHost: x\r\nCookie: a=" + BIG + b"\r\n\r\n",
    "X-Tulm-Token value": b"POST /providers HTTP/1.1\r\nHost: x\r\nOrigin: http://page\r\nX-Tulm-Token: " + BIG
                          + b"\r\nContent-Length: 2\r\n\r\n{}",
    "field name": b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X" * 70_000 + b": 1\r\n\r\n",
    "chunked trailer": b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: "
                       + BIG + b"\r\n\r\n",
}


def test_oversized_fields_end_only_their_connection(gw):
    serve, _ = gw
    ports = {"api": int(serve.port), "proxy": proxy_port(serve)}
    for where, port in ports.items():
        for name, raw in OVERSIZED.items():
            reply = exchange(port, raw)
            assert status_of(reply) in (None, 400, 431), (where, name, reply[:100])
            assert serve.proc.poll() is None, (where, name)
            assert health_ok(serve) and chat_ok(serve), (where, name)


def mutations(rng, count):
    """Seeded malformed requests: valid ones broken in random ways."""
    bases = [
        b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n{\"model\":\"p1/m1\"}",
        b"POST /p1/v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
        b"PUT /providers HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
    ]
    noise = [b"\r\n", b"\n", b"\r", b"\x00", b":", b" ", b"\t", b"%", b"%zz", b"\xff\xfe", b"HTTP/9.9", b"-1",
             b"99999999999999999999", b"Transfer-Encoding: chunked\r\n", b"Content-Length: 5\r\n",
             b"Content-Length: 1\r\nContent-Length: 2\r\n", b"ffffffffffffffff\r\n", b";ext=\"", b"\x80" * 3]
    for _ in range(count):
        data = bytearray(rng.choice(bases))
        for _ in range(rng.randint(1, 6)):
            op = rng.randrange(4)
            at = rng.randrange(len(data) + 1)
            if op == 0:
                data[at:at] = rng.choice(noise)
            elif op == 1 and data:
                del data[at:at + rng.randint(1, 8)]
            elif op == 2:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
            else:
                data = data[:at]
        yield bytes(data)


def test_random_malformed_requests(gw):
    serve, _ = gw
    rng = random.Random(11)
    for port in (int(serve.port), proxy_port(serve)):
        for data in mutations(rng, 1000):
            reply = exchange(port, data)
            status = status_of(reply)
            assert status is None or 100 <= status < 600, reply[:100]
        assert serve.proc.poll() is None
        assert health_ok(serve) and chat_ok(serve)


# -- 2: many header fields -----------------------------------------------------

def test_many_header_fields_cost_little_cpu(gw):
    serve, _ = gw
    # Distinct names: each new name is what a linear search pays for.
    fields = b"".join(b"X%d: 0\r\n" % i for i in range(75_000))
    assert len(fields) < 1 << 20  # under the header byte limit
    for port in (int(serve.port), proxy_port(serve)):
        before = cpu_seconds(serve.proc.pid)
        reply = exchange(port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + b"\r\n")
        assert status_of(reply) is not None, reply[:100]
        # A linear search per field costs seconds here; the bound leaves room
        # for a busy machine.
        assert cpu_seconds(serve.proc.pid) - before < 2.0


# -- 3: out of descriptors -----------------------------------------------------

def nofile(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_file_limits(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError("no open-file limit")


def test_soft_open_file_limit_is_raised_to_the_hard_one(start_serve):
    serve = start_serve(preexec_fn=nofile(256, 4096))
    assert open_file_limits(serve.proc.pid) == (4096, 4096)


def test_running_out_of_descriptors_degrades_without_spinning(start_serve):
    serve = start_serve(preexec_fn=nofile(256, 256))
    pid = serve.proc.pid
    lines_before = len(serve.stderr().splitlines())
    cpu_before = cpu_seconds(pid)
    start = time.monotonic()
    conns = [socket.create_connection(("127.0.0.1", int(serve.port)), timeout=5) for _ in range(300)]
    try:
        # The server takes what it can; the rest are closed at once.
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) >= 240, timeout=5)
        # Hold the connections for ten seconds (the observation itself).
        time.sleep(max(0.0, 10 - (time.monotonic() - start)))
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(pid) - cpu_before
        # Spinning costs a whole core; the bound leaves room for a busy machine.
        assert cpu / elapsed < 0.25, f"{cpu:.2f}s of CPU in {elapsed:.1f}s"
        new_lines = serve.stderr().splitlines()[lines_before:]
        assert len(new_lines) < 50, new_lines[:5]

        # One accepted connection closes; an authenticated request is then
        # answered within a second.
        def still_open(s):
            s.setblocking(False)
            try:
                return s.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                return True
            except OSError:
                return False
            finally:
                s.setblocking(True)

        accepted = [s for s in conns if still_open(s)]
        assert accepted
        closed_at = time.monotonic()
        accepted[0].close()
        answered = None
        while time.monotonic() - closed_at < 1.0 and answered is None:
            try:
                r = serve.request("GET", "/providers")
                if r.status_code == 200:
                    answered = time.monotonic() - closed_at
            except Exception:  # noqa: BLE001 - a connection shed before the room was free
                time.sleep(0.01)
        assert answered is not None and answered < 1.0
    finally:
        for s in conns:
            s.close()
    assert serve.proc.poll() is None


def test_running_out_of_threads_degrades_too(serve):
    """Each connection is served on a thread of its own: when the address
    space allows no more thread stacks, the connection is dropped and
    accepting backs off, as when descriptors run out."""
    pid = serve.proc.pid
    assert health_ok(serve)
    status = Path(f"/proc/{pid}/status").read_text()
    vm = int(next(line for line in status.splitlines() if line.startswith("VmSize")).split()[1]) * 1024
    resource.prlimit(pid, resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
    conns = [socket.create_connection(("127.0.0.1", int(serve.port)), timeout=5) for _ in range(40)]
    try:
        wait_until(lambda: "Resource temporarily unavailable; retrying" in serve.stderr(), timeout=5)
        assert serve.proc.poll() is None
    finally:
        for s in conns:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    wait_until(lambda: health_ok(serve), timeout=5)


# -- 4: deep JSON --------------------------------------------------------------

def deep_schema(levels):
    return '{"a":' * (levels - 1) + '{"type":"object"}' + "}" * (levels - 1)


def test_deep_bodies_are_refused_and_deep_schemas_served(gw):
    serve, up = gw
    chat = ('{"model":"a/claude","messages":[{"role":"user","content":"hi"}],'
            '"tools":[{"type":"function","function":{"name":"t","parameters":%s}}]}')
    responses = '{"model":"p1/m1","input":"hi","tools":[{"type":"function","name":"t","parameters":%s}]}'
    for path, template in (("/v1/chat/completions", chat), ("/v1/responses", responses)):
        r = serve.request("POST", path, content=template % deep_schema(100_000),
                          headers={"Content-Type": "application/json"})
        assert r.status_code == 400, r.text[:200]
        assert r.json() == {"error": {"type": "invalid_request_error", "message": DEPTH_MESSAGE}}

        sent = len(up.requests())
        r = serve.request("POST", path, content=template % deep_schema(900),
                          headers={"Content-Type": "application/json"})
        assert r.status_code == 200, r.text[:200]
        assert len(up.requests()) == sent + 1
        assert deep_schema(900) in up.requests()[-1]["body"].replace(" ", "")
    assert serve.proc.poll() is None


# -- 5: large objects ----------------------------------------------------------

def test_put_providers_with_many_members_is_quick_and_holds_nobody_up(gw):
    serve, up = gw
    item = chat_providers(up)["providers"][0]
    members = ",".join(f'"x{i}":{i}' for i in range(200_000))
    big = '{"providers":[%s],%s}' % (json.dumps(item), members)
    results = {}

    def put_big():
        started = time.monotonic()
        r = serve.request("PUT", "/providers", content=big, headers={"Content-Type": "application/json"})
        results["big"] = (r.status_code, time.monotonic() - started)

    t = threading.Thread(target=put_big)
    t.start()
    started = time.monotonic()
    r = serve.request("PUT", "/providers/p2", json={"baseUrl": up.base_url + "/v1", "model": "m"})
    results["small"] = (r.status_code, time.monotonic() - started)
    t.join(timeout=30)
    assert "big" in results, "the large PUT was not answered within 30 s"
    # About a second on a quiet machine; a quadratic parse of this body takes
    # minutes. The bounds leave room for a machine running other suites.
    assert results["big"][0] in (200, 400) and results["big"][1] < 15.0, results
    assert results["small"][0] == 200 and results["small"][1] < 15.0, results


# -- 6: cut streams ------------------------------------------------------------

def raw_stream(serve, path, body, timeout=30.0):
    """Sends a streamed request on a raw socket and returns every byte of
    the reply until the server closes."""
    data = json.dumps(dict(body, stream=True)).encode()
    request = (f"POST {path} HTTP/1.1\r\nHost: x\r\nX-Tulm-Token: {serve.token}\r\nConnection: close\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data
    return exchange(int(serve.port), request, timeout=timeout, half_close=False)


def test_an_upstream_cut_is_an_error_everywhere(gw, tmp_path):
    serve, up = gw
    user = [{"role": "user", "content": "hi"}]
    chat = raw_stream(serve, "/v1/chat/completions", {"model": "p1/cut", "messages": user})
    assert b"piece 4" in chat and b'data: {"error":' in chat, chat[-300:]
    assert b"[DONE]" not in chat

    events = raw_stream(serve, "/v1/responses", {"model": "p1/cut", "input": "hi"})
    assert b"piece 4" in events
    assert b"event: response.failed" in events or b"event: error" in events, events[-300:]
    assert b"response.completed" not in events
    assert len(up.records("stream_cut")) == 2

    node = shutil.which("node")
    assert node, "node is missing: run scripts/setup"
    assert (E2E / "node_modules" / "openai").is_dir(), "the npm packages are missing: run scripts/setup"
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update({"HOME": str(tmp_path), "GATEWAY_URL": serve.base_url + "/v1", "GATEWAY_TOKEN": serve.token})
    done = subprocess.run([node, str(E2E / "js" / "openai_client.mjs"), "chat_stream_cut"], env=env, cwd=E2E,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)["chat_stream_cut"]
    assert "error" in result, result


def test_sigterm_during_streams_cuts_them_without_completing_any(start_serve, upstreams):
    up = upstreams(slow_chunks=50)
    serve = start_serve()
    put_providers(serve, chat_providers(up))
    replies = queue.Queue()
    bodies = ([("/v1/chat/completions", {"model": "p1/slow", "messages": [{"role": "user", "content": "x"}]})] * 10
              + [("/v1/responses", {"model": "p1/slow", "input": "x"})] * 10)
    threads = [threading.Thread(target=lambda p=p, b=b: replies.put(raw_stream(serve, p, b))) for p, b in bodies]
    for t in threads:
        t.start()
    wait_until(lambda: len(up.requests()) == 20, timeout=10)
    started = time.monotonic()
    assert serve.stop(timeout=15) == 1
    assert time.monotonic() - started < 8
    for t in threads:
        t.join(timeout=10)
    assert replies.qsize() == 20
    while not replies.empty():
        reply = replies.get()
        assert status_of(reply) == 200
        assert b"[DONE]" not in reply and b"response.completed" not in reply, reply[-300:]


# -- 7: repeated member names --------------------------------------------------

def test_upstream_sees_exactly_what_was_checked(gw):
    serve, up = gw

    def post(text):
        return serve.request("POST", "/v1/chat/completions", content=text,
                             headers={"Content-Type": "application/json"})

    r = post('{"model":"p1/m1","messages":[{"role":"user","content":"hi"}],"model":"p1/m2"}')
    assert r.status_code == 200, r.text
    sent = up.requests()[-1]["body"]
    assert sent.count('"model"') == 1 and json.loads(sent)["model"] == "m2"

    image = '[{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://h/a.png"}}]}]'
    plain = '[{"role":"user","content":"plain"}]'
    r = post('{"model":"p1/m1","messages":%s,"messages":%s}' % (image, plain))
    assert r.status_code == 200, r.text
    assert json.loads(up.requests()[-1]["body"])["messages"] == [{"role": "user", "content": "plain"}]

    count = len(up.requests())
    r = post('{"model":"p1/m1","messages":%s,"messages":%s}' % (plain, image))
    assert r.status_code == 400
    assert r.json()["error"]["type"] == "unsupported_capability"
    assert len(up.requests()) == count


# -- 8: secrets in URLs --------------------------------------------------------

def test_a_password_in_a_base_url_is_never_shown(start_serve, upstreams):
    up = upstreams()
    serve = start_serve(env={"TULM_LOG": "-4"})
    events = queue.Queue()
    subscribed = threading.Event()

    def listen():
        with serve.client(timeout=20.0) as c, c.stream("GET", "/events") as r:
            subscribed.set()
            for frame in sse_frames(r):
                events.put("\n".join(frame))
                return

    threading.Thread(target=listen, daemon=True).start()
    assert subscribed.wait(10)
    base = f"http://u:s3cret@127.0.0.1:{up.port}/v1"
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p", "baseUrl": base, "model": "m"}]})
    assert r.status_code == 200
    seen = [r.text, serve.request("GET", "/providers").text, events.get(timeout=10)]
    assert r.json()["providers"][0]["baseUrl"] == f"http://u:xxxxx@127.0.0.1:{up.port}/v1"

    r = serve.request("POST", "/v1/chat/completions", json={"model": "m", "messages": []})
    assert r.status_code == 200, r.text
    seen.append(r.text)
    assert header(up.requests()[-1], "Authorization") == "Basic " + base64.b64encode(b"u:s3cret").decode()
    assert serve.stop() == 0
    seen.append(serve.stderr())
    assert "gateway payload" in seen[-1]  # debug records were written
    for text in seen:
        assert "s3cret" not in text


# -- 9: the proxy's header read limit ------------------------------------------

def test_the_proxy_closes_a_connection_without_a_complete_header(gw):
    serve, _ = gw
    port = proxy_port(serve)
    silent = socket.create_connection(("127.0.0.1", port), timeout=20)
    partial = socket.create_connection(("127.0.0.1", port), timeout=20)
    started = time.monotonic()
    partial.sendall(b"POST /p1/v1/chat/completions HTTP/1.1\r\nHost: x\r\n")
    for s in (silent, partial):
        assert s.recv(100) == b""
    assert 9 < time.monotonic() - started < 13
    silent.close()
    partial.close()
