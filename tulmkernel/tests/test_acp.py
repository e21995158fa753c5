"""The ACP service end to end: a scripted client drives ``python3 -m tulm_kernel
acp`` over its standard streams, the scripted upstream is the model, and
everything the kernel writes is recorded in order."""

import json
import os
import signal
import time
from pathlib import Path

import pytest

from conftest import journal_rows, wait_until

SESSION = "abc"
INITIALIZE_RESULT = {
    "protocolVersion": 1,
    "agentInfo": {"name": "tulm-kernel", "version": "0.1.6", "title": "Tulm Kernel Task Execution Engine (ACP v1)"},
    "agentCapabilities": {"loadSession": True, "mcpCapabilities": {"http": True}},
    "_meta": {"tulm": {"historySchema": 3, "historyStream": True, "historyCompaction": True, "mcpHotSwap": True,
                       "llmSummary": True}},
}
OPTIONS = [
    {"optionId": "allow_once", "name": "Allow once", "kind": "allow_once"},
    {"optionId": "allow_always", "name": "Allow for session", "kind": "allow_always"},
    {"optionId": "reject_once", "name": "Deny", "kind": "reject_once"},
    {"optionId": "reject_always", "name": "Deny always", "kind": "reject_always"},
]
DENIED_WRITE = "权限拒绝: 用户或策略未允许执行敏感操作 'write'"
NOT_LOADED = "Session 'abc' not loaded. Please load or create session first."


def provider(fake, model="m1", **extra):
    entry = {"name": f"tulm-gateway:{SESSION}", "type": "openai", "api_key": "T", "base_url": fake.base_url,
             "model": model, "enable": True}
    entry.update(extra)
    return entry


def session_params(fake, tmp_path, session_id=SESSION, mode="full-access", mcp=None, **tulm):
    meta = {"sessionId": session_id, "provider": provider(fake), "permissionMode": mode, "historySchema": 3}
    meta.update(tulm)
    return {"cwd": str(tmp_path / "ws"), "mcpServers": mcp or [], "_meta": {"tulm": meta}}


def open_session(k, fake, tmp_path, **kw):
    k.initialize()
    answer = k.request("session/new", session_params(fake, tmp_path, **kw))
    assert answer.get("result") == {"sessionId": kw.get("session_id", SESSION)}, answer
    return answer


def prompt_params(text, session_id=SESSION, **tulm):
    params = {"sessionId": session_id, "prompt": [{"type": "text", "text": text}]}
    if tulm:
        params["_meta"] = {"tulm": tulm}
    return params


