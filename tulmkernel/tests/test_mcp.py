"""The kernel's MCP client: names, content, the transport against scripted
HTTP answers, the bridge's entries and lazy loading, and a whole session
against tests/e2e/fakes/fake_mcp.py."""

import asyncio
import json

import httpx
import pytest

from tulm_kernel.tools.mcp.bridge import MCPBridge, _inline_mcp_servers, ensure_mcp_tools, mcp_fingerprint
from tulm_kernel.tools.mcp.client import MCPClient, flatten_content
from tulm_kernel.tools.mcp.tool import MCPTool, sanitize_tool_name
from tulm_kernel.tools.mcp.transport import MCPError, MCPSessionExpired, MCPTransportError, StreamableHTTPTransport
from tulm_kernel.tools.registry import ToolRegistry

URL = "http://127.0.0.1:9/mcp"


# -- names, schemas, content ------------------------------------------------------------

def test_tool_names():
    assert sanitize_tool_name("my server", "do.it") == "mcp__my_server__do_it"
    long_a = sanitize_tool_name("s", "t" * 55 + "aaaaaaaaaa")
    long_b = sanitize_tool_name("s", "t" * 55 + "bbbbbbbbbb")
    assert len(long_a) == len(long_b) == 64 and long_a != long_b
    assert long_a[:56] == ("mcp__s__" + "t" * 55)[:55] + "_"
    assert all(c in "0123456789abcdef" for c in long_a[-8:])


@pytest.mark.parametrize("definition,parameters,description", [
    ({"name": "x", "description": "d", "inputSchema": {"$schema": "s", "additionalProperties": False,
                                                      "type": "object", "properties": {"a": {}}}},
     {"type": "object", "properties": {"a": {}}}, "d"),
    ({"name": "x", "inputSchema": {"required": []}}, {"required": [], "type": "object", "properties": {}},
     "srv 提供的 MCP 工具"),
    ({"name": "x", "inputSchema": "nonsense"}, {"type": "object", "properties": {}}, "srv 提供的 MCP 工具"),
])
def test_tool_schemas(definition, parameters, description):
    tool = MCPTool(MCPClient("srv", StreamableHTTPTransport(URL)), definition)
    assert (tool.name, tool.parameters, tool.description, str(tool.kind)) == (
        "mcp__srv__x", parameters, description, "execute")


@pytest.mark.parametrize("content,text", [
    ([{"type": "text", "text": "a"}, {"type": "text", "text": ""}, {"type": "text", "text": "b"}], "a\nb"),
    ([{"type": "image", "data": "A" * 1000, "mimeType": "image/png"}], "[image: image/png, 1000 bytes base64]"),
    ([{"type": "audio", "data": "xy"}], "[audio: unknown, 2 bytes base64]"),
    ([{"type": "resource_link", "uri": "file:///a"}], "[resource_link: file:///a]"),
    ([{"type": "resource", "resource": {"uri": "u", "text": "body"}}, {"type": "resource", "resource": {"uri": "u"}}],
     "body\n[resource: u]"),
    ([{"type": "other", "v": "é"}, 7], '{"type": "other", "v": "é"}\n7'),
    ("not a list", ""),
])
def test_flattening(content, text):
    assert flatten_content(content) == text


# -- the transport against scripted answers ---------------------------------------------------

class Server:
    """Answers each POST with the next scripted response; records requests."""

    def __init__(self, *responses):
        self.responses = list(responses)
        self.requests = []

    def __call__(self, request: httpx.Request) -> httpx.Response:
        body = json.loads(request.content) if request.content else None
        self.requests.append((request.method, dict(request.headers), body))
        if request.method != "POST" or body.get("method") is None and "id" in body:
            return httpx.Response(202)
        return self.responses.pop(0)


def transport_for(server, headers=None):
    transport = StreamableHTTPTransport(URL, headers)
    transport._client = httpx.AsyncClient(transport=httpx.MockTransport(server))
    return transport


def sse(*messages, tail=b""):
    data = b"".join(b": ping\r\nevent: message\r\ndata: " + json.dumps(m).encode() + b"\r\n\r\n" for m in messages)
    return httpx.Response(200, headers={"Content-Type": "Text/Event-Stream; charset=utf-8"}, content=data + tail)


