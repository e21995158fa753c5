"""The MCP hub at /mcp: the streamable-HTTP guard and sessions, the entry
tools and the discovery text, the "session" group and its caller checks,
the official SDK client, a real kernel session calling host tools, and
hostile input."""

import json
import os
import shutil
import socket
import subprocess
import threading
from pathlib import Path

import httpx
import pytest

from conftest import wait_until
from kernelfix import kernel_serve  # noqa: F401 (a fixture)
from test_kernel_session import create_session, kernel_env, put_provider, upstream  # noqa: F401 (upstream is a fixture)

E2E = Path(__file__).parent
SERVER_INFO = {"name": "tulm", "title": "Tulm Task Runtime", "version": "1"}
BASE_TEXT = "List tools in a registered MCP group. Lazy groups are started on first access."
DISCOVERY = (BASE_TEXT + "\nAvailable groups (pass one of these names as groupName):"
             "\n- orchestrator [builtin]: Orchestrator v1 planner/worker coordination tools"
             "\n- session [builtin]: Create and control Tulm sessions")
SESSION_TOOLS = ["session_cancel", "session_create", "session_get", "session_input", "session_list"]


def initialize_body(version="2025-06-18", rid=1):
    return {"jsonrpc": "2.0", "id": rid, "method": "initialize",
            "params": {"protocolVersion": version, "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}}


class Mcp:
    """A raw client of /mcp: one protocol session, plain httpx requests."""

    def __init__(self, serve, headers=None, version="2025-06-18"):
        self.serve = serve
        self.http = serve.client(headers=headers or {})
        r = self.post(initialize_body(version))
        assert r.status_code == 200, r.text
        self.sid = r.headers["mcp-session-id"]
        self.init = r.json()
        assert self.post({"jsonrpc": "2.0", "method": "notifications/initialized"}).status_code == 202
        self.next_id = 10

    def post(self, body, sid=None, headers=None, **kwargs):
        h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if sid or getattr(self, "sid", None):
            h["Mcp-Session-Id"] = sid or self.sid
        h.update(headers or {})
        content = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return self.http.post("/mcp", content=content, headers=h, **kwargs)

    def request(self, method, params=None, rid=None, headers=None):
        if rid is None:
            self.next_id += 1
            rid = self.next_id
        body = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            body["params"] = params
        r = self.post(body, headers=headers)
        assert r.status_code == 200, r.text
        assert r.headers["content-type"].startswith("application/json")
        return r.json()

    def call(self, name, arguments, headers=None, meta=None):
        params = {"name": name, "arguments": arguments}
        if meta is not None:
            params["_meta"] = meta
        answer = self.request("tools/call", params, headers=headers)
        assert "result" in answer, answer
        return answer["result"]

    def session_tool(self, tool, params=None, caller=None):
        headers = {"X-Tulm-Session-ID": caller} if caller else None
        args = {"groupName": "session", "toolName": tool}
        if params is not None:
            args["params"] = params
        return self.call("call_group_tool", args, headers=headers)

    def close(self):
        self.http.close()


def text_of(result):
    return result["content"][0]["text"]


def test_guard_versions_and_sessions(serve):
    r = serve.request("POST", "/mcp", token=False, json=initialize_body())
    assert r.status_code == 401
    assert serve.request("GET", "/mcp").status_code == 405

    m = Mcp(serve)
    assert len(m.sid) == 32 and int(m.sid, 16) >= 0
    assert m.init == {"jsonrpc": "2.0", "id": 1, "result": {
        "protocolVersion": "2025-06-18", "capabilities": {"tools": {"listChanged": True}}, "serverInfo": SERVER_INFO}}
    for asked, answered in [("2025-11-25", "2025-11-25"), ("2024-11-05", "2024-11-05"), ("1999-01-01", "2025-06-18")]:
        other = Mcp(serve, version=asked)
        assert other.init["result"]["protocolVersion"] == answered
        assert other.sid != m.sid
        other.close()

    # Ids of any kind come back as sent; 0 is an id, not a notification.
    assert m.request("ping", rid=0) == {"jsonrpc": "2.0", "id": 0, "result": {}}
    answer = m.request("tools/list", rid="a")
    assert answer["id"] == "a" and "result" in answer
    for method in ("prompts/list", "resources/list"):
        assert m.request(method, {})["error"]["code"] == -32601

    assert m.post(initialize_body(), sid="0" * 32).status_code == 404
    assert m.post({"jsonrpc": "2.0", "id": 5, "method": "ping"}, headers={"MCP-Protocol-Version": "2099-01-01"}
                  ).status_code == 400
    assert m.post({"jsonrpc": "2.0", "id": 5, "method": "ping"}, headers={"MCP-Protocol-Version": "2025-06-18"}
                  ).status_code == 200
    without = serve.request("POST", "/mcp", json={"jsonrpc": "2.0", "id": 2, "method": "ping"})
    assert without.status_code == 400

    r = m.http.delete("/mcp", headers={"Mcp-Session-Id": m.sid})
    assert r.status_code == 200
    assert m.post({"jsonrpc": "2.0", "id": 6, "method": "ping"}).status_code == 404
    assert m.http.delete("/mcp", headers={"Mcp-Session-Id": m.sid}).status_code == 404
    m.close()


def test_tools_list_and_the_discovery_text(serve):
    m = Mcp(serve)
    tools = m.request("tools/list")["result"]["tools"]
    assert [t["name"] for t in tools] == ["call_group_tool", "handoff", "list_group_tools"]
    for t in tools:
        assert t["inputSchema"]["type"] == "object"
    assert "outputSchema" not in tools[0]
    assert tools[2]["description"] == DISCOVERY
    assert tools[2]["outputSchema"]["type"] == "object"

    # A new profile rebuilds the group and the text; the group stays the same
    # and accepts the new agent.
    r = serve.request("PUT", "/agents/x", json={"name": "X", "executor": "tulm", "enabled": True})
    assert r.status_code == 200, r.text
    again = m.request("tools/list")["result"]["tools"]
    assert again[2]["description"] == DISCOVERY
    listed = m.call("list_group_tools", {"groupName": "session"})
    assert [t["name"] for t in listed["structuredContent"]["tools"]] == SESSION_TOOLS
    caller = serve.request("POST", "/sessions", json={}).json()["session"]["id"]
    made = m.session_tool("session_create", {"instruction": "for x", "agent": "x"}, caller=caller)
    assert not made.get("isError"), made
    assert made["structuredContent"]["agent"] == "x"
    m.close()


def test_entry_tools(serve):
    m = Mcp(serve)
    listed = m.call("list_group_tools", {"groupName": "session"})
    assert not listed.get("isError")
    assert json.loads(text_of(listed)) == listed["structuredContent"]
    assert text_of(listed) == json.dumps(listed["structuredContent"], separators=(",", ":"), sort_keys=True)
    assert listed["structuredContent"]["group"] == {"name": "session", "description": "Create and control Tulm sessions"}
    assert [t["name"] for t in listed["structuredContent"]["tools"]] == SESSION_TOOLS

    for args, text in [({"groupName": " session"}, 'MCP group " session" is not registered'),
                       ({"groupName": ""}, "groupName is required")]:
        result = m.call("list_group_tools", args)
        assert result["isError"] is True, result
        assert result["content"] == [{"type": "text", "text": text}]
        assert "structuredContent" not in result
    result = m.call("call_group_tool", {"groupName": "session", "toolName": " "})
    assert result["isError"] is True and text_of(result) == "groupName and toolName are required"
    m.close()


def test_session_tools(kernel_serve):
    k = kernel_serve(script={"default": [{"answer": {"stopReason": "end_turn"}}]})
    serve = k.serve
    # The new sessions' fallback agent is the kernel, so their turns run.
    r = serve.request("PUT", "/agents/tulm", json={"name": "Tulm", "executor": "tulm", "enabled": True, "default": True})
    assert r.status_code == 200, r.text
    caller = k.create("I am the caller", permissionMode="ask-for-approval")
    k.wait_idle(caller["id"])
    m = Mcp(serve)

    dirs_before = sorted(p.name for p in serve.work_root.iterdir())
    refused = m.session_tool("session_create", {"instruction": "hello"})
    assert refused["isError"] is True
    assert text_of(refused) == "session tools require a calling session"
    assert sorted(p.name for p in serve.work_root.iterdir()) == dirs_before, "no new workdir"

    made = m.session_tool("session_create", {"instruction": "hello"}, caller=caller["id"])
    assert not made.get("isError"), made
    child = made["structuredContent"]
    assert json.loads(text_of(made)) == child
    assert child["source"] == "mcp" and child["permissionMode"] == "ask-for-approval" and child["agent"] == "tulm"
    listed = serve.request("GET", "/sessions").json()["sessions"]
    assert child["id"] in [s["id"] for s in listed]
    k.wait_idle(child["id"])
    prompts = [e for e in k.stored(child["id"]) if e["method"] == "session/prompt"]
    assert prompts and prompts[0]["params"]["prompt"] == [{"type": "text", "text": "hello"}]

    bad_agent = m.session_tool("session_create", {"instruction": "hello", "agent": "nosuch"}, caller=caller["id"])
    assert bad_agent["isError"] is True and text_of(bad_agent) == 'agent "nosuch" is not enabled'
    for tool, params, text in [
        ("session_input", {"session_id": "nosuch", "input": "more"}, "file does not exist"),
        ("session_get", {"session_id": 5}, 'json: cannot unmarshal number into field "session_id" of type string'),
        ("session_get", {"session_id": "nosuch"}, "session not found"),
    ]:
        result = m.session_tool(tool, params, caller=caller["id"])
        assert result["isError"] is True and text_of(result) == text, result

    # The caller may not drive a session that may do more than itself.
    full = k.create("full access")
    k.wait_idle(full["id"])
    pushed = m.session_tool("session_input", {"session_id": full["id"], "input": "more"}, caller=caller["id"])
    assert pushed["isError"] is True
    assert text_of(pushed) == f'session "{full["id"]}" is more permissive than the calling session'
    ok = m.session_tool("session_input", {"session_id": child["id"], "input": "more"}, caller=caller["id"])
    assert ok["structuredContent"] == {"ok": True, "session_id": child["id"]}
    k.wait_idle(child["id"], count=2)

    cancelled = m.session_tool("session_cancel", {"session_id": full["id"]})
    assert cancelled["structuredContent"] == {"ok": True, "session_id": full["id"]}
    assert k.session(full["id"])["state"] == "idle"

    got = m.session_tool("session_get", {"session_id": child["id"]})
    assert got["structuredContent"]["session"]["id"] == child["id"]
    assert any(e["method"] == "session/prompt" for e in got["structuredContent"]["events"])
    whole = m.session_tool("session_list")
    assert whole["structuredContent"]["total"] == len(whole["structuredContent"]["sessions"]) == 3
    m.close()


def test_the_official_sdk_client(serve):
    node = shutil.which("node")
    assert node, "node is missing: run scripts/setup"
    caller = serve.request("POST", "/sessions", json={}).json()["session"]["id"]
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    done = subprocess.run([node, str(E2E / "js" / "mcp_hub_client.mjs"), serve.base_url + "/mcp", serve.token, caller],
                          env=env, cwd=E2E, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert "error" not in out, out["error"]
    assert out["server"] == SERVER_INFO
    assert out["capabilities"] == {"tools": {"listChanged": True}}
    assert [t["name"] for t in out["tools"]] == ["call_group_tool", "handoff", "list_group_tools"]
    assert [t["name"] for t in out["groups"]["structuredContent"]["tools"]] == SESSION_TOOLS
    assert out["list"]["structuredContent"]["total"] == 1
    assert out["list"]["structuredContent"]["sessions"][0]["id"] == caller
    assert out["textOnly"] == {"content": [{"type": "text", "text": "session not found"}], "isError": True}
    assert out["terminated"] is True
    m = Mcp(serve)
    assert m.post({"jsonrpc": "2.0", "id": 1, "method": "ping"}, sid=out["sessionId"]).status_code == 404
    m.close()


def test_a_kernel_session_calls_host_tools(start_serve, upstream):  # noqa: F811
    call = {"groupName": "session", "toolName": "session_list"}
    create = {"groupName": "session", "toolName": "session_create", "params": {"instruction": "a child task"}}
    up = upstream([
        {"tool_calls": [{"id": "call_1", "name": "mcp__tulm__call_group_tool", "arguments": json.dumps(call)}]},
        {"tool_calls": [{"id": "call_2", "name": "mcp__tulm__call_group_tool", "arguments": json.dumps(create)}]},
        "all done",
    ])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)
    session = create_session(serve, "use the host tools")
    sid = session["id"]
    wait_until(lambda: len(up.chat_requests()) >= 3, timeout=90, message=lambda: up.chat_requests()[-1:])
    first, second, third = up.chat_requests()[:3]
    names = [t["function"]["name"] for t in first["tools"]]
    assert "mcp__tulm__list_group_tools" in names and "mcp__tulm__call_group_tool" in names

    def tool_message(request, call_id):
        [message] = [m for m in request["messages"] if m.get("role") == "tool" and m.get("tool_call_id") == call_id]
        return message["content"] if isinstance(message["content"], str) else json.dumps(message["content"])

    listed = json.loads(tool_message(second, "call_1"))
    assert sid in [s["id"] for s in listed["sessions"]] and listed["total"] == 1
    # session_create only serves a known calling session: the kernel sent its own id.
    created = json.loads(tool_message(third, "call_2"))
    assert created["source"] == "mcp" and created["permissionMode"] == "full-access"
    sessions = serve.request("GET", "/sessions").json()["sessions"]
    assert created["id"] in [s["id"] for s in sessions]


def test_hostile_input(serve):
    m = Mcp(serve)
    pid = serve.proc.pid

    def rss_kib():
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    r = m.post(b'{"jsonrpc": "2.0", "id": 1, "method": ')
    assert r.status_code == 400 and r.json()["error"]["code"] == -32700
    r = m.post([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])
    assert r.status_code == 400 and r.json()["error"]["code"] == -32600
    deep = '{"a":' * 100_000 + "1" + "}" * 100_000
    r = m.post(deep)
    assert r.status_code == 400 and r.json()["error"]["code"] == -32700
    r = m.post({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 12345}})
    assert r.status_code == 202 and r.content == b""
    r = m.post({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "list_group_tools",
                                                                             "arguments": "nope"}})
    assert r.json()["error"]["code"] == -32602

    before = rss_kib()
    head, tail = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"', b'"}}'
    big = head + b"x" * ((64 << 20) - len(head) - len(tail)) + tail  # 64 MiB in all
    r = m.post(big, timeout=60)
    assert r.status_code == 413 and "exceeds" in r.json()["error"]["message"]

    # Sessions opened and never closed: a bounded number, then a clear refusal.
    statuses = {}
    lock = threading.Lock()

    def open_many(n):
        with httpx.Client(base_url=serve.base_url, headers={"X-Tulm-Token": serve.token}, trust_env=False,
                          timeout=30) as c:
            for _ in range(n):
                code = c.post("/mcp", json=initialize_body()).status_code
                with lock:
                    statuses[code] = statuses.get(code, 0) + 1
    threads = [threading.Thread(target=open_many, args=(125,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(statuses) <= {200, 503} and statuses.get(200, 0) >= 400 and statuses.get(503, 0) > 0, statuses
    refused = serve.request("POST", "/mcp", json=initialize_body())
    assert refused.status_code == 503 and "too many open MCP sessions" in refused.json()["error"]["message"]
    assert rss_kib() - before < 200 * 1024, "memory stays bounded"

    # A connection cut mid-body ends only itself; serve stays up and serves.
    s = socket.create_connection(("127.0.0.1", int(serve.port)))
    s.sendall(f"POST /mcp HTTP/1.1\r\nHost: x\r\nX-Tulm-Token: {serve.token}\r\nContent-Length: 1000\r\n\r\n{{".encode())
    s.close()
    assert m.request("ping") == {"jsonrpc": "2.0", "id": m.next_id, "result": {}}
    assert serve.request("GET", "/health").status_code == 200
    assert serve.proc.poll() is None
    m.close()
