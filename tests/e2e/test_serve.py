"""The serve command: refusals, the ready line, the request log, CORS and the
token check, shutdown on signals, and load without leaks."""

import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import log_records, run_tulmpro, wait_until

CODE = r"[0-9A-F]{6}[0-9A-VW]+-[0-9]+"


@pytest.mark.parametrize("args,env,message", [
    (["-listen", "0.0.0.0:8080"], {}, rf'"listen \[{CODE}\]"'),
    (["-listen", ":8080"], {}, rf'"listen \[{CODE}\]"'),
    (["-listen", "localhost"], {}, rf'"listen \[{CODE}\]"'),
    ([], {"TULM_LOCAL_API_TOKEN": ""}, '"TULM_LOCAL_API_TOKEN is required"'),
    ([], {"TULM_LOCAL_API_TOKEN": "  \t"}, '"TULM_LOCAL_API_TOKEN is required"'),
    ([], {"TULM_HOME": "rel"}, '"TULM_HOME must be an absolute path"'),
    (["-bogus"], {}, '"flag provided but not defined: -bogus"'),
    (["-listen", "127.0.0.1:99999"], {}, rf'"listen \[{CODE}\]"'),
])
def test_refusals(tulm_env, args, env, message):
    result = run_tulmpro(["serve", *args], dict(tulm_env, **env))
    assert result.returncode == 1
    assert result.stdout == b"", "no ready line"
    records = log_records(result.stderr.decode())
    assert len(records) == 1, result.stderr
    assert re.fullmatch(r"time=\S+ level=INFO msg=" + message, records[0]), records[0]


def test_parser_complaint_and_usage_go_to_stderr(tulm_env):
    result = run_tulmpro(["serve", "-bogus"], tulm_env)
    assert result.stderr.decode().startswith(
        "flag provided but not defined: -bogus\nUsage of serve:\n"
        "  -listen string\n    \tserver listen address (default \"127.0.0.1:0\")\n")


def test_ready_line_is_the_only_stdout(start_serve):
    server = start_serve(args=["-listen", "[::1]:0"])
    m = re.fullmatch(r'\{"address":"\[::1\]:(\d+)","port":"(\d+)","type":"ready"\}\n', server.ready_line)
    assert m and m.group(1) == m.group(2), server.ready_line
    assert server.request("GET", "/health", token=False).status_code == 200
    assert server.stop() == 0
    assert server.stdout_rest() == b""


@pytest.mark.parametrize("listen,hosts", [("127.1.2.3:0", ["127.1.2.3"]), ("LOCALHOST:0", ["127.0.0.1", "[::1]"])])
def test_other_loopback_addresses(start_serve, listen, hosts):
    server = start_serve(args=["-listen", listen])
    bound_host = server.address.rsplit(":", 1)[0]
    assert bound_host in hosts
    assert server.request("GET", "/health", token=False).json() == {"status": "ok"}


def test_unknown_path_and_wrong_method(serve):
    r = serve.request("GET", "/nowhere", headers={"User-Agent": "e2e-probe/1"})
    assert r.status_code == 404
    record = rf"time=\S+ level=WARN msg=request host={re.escape(serve.address)} method=GET request_uri=/nowhere " \
             r"remote_addr=127\.0\.0\.1:\d+ user_agent=e2e-probe/1 referer=\"\" status=404 bytes_in=0 " \
             r"bytes_out=19 latency=\S+ latency_human=\S+"
    matching = wait_until(lambda: [r for r in serve.records() if "request_uri=/nowhere" in r])
    assert len(matching) == 1
    assert re.fullmatch(record, matching[0]), matching[0]

    r = serve.request("DELETE", "/health")
    assert r.status_code == 405
    assert r.headers["Allow"] == "GET, HEAD"


CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-headers": "Authorization, Content-Type, X-Tulm-Token",
    "access-control-allow-methods": "GET, POST, PATCH, DELETE, OPTIONS",
}


