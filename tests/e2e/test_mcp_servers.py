"""The user's own MCP servers of mcp.json as lazy groups "mcp_<name>":
started on first use, their tool lists cached in mcp.json itself, shared
through one pool, followed when the file changes. Real servers from npm
(server-everything over stdio, streamable HTTP and SSE; server-filesystem)
and a scripted stdio server for faults."""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import httpx
import pytest

from conftest import wait_until
from test_kernel_session import create_session, kernel_env, put_provider, upstream  # noqa: F401 (upstream is a fixture)
from test_mcp import Mcp, text_of

E2E = Path(__file__).parent
FAKE_STDIO = E2E / "fakes" / "fake_stdio_mcp.py"
FAKE_HTTP = E2E / "fakes" / "fake_mcp.py"
FAKE_SSE = E2E / "fakes" / "fake_sse_mcp.py"
EVERYTHING = E2E / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"
FILESYSTEM = E2E / "node_modules" / "@modelcontextprotocol" / "server-filesystem" / "dist" / "index.js"
PY = sys.executable
UPDATE_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
FAKE_TOOLS = ["boom", "echo", "fail", "odd", "sleep"]  # "tasky" needs tasks and is left out


def need_node():
    if not EVERYTHING.exists() or not FILESYSTEM.exists():
        pytest.skip("the npm packages of tests/e2e are not installed")