def call(name, arguments, call_id="c1"):
    return {"tool_calls": [{"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}


def chat_messages(request):
    return [m for m in request["messages"] if m["role"] != "system"]


def tool_messages(request):
    return [m for m in request["messages"] if m["role"] == "tool"]


def select(option):
    return lambda m: {"jsonrpc": "2.0", "id": m["id"], "result": {"outcome": {"outcome": "selected",
                                                                               "optionId": option}}}


def state_rows(tulm_home, session_id=SESSION):
    return [r["state"] for r in journal_rows(tulm_home, session_id) if r["sessionUpdate"] == "_state_update"]


# -- initialize and the wire --------------------------------------------------------------

def test_initialize_needs_history_schema_3_and_echoes_ids(acp_kernel):
    k = acp_kernel()
    refused = {"code": -32602, "message": "Client historySchema == 3 is required."}
    for request_id, params, ok in [
        (0, {"protocolVersion": 2, "_meta": {"tulm": {"historySchema": "3"}}}, True),
        ("a", {"protocolVersion": 2}, False),
        (2.5, {"_meta": {"tulm": {"historySchema": 2}}}, False),
        (None, {"_meta": {"tulm": {"historySchema": True}}}, False),
        ([1], {"_meta": {"tulm": {"historySchema": 3}}}, True),
        # The capabilities' namespace counts, and is remembered for later calls.
        ("caps", {"clientCapabilities": {"_meta": {"tulm": {"historySchema": 3}}}}, True),
        ("later", {}, True),
    ]:
        answer = k.request("initialize", params, request_id=request_id)
        assert answer == ({"jsonrpc": "2.0", "id": request_id, "result": INITIALIZE_RESULT} if ok
                          else {"jsonrpc": "2.0", "id": request_id, "error": refused})
    assert k.close() == 0


def test_malformed_input_is_answered_and_the_server_goes_on(acp_kernel):
    k = acp_kernel()
    table = [
        (b"not json", {"code": -32700, "message": "Parse error"}, None),
        (b"[1, 2]", {"code": -32600, "message": "Invalid Request"}, None),
        (b'"text"', {"code": -32600, "message": "Invalid Request"}, None),
        (b'{"jsonrpc": "2.0", "id": 5}', {"code": -32600, "message": "Invalid Request"}, 5),
        (b'{"jsonrpc": "2.0", "id": 6, "method": 7}', {"code": -32600, "message": "Invalid Request"}, 6),
        (b'{"jsonrpc": "2.0", "id": 3, "method": "session/prompt", "params": [1]}',
         {"code": -32602, "message": "Invalid params", "data": "params must be an object"}, 3),
        (b'{"jsonrpc": "2.0", "id": "x", "method": "session/fly"}',
         {"code": -32601, "message": "Method not found", "data": "session/fly"}, "x"),
        (b'{"jsonrpc": "2.0", "method": "session/fly", "params": {}}', None, None),
        (b"   ", None, None),
        (b'{"jsonrpc": "2.0", "id": 9, "result": {}}', None, None),
        (b"x" * (64 * 1024 * 1024 + 10),
         {"code": -32600, "message": "Invalid Request", "data": "message longer than 67108864 bytes"}, None),
    ]
    for raw, error, error_id in table:
        before = len(k.received)
        k.send_raw(raw + b"\n")
        # Skipping the 64 MiB line takes seconds on a busy machine.
        k.initialize(timeout=60)
        between = k.received[before:-1]
        if error is None:
            assert between == [], raw[:80]
        else:
            assert between == [{"jsonrpc": "2.0", "id": error_id, "error": error}], raw[:80]
    assert k.close() == 0


def test_stdout_carries_protocol_only(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path)
    # The command writes to the kernel's own fd 1, which now points at stderr.
    fake.script([call("bash", {"command": "echo LEAKED-LINE > /proc/$PPID/fd/1; echo fine"}), "done"])
    answer = k.request("session/prompt", prompt_params("go"), timeout=30)
    assert answer["result"]["stopReason"] == "end_turn"
    assert tool_messages(fake.chat_requests()[1])[0]["content"].startswith("fine")
    assert "LEAKED-LINE" in k.stderr()
    assert k.close() == 0
    assert k.bad_lines == []


# -- a turn ---------------------------------------------------------------------------------

def test_session_new_and_a_turn_in_order(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    k.initialize()
    bad = k.request("session/new", session_params(fake, tmp_path, session_id="../x"))
    assert bad["error"] == {"code": -32602, "message": "invalid session id: '../x'"}
    new = k.request("session/new", session_params(fake, tmp_path, session_id=" abc "))
    assert new["result"] == {"sessionId": "abc"}

    (tmp_path / "ws" / "notes.txt").write_text("n")
    fake.script([call("glob", {"pattern": "*.txt"}), {"text": ["do", "ne"], "usage": True}])
    request_id = k.start_request("session/prompt", prompt_params("find notes"))
    answer = k.answer_to(request_id, timeout=30)
    assert answer["result"]["stopReason"] == "end_turn"
    assert answer["result"]["_meta"]["summary"] == "done"
    assert isinstance(answer["result"]["_meta"]["taskId"], str) and "error" not in answer["result"]["_meta"]

    position = k.index_of(answer)
    frames = [m for m in k.received if m.get("method") == "session/update"]
    assert all(k.index_of(m) < position for m in frames)
    assert all(set(m["params"]) == {"sessionId", "update"} and m["params"]["sessionId"] == "abc" for m in frames)
    updates = [m["params"]["update"] for m in frames]
    kinds = [u["sessionUpdate"] for u in updates]
    assert set(kinds) <= {"user_message_chunk", "user_message", "agent_message_chunk", "agent_message", "tool_call",
                          "tool_call_update", "usage_update"}
    seq = [u["_meta"]["tulm"]["seq"] for u in updates]

    echo = updates[kinds.index("user_message_chunk")]
    assert echo["content"] == {"type": "text", "text": "find notes"} and echo["_meta"]["tulm"]["seq"] == 0
    chunks = [u for u in updates if u["sessionUpdate"] == "agent_message_chunk"]
    assert [c["content"]["text"] for c in chunks] == ["do", "ne"]
    assert all(c["_meta"]["tulm"]["seq"] == 0 for c in chunks)
    message = updates[kinds.index("agent_message")]
    assert message["content"] == [{"type": "text", "text": "done"}] and message["_meta"]["tulm"]["seq"] > 0

    start = kinds.index("tool_call")
    assert updates[start]["toolCallId"] == "c1" and updates[start]["title"] == "glob"
    assert updates[start]["rawInput"] == {"pattern": "*.txt"}
    assert updates[start]["_meta"]["tulm"]["callIndex"] == 0
    done = [u for u in updates if u["sessionUpdate"] == "tool_call_update"]
    assert [u["status"] for u in done] == ["completed"] and kinds.index("tool_call_update") > start
    assert "notes.txt" in done[0]["rawOutput"] and done[0]["_meta"]["tulm"]["isError"] is False

    usage = [u for u in updates if u["sessionUpdate"] == "usage_update"]
    assert usage and all(set(u["_meta"]["tulm"]) == {"seq"} for u in usage)
    stored = [s for s, kind in zip(seq, kinds) if kind not in ("user_message_chunk", "agent_message_chunk")]
    assert stored == sorted(stored) and all(s > 0 for s in stored)
    assert k.close() == 0


# -- permissions --------------------------------------------------------------------------

def test_permission_requests_allow_for_session_and_mode_changes(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path, mode="ask-for-approval")
    held = []
    k.answers["session/request_permission"] = lambda m: held.append(m) or None
    fake.script([call("write", {"path": "a.txt", "content": "A"}, "w1"),
                 call("write", {"path": "b.txt", "content": "B"}, "w2"),
                 call("bash", {"command": "echo hi"}, "b1"), "done"])
    request_id = k.start_request("session/prompt", prompt_params("write things"))

    first = k.wait(lambda: held and held[0])
    assert first["params"]["sessionId"] == SESSION
    assert first["params"]["toolCall"]["title"] == "Request permission for write"
    assert first["params"]["toolCall"]["rawInput"] == {"path": "a.txt", "content": "A"}
    assert len(first["params"]["toolCall"]["toolCallId"]) == 36
    assert first["params"]["options"] == OPTIONS
    assert state_rows(k.tulm_home)[-1] == "requires_action"
    k.send(select("allow_always")(first))

    second = k.wait(lambda: len(held) >= 2 and held[1])
    assert second["params"]["toolCall"]["title"] == "Request permission for bash"
    k.send(select("allow_once")(second))
    assert k.answer_to(request_id, timeout=30)["result"]["stopReason"] == "end_turn"
    assert (tmp_path / "ws" / "a.txt").read_text() == "A" and (tmp_path / "ws" / "b.txt").read_text() == "B"
    assert len(held) == 2

    # A mode change forgets what was approved for the session.
    k.answers["session/request_permission"] = select("allow_once")
    fake.script([call("write", {"path": "c.txt", "content": "C"}), "done"])
    k.request("session/prompt", prompt_params("again", permissionMode="approve-for-me"), timeout=30)
    assert len([m for m in k.received if m.get("method") == "session/request_permission"]) == 3
    assert (tmp_path / "ws" / "c.txt").read_text() == "C"
    assert k.close() == 0


@pytest.mark.parametrize("reply", [
    select("reject_once"),
    select("reject_always"),
    select("no-such-option"),
    lambda m: {"jsonrpc": "2.0", "id": m["id"], "result": {"outcome": {"outcome": "cancelled"}}},
    lambda m: {"jsonrpc": "2.0", "id": m["id"], "result": {}},
    lambda m: {"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32000, "message": "no"}},
], ids=["reject_once", "reject_always", "unknown", "cancelled", "empty", "error"])
def test_permissions_fail_closed(acp_kernel, fake, tmp_path, reply):
    k = acp_kernel()
    open_session(k, fake, tmp_path, mode="ask-for-approval")
    k.answers["session/request_permission"] = reply
    fake.script([call("write", {"path": "x.txt", "content": "X"}), "done"])
    assert k.request("session/prompt", prompt_params("write"), timeout=30)["result"]["stopReason"] == "end_turn"
    assert tool_messages(fake.chat_requests()[1])[0]["content"] == DENIED_WRITE
    assert not (tmp_path / "ws" / "x.txt").exists()
    assert k.close() == 0


def test_full_access_never_asks(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path, mode="full-access")
    fake.script([call("write", {"path": "y.txt", "content": "Y"}), "done"])
    assert k.request("session/prompt", prompt_params("write"), timeout=30)["result"]["stopReason"] == "end_turn"
    assert (tmp_path / "ws" / "y.txt").read_text() == "Y"
    assert not [m for m in k.received if m.get("method") == "session/request_permission"]
    assert k.close() == 0


def test_ask_user_goes_out_as_elicitation(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path)
    answers = iter([{"action": "accept", "content": {"answer": "blue"}}, {"action": "decline"}])
    k.answers["elicitation/create"] = lambda m: {"jsonrpc": "2.0", "id": m["id"], "result": next(answers)}
    fake.script([call("askuser", {"question": "Colour?", "options": ["red", "blue"]}, "q1"),
                 call("askuser", {"question": "Size?"}, "q2"), "done"])
    k.request("session/prompt", prompt_params("ask me"), timeout=30)
    asks = [m["params"] for m in k.received if m.get("method") == "elicitation/create"]
    assert asks[0] == {"sessionId": SESSION, "mode": "form", "message": "Colour?",
                       "requestedSchema": {"type": "object", "properties": {
                           "answer": {"type": "string", "enum": ["red", "blue"]}}, "required": ["answer"]}}
    assert asks[1]["requestedSchema"]["properties"]["answer"] == {"type": "string"}
    requests = fake.chat_requests()
    assert tool_messages(requests[1])[0]["content"] == "用户回复: blue"
    assert tool_messages(requests[2])[-1]["content"] == "用户回复: User declined to answer."
    assert k.close() == 0


# -- cancel, close, load ------------------------------------------------------------------

def test_cancel_a_stalled_stream_then_close(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path)
    fake.script([{"text": ["partial"], "end": "stall", "stall": 30}])
    request_id = k.start_request("session/prompt", prompt_params("wait"))
    k.wait(lambda: any(u["sessionUpdate"] == "agent_message_chunk" for u in k.updates()), timeout=20)
    k.notify("session/cancel", {"sessionId": SESSION})
    began = time.monotonic()
    answer = k.answer_to(request_id, timeout=5)
    assert time.monotonic() - began < 2
    assert answer["result"]["stopReason"] == "cancelled"
    # Cancelling a session without a turn does nothing; neither does an unknown one.
    k.notify("session/cancel", {"sessionId": SESSION})
    assert k.request("session/close", {"sessionId": "never-seen"})["result"] == {}
    assert k.request("session/close", {"sessionId": SESSION})["result"] == {}
    again = k.request("session/prompt", prompt_params("more"))
    assert again["error"] == {"code": -32602, "message": NOT_LOADED}
    assert k.close() == 0


def test_load_with_a_role_item_history(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    k.initialize()
    history = [{"role": "user", "text": "earlier question", "pinned": True},
               {"role": "assistant", "text": "earlier answer", "id": "m0"},
               {"role": "user_message_chunk", "text": "ignored role"}]
    params = dict(session_params(fake, tmp_path, history=history), sessionId=SESSION)
    assert k.request("session/load", params)["result"] == {}
    fake.script(["ok"])
    assert k.request("session/prompt", prompt_params("next"), timeout=30)["result"]["stopReason"] == "end_turn"
    assert chat_messages(fake.chat_requests()[0]) == [
        {"role": "user", "content": "earlier question"}, {"role": "assistant", "content": "earlier answer"},
        {"role": "user", "content": [{"type": "text", "text": "next"}]}]
    assert k.close() == 0


def marked_processes(mark):
    """The pids of live processes whose command line or environment holds
    `mark` (zombies, which have neither, do not count)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
        except OSError:
            continue
        if mark.encode() in text:
            found.append(int(entry.name))
    return found


@pytest.mark.parametrize("how", ["end of input", "SIGTERM"])
def test_a_stopping_kernel_ends_every_command_and_bridge(acp_kernel, fake, tmp_path, how):
    """Each command runs in a process group of its own, which the end of the
    kernel does not reach: the kernel ends them (a background job, and a
    foreground command with a child of its own) and removes its bridge
    socket before it goes."""
    mark = f"TULM_STOP_MARK_{os.getpid()}_{how.replace(' ', '_')}"
    bridge = tmp_path / "bridge.txt"
    k = acp_kernel()
    open_session(k, fake, tmp_path)
    fake.script([
        call("bash", {"command": f"export {mark}=1; sleep 60", "is_daemon": True}, "c1"),
        call("bash", {"command": f'export {mark}=1; echo "$TULM_ENDPOINT" > {bridge}; (sleep 60; true) & sleep 60'},
             "c2"),
    ])
    k.start_request("session/prompt", prompt_params("run them"))
    wait_until(lambda: bridge.exists() and len(marked_processes(mark)) >= 4, timeout=30,
               message=lambda: f"running: {marked_processes(mark)}; stderr {k.stderr()[-2000:]}")
    socket = Path(bridge.read_text().strip().removeprefix("unix://"))
    assert socket.exists()

    began = time.monotonic()
    if how == "SIGTERM":
        k.proc.send_signal(signal.SIGTERM)
        assert k.proc.wait(timeout=10) == 128 + signal.SIGTERM
    else:
        assert k.close() == 0
    wait_until(lambda: not marked_processes(mark), timeout=5, message=lambda: marked_processes(mark))
    assert time.monotonic() - began < 3
    assert not socket.exists()


def test_a_killed_kernels_session_is_rebuilt_from_its_journal(acp_kernel, fake, tmp_path):
    first = acp_kernel()
    open_session(first, fake, tmp_path)
    fake.script([call("bash", {"command": "echo from-the-tool"}), {"text": ["half"], "end": "stall", "stall": 30}])
    first.start_request("session/prompt", prompt_params("first question"))
    first.wait(lambda: any(u.get("status") == "completed" for u in first.updates()), timeout=30)
    first.wait(lambda: len(fake.chat_requests()) == 2, timeout=10)
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait(timeout=10)

    second = acp_kernel()
    second.initialize()
    params = dict(session_params(fake, tmp_path, replayEvents=True), sessionId=SESSION)
    load_id = second.start_request("session/load", params)
    answer = second.answer_to(load_id)
    assert answer["result"] == {}
    replayed = [m["params"]["update"] for m in second.received[:second.index_of(answer)]
                if m.get("method") == "session/update"]
    rows = journal_rows(first.tulm_home, SESSION)
    assert [u["_meta"]["tulm"]["seq"] for u in replayed if u["sessionUpdate"] == "user_message"] == \
        [r["seq"] for r in rows if r["sessionUpdate"] == "user_message"]
    assert [u["sessionUpdate"] for u in replayed][:2] == ["user_message", "tool_call"]

    fake.script(["ok"])
    assert second.request("session/prompt", prompt_params("second question"), timeout=30)["result"][
        "stopReason"] == "end_turn"
    seen = chat_messages(fake.chat_requests()[2])
    assert [m["role"] for m in seen] == ["user", "assistant", "tool", "user"]
    assert seen[0]["content"] == [{"type": "text", "text": "first question"}]
    assert seen[1]["tool_calls"][0]["function"]["name"] == "bash"
    assert seen[2]["content"].startswith("from-the-tool")
    assert seen[3]["content"] == [{"type": "text", "text": "second question"}]
    assert second.close() == 0


def test_a_20_mib_load_line_is_read(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    k.initialize()
    big = "x" * (20 * 1024 * 1024)
    params = dict(session_params(fake, tmp_path, history=[{"role": "user", "text": big}]), sessionId=SESSION)
    assert k.request("session/load", params, timeout=60)["result"] == {}
    assert k.close() == 0


# -- providers ------------------------------------------------------------------------------

def test_blank_gateway_fails_before_any_request(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    k.initialize()
    params = session_params(fake, tmp_path)
    params["_meta"]["tulm"]["provider"]["base_url"] = "  "
    assert k.request("session/new", params)["result"] == {"sessionId": SESSION}
    answer = k.request("session/prompt", prompt_params("hi"))
    assert "no LLM gateway configured" in answer["error"]["message"]
    assert fake.chat_requests() == []
    assert k.close() == 0


def test_a_changed_provider_entry_applies_to_the_next_request(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path)
    fake.script(["one", "two"])
    k.request("session/prompt", prompt_params("a", provider=provider(fake)), timeout=30)
    k.request("session/prompt", prompt_params("b", provider=provider(fake, model="m2")), timeout=30)
    assert [r["model"] for r in fake.chat_requests()] == ["m1", "m2"]
    assert k.close() == 0


def test_the_kernel_ends_when_its_client_goes(acp_kernel, fake, tmp_path):
    k = acp_kernel()
    open_session(k, fake, tmp_path, mode="ask-for-approval")
    fake.script([call("write", {"path": "never.txt", "content": "x"})])
    k.start_request("session/prompt", prompt_params("write"))
    k.wait(lambda: any(m.get("method") == "session/request_permission" for m in k.received), timeout=30)
    # The client dies while the kernel waits for its answer.
    k.proc.stdin.close()
    assert k.proc.wait(timeout=10) == 0
    assert state_rows(k.tulm_home)[-1] == "idle"
    assert not (tmp_path / "ws" / "never.txt").exists()