@pytest.mark.parametrize("method,path,headers,status,body", [
    ("OPTIONS", "/anything", {}, 204, b""),
    ("GET", "/version", {}, 401, {"error": "unauthorized"}),
    ("GET", "/version", {"X-Tulm-Token": "BEARER {t}"}, 200, {"version": "0.0.0"}),
    ("GET", "/version", {"Authorization": "Bearer {t}"}, 200, {"version": "0.0.0"}),
    ("GET", "/version", {"X-Tulm-Token": "wrong", "Authorization": "Bearer {t}"}, 401, {"error": "unauthorized"}),
    ("GET", "/version", {"Authorization": "{t}"}, 401, {"error": "unauthorized"}),
    ("GET", "/health", {}, 200, {"status": "ok"}),
])
def test_cors_and_token(serve, method, path, headers, status, body):
    headers = {k: v.format(t=serve.token) for k, v in headers.items()}
    r = serve.request(method, path, token=False, headers=headers)
    assert r.status_code == status
    if isinstance(body, bytes):
        assert r.content == body
    else:
        assert r.json() == body
        assert r.headers["content-type"] == "application/json; charset=UTF-8"
    for k, v in CORS.items():
        assert r.headers[k] == v


def open_events(server):
    """A raw connection with an open GET /events stream whose header has arrived."""
    s = socket.create_connection(("127.0.0.1", int(server.port)), timeout=5)
    s.sendall(f"GET /events HTTP/1.1\r\nHost: {server.address}\r\nX-Tulm-Token: {server.token}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, "stream closed before its header"
        head += chunk
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert b"Content-Type: text/event-stream" in head
    return s


def test_sigterm_with_an_open_event_stream_exits_at_once(serve):
    stream = open_events(serve)
    started = time.monotonic()
    assert serve.stop(signal.SIGTERM) == 0
    assert time.monotonic() - started < 1.0
    stream.settimeout(2)
    rest = b""
    while chunk := stream.recv(4096):
        rest += chunk
    assert rest.endswith(b"0\r\n\r\n"), "the stream ended cleanly"


def test_two_sigints_still_exit_cleanly(serve):
    serve.proc.send_signal(signal.SIGINT)
    serve.proc.send_signal(signal.SIGINT)
    assert serve.stop() == 0


def signals_blocked(pid):
    """True once the process blocks SIGTERM (serve's signal watch is in place)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1))
    except FileNotFoundError:
        return False
    return False


def test_signal_during_setup_is_honoured_after_the_ready_line(start_serve):
    proc = start_serve(wait_ready=False)
    wait_until(lambda: signals_blocked(proc.pid), timeout=10, interval=0.0005)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    line = proc.stdout.read().decode()
    assert re.fullmatch(r'\{"address":"127\.0\.0\.1:(\d+)","port":"\d+","type":"ready"\}\n', line), line


def test_a_busy_request_runs_the_shutdown_into_its_limit(serve):
    # A request whose body never completes keeps its connection busy; the
    # interim "100 Continue" shows that the server is reading that body.
    s = socket.create_connection(("127.0.0.1", int(serve.port)), timeout=5)
    s.sendall(b"POST /version HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    s.sendall(b"abc")
    started = time.monotonic()
    serve.proc.send_signal(signal.SIGTERM)
    time.sleep(0.1)
    serve.proc.send_signal(signal.SIGTERM)  # a second signal changes nothing
    assert serve.stop(timeout=15) == 1
    assert 4.5 < time.monotonic() - started < 8
    assert re.fullmatch(r'time=\S+ level=INFO msg="context deadline exceeded"', serve.records()[-1])
    s.close()


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def settled_counts(pid):
    """The descriptor and thread counts once they have stopped changing."""
    last = [None, 0.0]

    def settled():
        now = counts(pid)
        if now != last[0]:
            last[:] = [now, time.monotonic()]
            return None
        return now if time.monotonic() - last[1] >= 0.2 else None

    return wait_until(settled, timeout=5, interval=0.02)


def test_many_clients_and_streams_leave_no_threads_or_descriptors(serve):
    pid = serve.proc.pid
    # The serving task starts after the ready line; one request shows it runs.
    assert serve.request("GET", "/health", token=False).status_code == 200
    baseline = settled_counts(pid)

    streams = [open_events(serve) for _ in range(50)]
    errors = []

    def hammer():
        try:
            with serve.client(token=False) as c:
                for _ in range(10):
                    r = c.get("/health")
                    if r.status_code != 200 or r.json() != {"status": "ok"}:
                        errors.append(r.status_code)
        except Exception as e:  # noqa: BLE001 - any failure is a test failure
            errors.append(repr(e))

    threads = [threading.Thread(target=hammer) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors, errors[:5]
    for s in streams:
        s.close()
    wait_until(lambda: counts(pid) == baseline, timeout=10,
               message=lambda: f"fds/threads did not return to {baseline}: {counts(pid)}")
    assert serve.stop() == 0