def config_hash(entry):
    """SHA-256 of the RFC 8785 form of the connection settings, computed here
    independently (the test's entries use ASCII keys and no floats)."""
    if isinstance(entry.get("command"), str):
        conn = {"command": entry["command"], "args": entry.get("args", []), "env": entry.get("env", {})}
    else:
        conn = {"url": entry["url"]}
        if isinstance(entry.get("transport"), (dict, list)):
            conn["transport"] = {"type": entry["transport"].get("type") or "streamable_http"}
        if isinstance(entry.get("headers"), (dict, list)):
            conn["headers"] = entry["headers"]
    text = json.dumps(conn, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


def fake_entry(log, *extra, mode=None):
    args = [str(FAKE_STDIO), "--log", str(log), *extra]
    if mode:
        args += ["--mode", mode]
    return {"command": PY, "args": args}


def events(log, kind=None):
    if not Path(log).exists():
        return []
    out = [json.loads(line) for line in Path(log).read_text().splitlines() if line.strip()]
    return [e for e in out if kind is None or e["event"] == kind]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Hub(Mcp):
    def discovery(self):
        tools = self.request("tools/list")["result"]["tools"]
        return next(t for t in tools if t["name"] == "list_group_tools")["description"]

    def list_group(self, group):
        return self.call("list_group_tools", {"groupName": group})

    def call_group(self, group, tool, params=None, headers=None):
        args = {"groupName": group, "toolName": tool}
        if params is not None:
            args["params"] = params
        return self.call("call_group_tool", args, headers=headers)


def tool_names(listed):
    assert not listed.get("isError"), listed
    return sorted(t["name"] for t in listed["structuredContent"]["tools"])


def mcp_json(serve_or_env):
    home = serve_or_env.tulm_home if hasattr(serve_or_env, "tulm_home") else Path(serve_or_env["TULM_HOME"])
    return home / "mcp.json"


def test_lazy_start_cache_restart_and_stale_refresh(start_serve, tulm_env, tmp_path):
    log = tmp_path / "echo.log"
    entry = fake_entry(log)
    original = ('{\n\t"unrelated" : {"keep": [1, 2.50, "x"]},\n  "mcpServers" :  {\n    "echo":'
                + '{ "command" : ' + json.dumps(entry["command"]) + ',  "args":' + json.dumps(entry["args"])
                + ' }\n  }\n}\n').encode()
    path = mcp_json(tulm_env)
    path.write_bytes(original)
    os.chmod(path, 0o640)

    serve = start_serve()
    hub = Hub(serve)
    assert "\n- mcp_echo [external]: 外部 MCP 服务: echo" in hub.discovery()
    assert events(log, "start") == []
    listed = hub.list_group("mcp_echo")
    assert tool_names(listed) == FAKE_TOOLS
    echo = next(t for t in listed["structuredContent"]["tools"] if t["name"] == "echo")
    assert echo["execution"] == {"taskSupport": "optional"} and echo["annotations"] == {"readOnlyHint": True}
    assert len(events(log, "start")) == 1

    # The cache went into the entry, and only there.
    after = path.read_bytes()
    assert oct(path.stat().st_mode & 0o777) == oct(0o640)
    cache = json.loads(after)["mcpServers"]["echo"]["_meta"]["cache"]
    assert list(cache) == ["tools", "updateAt", "configHash"]
    assert UPDATE_AT.match(cache["updateAt"])
    assert cache["configHash"] == config_hash(entry)
    assert sorted(t["name"] for t in cache["tools"]) == sorted(FAKE_TOOLS + ["tasky"])
    prefix = 0
    while after[prefix] == original[prefix]:
        prefix += 1
    inserted = after[prefix:len(after) - (len(original) - prefix)]
    assert after[:prefix] + after[prefix + len(inserted):] == original
    assert inserted.startswith(b',"_meta":{"cache":')
    serve.stop()

    # A restart serves the cached list without a start; a call starts the
    # server and carries the caller's metadata.
    serve = start_serve()
    hub = Hub(serve)
    assert tool_names(hub.list_group("mcp_echo")) == FAKE_TOOLS
    assert len(events(log, "start")) == 1
    caller = serve.request("POST", "/sessions", json={}).json()["session"]
    out = hub.call_group("mcp_echo", "echo", {"x": 1}, headers={"X-Tulm-Session-ID": caller["id"]})
    assert not out.get("isError"), out
    echoed = out["structuredContent"]
    assert echoed["arguments"] == {"x": 1}
    assert echoed["_meta"]["tulm"]["sessionId"] == caller["id"]
    assert echoed["_meta"]["tulm"]["workingDirectory"] == caller["workdir"]
    assert len(events(log, "start")) == 2
    # Arguments null reach the server as {}.
    assert hub.call("call_group_tool", {"groupName": "mcp_echo", "toolName": "echo", "params": None}
                    )["structuredContent"]["arguments"] == {}
    serve.stop()

    # A cache older than 24 hours is served at once and refreshed behind.
    data = json.loads(path.read_bytes())
    old = (datetime.now(timezone.utc) - timedelta(hours=25)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    data["mcpServers"]["echo"]["_meta"]["cache"]["updateAt"] = old
    data["mcpServers"]["echo"]["_meta"]["cache"]["tools"] = [{"name": "echo", "inputSchema": {"type": "object"}}]
    path.write_text(json.dumps(data))
    serve = start_serve()
    hub = Hub(serve)
    assert tool_names(hub.list_group("mcp_echo")) == ["echo"]
    wait_until(lambda: json.loads(path.read_bytes())["mcpServers"]["echo"]["_meta"]["cache"]["updateAt"] != old,
               timeout=30, message="the stale cache was not refreshed")
    wait_until(lambda: tool_names(hub.list_group("mcp_echo")) == FAKE_TOOLS, timeout=30)
    serve.stop()
    assert all(not pid_alive(e["pid"]) for e in events(log, "start"))


def test_faults_and_cancellation(start_serve, tulm_env, tmp_path):
    log = tmp_path / "faults.log"
    mcp_json(tulm_env).write_text(json.dumps({"mcpServers": {"f": fake_entry(log)}}))
    serve = start_serve()
    hub = Hub(serve)

    def echo_pid():
        out = hub.call_group("mcp_f", "echo", {})
        assert not out.get("isError"), out
        return out["structuredContent"]["pid"]

    first = echo_pid()
    failed = hub.call_group("mcp_f", "fail", {})
    assert failed["isError"] and text_of(failed) == "it failed"
    boom = hub.call_group("mcp_f", "boom", {})
    assert boom["isError"] and "bad arguments" in text_of(boom)
    odd = hub.call_group("mcp_f", "odd", {})
    assert odd["content"] == [{"type": "text", "text": '[unsupported content type "hologram"]'},
                              {"type": "text", "text": "plain"}]
    assert echo_pid() == first  # neither a tool error nor a protocol error evicts

    # A cancelled call leaves the server to the others.
    rid = 777
    body = {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
            "params": {"name": "call_group_tool",
                       "arguments": {"groupName": "mcp_f", "toolName": "sleep", "params": {"seconds": 30}}}}
    answer = {}
    t = threading.Thread(target=lambda: answer.setdefault("r", hub.post(body, timeout=60)))
    t.start()
    wait_until(lambda: any(e.get("tool") == "sleep" for e in events(log, "call")), timeout=30)
    hub.post({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": rid}})
    t.join(60)
    assert not t.is_alive()
    assert echo_pid() == first

    # A killed server: the next call fails, the one after starts anew.
    os.kill(first, 9)
    wait_until(lambda: not pid_alive(first), timeout=30)
    gone = hub.call_group("mcp_f", "echo", {})
    assert gone["isError"], gone
    second = echo_pid()
    assert second != first
    assert len(events(log, "start")) == 2
    serve.stop()
    wait_until(lambda: not pid_alive(second), timeout=30, message="the server outlived serve")


def test_watcher_follows_the_file(start_serve, tulm_env, tmp_path):
    log = tmp_path / "w.log"
    path = mcp_json(tulm_env)
    entry = fake_entry(log, "v1")

    def write(servers):
        path.write_text(json.dumps({"mcpServers": servers}))

    write({"w": entry})
    serve = start_serve()
    hub = Hub(serve)
    first = hub.call_group("mcp_w", "echo", {})["structuredContent"]
    assert first["argv"][-1] == "v1"

    write({"w": {**entry, "description": "Watched  server"}})
    wait_until(lambda: "\n- mcp_w [external]: Watched server" in hub.discovery(), timeout=30)
    assert hub.call_group("mcp_w", "echo", {})["structuredContent"]["pid"] == first["pid"]

    changed = fake_entry(log, "v2")
    write({"w": {**changed, "description": "Watched  server"}})
    wait_until(lambda: not pid_alive(first["pid"]), timeout=30, message="the old process was not ended")
    second = hub.call_group("mcp_w", "echo", {})["structuredContent"]
    assert second["argv"][-1] == "v2" and second["pid"] != first["pid"]
    assert json.loads(path.read_text())["mcpServers"]["w"]["_meta"]["cache"]["configHash"] == config_hash(changed)

    write({"w": {**changed, "enabled": False}, "other": fake_entry(log, "o")})
    wait_until(lambda: "mcp_w" not in hub.discovery() and "mcp_other" in hub.discovery(), timeout=30)
    wait_until(lambda: not pid_alive(second["pid"]), timeout=30)

    path.unlink()
    wait_until(lambda: "mcp_" not in hub.discovery(), timeout=30)
    write({"w": changed})
    wait_until(lambda: "mcp_w" in hub.discovery(), timeout=30)
    serve.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_node(args, port, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TULM_")}
    env.update({"PORT": str(port), "HOME": str(tmp_path)})
    proc = subprocess.Popen(["node", str(EVERYTHING), *args], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def up():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    wait_until(up, timeout=30, message=f"server-everything {args} did not listen")
    return proc


def test_remote_servers(start_serve, tulm_env, tmp_path):
    need_node()
    headers = {"x-api-key": "k", "Accept": "text/plain"}
    http_port, sse_port = free_port(), free_port()
    procs = [start_node(["streamableHttp"], http_port, tmp_path), start_node(["sse"], sse_port, tmp_path)]
    fake_log = tmp_path / "http.log"
    fake = subprocess.Popen([PY, str(FAKE_HTTP), "--log", str(fake_log)], stdout=subprocess.PIPE, text=True)
    procs.append(fake)
    sse_log = tmp_path / "sse.log"
    fake_sse = subprocess.Popen([PY, str(FAKE_SSE), "--log", str(sse_log)], stdout=subprocess.PIPE, text=True)
    procs.append(fake_sse)
    try:
        fake_port = json.loads(fake.stdout.readline())["port"]
        fake_sse_port = json.loads(fake_sse.stdout.readline())["port"]
        servers = {
            "web": {"url": f"http://127.0.0.1:{http_port}/mcp", "transport": {"type": "streamable_http"},
                    "headers": headers},
            "old": {"url": f"http://127.0.0.1:{sse_port}/sse", "transport": {"type": "sse"}, "headers": headers},
            "rec": {"url": f"http://127.0.0.1:{fake_port}/mcp", "headers": headers},
            "recsse": {"url": f"http://127.0.0.1:{fake_sse_port}/sse", "transport": {"type": "sse"},
                       "headers": headers},
            "bad": {"url": f"http://127.0.0.1:{sse_port}/sse", "transport": {"type": "SSE"}},
        }
        mcp_json(tulm_env).write_text(json.dumps({"mcpServers": servers}))
        serve = start_serve()
        hub = Hub(serve)
        for group in ("mcp_web", "mcp_old"):
            assert "echo" in tool_names(hub.list_group(group)), group
            out = hub.call_group(group, "echo", {"message": "hi"})
            assert not out.get("isError") and "hi" in text_of(out), out
        assert tool_names(hub.list_group("mcp_rec")) == ["echo", "shout"]
        assert text_of(hub.call_group("mcp_rec", "echo", {"text": "x"})) == "echo: x"
        assert text_of(hub.call_group("mcp_recsse", "echo", {"text": "y"})) == "echo: y"
        bad = hub.call("list_group_tools", {"groupName": "mcp_bad"})
        assert bad["isError"]
        assert text_of(bad) == 'external MCP server "bad": unsupported transport "SSE" for a url endpoint'
        serve.stop()
        records = [json.loads(line) for line in fake_log.read_text().splitlines()]
        methods = {r["method"] for r in records}
        assert {"POST", "GET", "DELETE"} <= methods, methods
        sse_records = [json.loads(line) for line in sse_log.read_text().splitlines()]
        assert {"GET", "POST"} <= {r["method"] for r in sse_records}
        for r in records + sse_records:
            assert r["headers"].get("x-api-key") == "k", r
            assert r["headers"].get("accept") != "text/plain", r
        warned = [line for line in serve.records() if "skip MCP server header owned by the transport" in line]
        assert warned and all("header=Accept" in line for line in warned)
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)


def test_filesystem_server(start_serve, tulm_env, tmp_path):
    need_node()
    root = tmp_path / "files"
    root.mkdir()
    (root / "note.txt").write_text("hello from a file\n")
    mcp_json(tulm_env).write_text(json.dumps({"mcpServers": {"fs": {"command": "node",
                                                                       "args": [str(FILESYSTEM), str(root)]}}}))
    serve = start_serve()
    hub = Hub(serve)
    caller = serve.request("POST", "/sessions", json={}).json()["session"]["id"]
    assert "read_text_file" in tool_names(hub.list_group("mcp_fs"))
    out = hub.call_group("mcp_fs", "read_text_file", {"path": str(root / "note.txt")},
                         headers={"X-Tulm-Session-ID": caller})
    assert not out.get("isError"), out
    assert "hello from a file" in text_of(out)
    serve.stop()


def test_an_agent_session_reads_a_file_through_a_group(start_serve, tulm_env, tmp_path, upstream):  # noqa: F811
    need_node()
    root = tmp_path / "files"
    root.mkdir()
    (root / "note.txt").write_text("the agent read this\n")
    mcp_json(tulm_env).write_text(json.dumps({"mcpServers": {"fs": {"command": "node",
                                                                       "args": [str(FILESYSTEM), str(root)]}}}))
    call = {"groupName": "mcp_fs", "toolName": "read_text_file", "params": {"path": str(root / "note.txt")}}
    serve, content = agent_calls_group_tool(start_serve, upstream, call)
    assert "the agent read this" in content
    serve.stop()


def agent_calls_group_tool(start_serve, start_upstream, call):
    """A "tulm" agent session whose scripted model calls call_group_tool once
    with `call`; the served tulmpro and what the model got back as the tool's
    answer (a text)."""
    up = start_upstream([
        {"tool_calls": [{"id": "call_1", "name": "mcp__tulm__call_group_tool", "arguments": json.dumps(call)}]},
        "done",
    ])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)
    create_session(serve, "call the group tool")
    wait_until(lambda: len(up.chat_requests()) >= 2, timeout=90, message=lambda: up.chat_requests()[-1:])
    second = up.chat_requests()[1]
    [message] = [m for m in second["messages"] if m.get("role") == "tool" and m.get("tool_call_id") == "call_1"]
    content = message["content"]
    return serve, content if isinstance(content, str) else json.dumps(content)


def test_hostile_servers(start_serve, tulm_env, tmp_path):
    log = tmp_path / "hostile.log"
    servers = {mode: fake_entry(log, mode, mode=mode) for mode in ("garbage", "silent", "huge", "exit")}
    mcp_json(tulm_env).write_text(json.dumps({"mcpServers": servers}))
    serve = start_serve()
    hub = Hub(serve)
    # Each refusal needs the fake started and its bytes read: slow on a
    # loaded machine, and not what this test measures.
    hub.http.timeout = httpx.Timeout(60.0)
    for mode in ("garbage", "huge", "exit"):
        out = hub.call("list_group_tools", {"groupName": "mcp_" + mode})
        assert out["isError"], (mode, out)
        assert f'external MCP server "{mode}"' in text_of(out), (mode, out)
    # A server that never answers initialize holds only its caller, who
    # gives up; everything else goes on.
    with pytest.raises(Exception):
        hub.post({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                  "params": {"name": "list_group_tools", "arguments": {"groupName": "mcp_silent"}}}, timeout=2)
    assert serve.request("GET", "/health").status_code == 200
    assert "session" in hub.discovery()
    started = wait_until(lambda: len(events(log, "start")) >= 4 and events(log, "start"), timeout=30)
    assert serve.stop() == 0
    for e in started:
        wait_until(lambda: not pid_alive(e["pid"]), timeout=30, message=f"{e} outlived serve")