def test_request_headers_and_session_id():
    server = Server(httpx.Response(200, json={"jsonrpc": "2.0", "id": 1, "result": {"ok": 1}},
                                   headers={"mcp-session-id": "S1"}),
                    httpx.Response(200, content=b""))
    transport = transport_for(server, {"accept": "text/html", "Authorization": "Bearer T", "MCP-Session-Id": "x"})

    async def run():
        assert await transport.request("initialize", {}) == {"ok": 1}
        transport.protocol_version = "2025-06-18"
        assert await transport.request("tools/list") == {}
        await transport.aclose()

    asyncio.run(run())
    first, second = server.requests[0][1], server.requests[1][1]
    assert first["accept"] == "application/json, text/event-stream" and first["authorization"] == "Bearer T"
    assert "mcp-session-id" not in first and first["content-type"] == "application/json"
    assert second["mcp-session-id"] == "S1" and second["mcp-protocol-version"] == "2025-06-18"
    assert server.requests[1][2] == {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
    assert server.requests[2][0] == "DELETE" and server.requests[2][1]["mcp-session-id"] == "S1"


def test_event_streams_answer_server_requests_on_the_spot():
    progress = {"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}
    roots = {"jsonrpc": "2.0", "id": 77, "method": "roots/list"}
    answer = {"jsonrpc": "2.0", "id": 1, "result": {"tools": []}}
    other = {"jsonrpc": "2.0", "id": 99, "result": {}}
    server = Server(sse(progress, roots, other, answer))

    async def run():
        return await transport_for(server).request("tools/list")

    assert asyncio.run(run()) == {"tools": []}
    replies = [body for method, _, body in server.requests if body and "method" not in body]
    assert replies == [{"jsonrpc": "2.0", "id": 77, "error": {"code": -32601, "message": "不支持的方法: roots/list"}}]


@pytest.mark.parametrize("response,error,text", [
    (sse({"jsonrpc": "2.0", "method": "notifications/progress"}, tail=b"data: {broken"), MCPTransportError,
     "SSE 流提前结束，未收到 id=1 的响应"),
    (sse(tail=b'data: {"jsonrpc": "2.0", "id": 1, "result": {"last": true}}'), None, {"last": True}),
    (httpx.Response(200, json={"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": "bad"}}), MCPError,
     "[-32602] bad"),
    (httpx.Response(200, json={"jsonrpc": "2.0", "id": 1, "error": {}}), MCPError, "[-32000] "),
    (httpx.Response(500, text="x" * 900), MCPTransportError, "MCP HTTP 错误 (500) tools/list: " + "x" * 500),
    (httpx.Response(200, content=b"{nope"), MCPTransportError, "MCP 响应不是有效的 JSON"),
    (httpx.Response(404, json={}), MCPTransportError, "MCP HTTP 错误 (404) tools/list: {}"),
])
def test_answers_and_failures(response, error, text):
    async def run():
        return await transport_for(Server(response)).request("tools/list")

    if error is None:
        assert asyncio.run(run()) == text
        return
    with pytest.raises(error) as raised:
        asyncio.run(run())
    assert str(raised.value).startswith(text)


def test_an_expired_session_is_handshaken_again_once():
    init = httpx.Response(200, json={"jsonrpc": "2.0", "id": 1, "result": {}}, headers={"mcp-session-id": "S"})
    server = Server(init, httpx.Response(202), httpx.Response(404, json={}),
                    httpx.Response(200, json={"jsonrpc": "2.0", "id": 3, "result": {}},
                                   headers={"mcp-session-id": "S2"}),
                    httpx.Response(202),
                    sse({"jsonrpc": "2.0", "id": 4, "result": {"content": [{"type": "text", "text": "ok"}]}}))
    client = MCPClient("srv", transport_for(server))

    async def run():
        return await client.call_tool("echo", {"a": 1})

    assert asyncio.run(run()) == ("ok", False, {})
    methods = [body.get("method") for _, _, body in server.requests]
    assert methods == ["initialize", "notifications/initialized", "tools/call", "initialize",
                       "notifications/initialized", "tools/call"]
    assert server.requests[5][1]["mcp-session-id"] == "S2"

    with pytest.raises(MCPSessionExpired):
        transport = transport_for(Server(httpx.Response(404)))
        transport.session_id = "old"
        asyncio.run(transport.request("tools/list"))
    assert transport.session_id is None


def test_call_failures_become_texts_and_handshakes_cool_down():
    server = Server(httpx.Response(503, text="down"))
    client = MCPClient("srv", transport_for(server), retry_cooldown=60)

    async def run():
        return [await client.call_tool("echo", {}), await client.list_tools()]

    assert asyncio.run(run()) == [("MCP 服务器 'srv' 不可用", True, {}), []]
    assert len(server.requests) == 1  # the second attempt waits for the cool-down


# -- the bridge ------------------------------------------------------------------------------

def test_inline_entries_and_fingerprints():
    servers = [{"type": "http", "name": "tulm", "url": "http://h/mcp",
                "headers": [{"name": "Authorization", "value": "Bearer T"}], "timeout": 5},
               {"type": "stdio", "name": "local", "command": "x"},
               {"name": "nourl"},
               {"url": "http://h/other", "headers": {"X": 1}, "retry_cooldown": "no"}]
    assert _inline_mcp_servers(servers) == {
        "tulm": {"url": "http://h/mcp", "headers": {"Authorization": "Bearer T"}, "is_inline": True, "timeout": 5},
        "mcp": {"url": "http://h/other", "headers": {"X": "1"}, "is_inline": True}}
    base = mcp_fingerprint(servers)
    assert len(base) == 64 and mcp_fingerprint([]) == "" and mcp_fingerprint(None) == ""
    assert mcp_fingerprint(list(reversed(servers))) == base
    changed = json.loads(json.dumps(servers))
    changed[0]["headers"][0]["value"] = "Bearer U"
    assert mcp_fingerprint(changed) != base


def test_settings_entries_expand_environment_references(monkeypatch, caplog):
    monkeypatch.setenv("MCP_TOKEN", "secret")
    bridge = MCPBridge({"one": {"url": "http://h/${MCP_HOST_MISSING}/mcp", "headers": {"A": "Bearer $MCP_TOKEN"}},
                        "off": {"url": "http://h", "enabled": False},
                        "sse": {"url": "http://h", "transport": {"type": "sse"}}})
    assert list(bridge.load_mcp_servers()) == ["one"]
    client = bridge._client("one", bridge.servers["one"])
    assert client.transport.headers == {"A": "Bearer secret"}
    assert client.transport.url == "http://h/${MCP_HOST_MISSING}/mcp"
    assert "MCP_HOST_MISSING" in caplog.text and "secret" not in caplog.text


def test_lazy_loading_retries_only_after_a_minute(monkeypatch):
    import tulm_kernel.tools.mcp.bridge as bridge_module

    class Holder:
        def __init__(self):
            self.mcp_ready = False
            self.mcp_last_attempt = 0.0
            self.mcp_lock = asyncio.Lock()
            self.mcp_bridge = self
            self.calls = 0

        async def get_tools(self):
            self.calls += 1
            if self.calls == 1:
                raise RuntimeError("unreachable")
            return [MCPTool(MCPClient("s", StreamableHTTPTransport(URL)), {"name": "t"})]

        def is_fully_synced(self):
            return self.calls > 1

    now = [1000.0]
    monkeypatch.setattr(bridge_module.time, "monotonic", lambda: now[0])
    holder, registry = Holder(), ToolRegistry()

    async def attempt(at):
        now[0] = at
        await ensure_mcp_tools(holder, registry)

    for at in (1000.0, 1030.0, 1061.0, 1200.0):
        asyncio.run(attempt(at))
    assert holder.calls == 2 and holder.mcp_ready and [t.name for t in registry.list_tools()] == ["mcp__s__t"]


# -- a session against the fake server ----------------------------------------------------------

def mcp_entry(url, session_id="abc"):
    return [{"type": "http", "name": "tulm", "url": url,
             "headers": [{"name": "Authorization", "value": "Bearer T"},
                         {"name": "X-Tulm-Session-ID", "value": session_id}]}]


def test_host_tools_reach_the_model(acp_kernel, fake, fake_mcp, tmp_path):
    from test_acp import call, open_session, prompt_params, tool_messages

    k = acp_kernel()
    open_session(k, fake, tmp_path, mcp=mcp_entry(fake_mcp.url))
    fake_mcp.control(expire_next="tools/call")
    fake.script([call("mcp__tulm__echo", {"text": "hi"}), "done"])
    answer = k.request("session/prompt", prompt_params("use the host"), timeout=30)
    assert answer["result"]["stopReason"] == "end_turn"

    requests = fake.chat_requests()
    tools = {t["function"]["name"]: t["function"] for t in requests[0]["tools"]}
    assert {"mcp__tulm__echo", "mcp__tulm__shout", "bash", "read"} <= set(tools)
    assert tools["mcp__tulm__echo"]["parameters"] == {"type": "object", "properties": {"text": {"type": "string"}}}
    assert tool_messages(requests[1])[0]["content"] == "echo: hi"

    records = fake_mcp.records()
    assert all(r["headers"]["authorization"] == "Bearer T" and r["headers"]["x-tulm-session-id"] == "abc"
               for r in records)
    roots_answers = [r["json"] for r in records if r["json"] and r["json"].get("id") == "srv-1"]
    assert roots_answers and all(a["error"]["code"] == -32601 for a in roots_answers)
    assert len(fake_mcp.records("initialize")) == 2 and len(fake_mcp.records("tools/call")) == 2
    assert [r["json"]["params"] for r in fake_mcp.records("tools/list")] == [{}, {"cursor": "p2"}]

    assert k.request("session/close", {"sessionId": "abc"})["result"] == {}
    assert [r for r in fake_mcp.records() if r["method"] == "DELETE"]
    assert k.close() == 0


def test_an_unreachable_server_leaves_the_built_in_tools(acp_kernel, fake, fake_mcp, tmp_path):
    from test_acp import open_session, prompt_params

    fake_mcp.stop()
    k = acp_kernel()
    open_session(k, fake, tmp_path, mcp=mcp_entry(fake_mcp.url))
    fake.script(["fine"])
    assert k.request("session/prompt", prompt_params("hi"), timeout=30)["result"]["stopReason"] == "end_turn"
    names = [t["function"]["name"] for t in fake.chat_requests()[0]["tools"]]
    assert names == ["glob", "read", "write", "fileedit", "bash", "subtask", "askuser", "skill", "memory", "finish"]
    assert "MCP 服务器 'tulm' 握手失败，60s 内跳过重试" in k.stderr()
    assert k.close() == 0
