"""The "codex" executor through serve, against the scripted fake app-server
(fakes/fake_codex.py) placed where the executor finds Codex: the child's
command line, environment and handshake, a turn's events, cancel, a child
that dies, a restart of serve, and the answers to the child's requests."""

import json
import time

from codexfix import FAKE_CODEX, FAKES, codex_serve, mode, process_argv  # noqa: F401
from conftest import wait_until


def wire(message):
    """A message as the host's encoder writes it: compact, keys sorted."""
    return json.dumps(message, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_start_line_environment_and_handshake(codex_serve):
    c = codex_serve()
    s = c.create("hi")
    assert c.wait_idle(s["id"]) == ("idle", "end_turn")

    [start] = c.starts()
    home = c.config_dir / "runtime" / "codex"
    catalog = home / "model_catalog.json"
    gateway = f"http://127.0.0.1:{c.serve.port}/v1"
    assert start["argv"] == [
        str(FAKE_CODEX.resolve()),
        "--config", 'model_provider="tulm"',
        "--config", 'model_providers.tulm.name="Tulm Gateway"',
        "--config", f'model_providers.tulm.base_url="{gateway}"',
        "--config", 'model_providers.tulm.wire_api="responses"',
        "--config", "model_providers.tulm.requires_openai_auth=false",
        "--config", 'model_providers.tulm.env_key="TULM_CODEX_GATEWAY_TOKEN"',
        "--config", 'model_providers.tulm.env_http_headers.X-Tulm-Token="TULM_CODEX_GATEWAY_TOKEN"',
        "--config", 'shell_environment_policy.exclude=["TULM_*"]',
        "--config", "features.plugins=false",
        "--config", f'model_catalog_json="{catalog}"',
        "app-server"]
    token = c.serve.token
    assert all(token not in a for a in start["argv"])
    assert start["env"]["TULM_CODEX_GATEWAY_TOKEN"] == token
    assert "TULM_LOCAL_API_TOKEN" not in start["env"]
    assert start["env"]["CODEX_HOME"] == str(home)
    assert mode(home) == 0o700
    assert start["pgid"] == start["pid"]

    lines = c.raw_read(start["pid"])
    assert lines[0] == wire({"id": 1, "method": "initialize",
                             "params": {"capabilities": {"experimentalApi": True},
                                        "clientInfo": {"name": "tulm-go-cli", "title": "Tulm", "version": "1"}}})
    assert lines[1] == wire({"method": "initialized", "params": {}})
    assert all('"jsonrpc"' not in line for line in lines)

    # One entry per gateway model Codex can take, from the template that
    # does not hide the host's tools; the pdf-only model is left out.
    assert mode(catalog) == 0o600
    entries = json.loads(catalog.read_text())["models"]
    assert [e["slug"] for e in entries] == ["p1/m1", "p1/m2"]
    m1 = entries[0]
    assert (m1["display_name"], m1["context_window"], m1["max_context_window"], m1["input_modalities"]) == \
        ("Model One", 64000, 64000, ["text"])
    assert m1["shell_type"] == "shell_command" and m1["tool_mode"] is None
    assert any("model left out" in r and "p1/docs" in r for r in c.serve.records())
    # The token reaches no log line.
    assert token not in c.serve.stderr()


TURN = [
    {"delta": "Hel", "itemId": "msg1"},
    {"delta": "lo", "itemId": "msg1"},
    {"item": {"id": "msg1", "type": "agentMessage", "text": "Hello"}},
    {"item": {"id": "cmd1", "type": "commandExecution", "command": "ls", "cwd": "/w", "status": "inProgress",
              "aggregatedOutput": None, "exitCode": None}, "phase": "started"},
    {"notify": "item/commandExecution/outputDelta", "params": {"itemId": "cmd1", "delta": "a.txt\n"}},
    {"item": {"id": "cmd1", "type": "commandExecution", "command": "ls", "cwd": "/w", "status": "completed",
              "aggregatedOutput": "a.txt\n", "exitCode": 0}, "phase": "completed"},
    {"item": {"id": "fc1", "type": "fileChange", "status": "completed",
              "changes": [{"path": "a.txt", "diff": "", "kind": {"type": "update", "move_path": "b.txt"}}]}},
    {"notify": "turn/plan/updated", "params": {"plan": [{"step": "look", "status": "completed"},
                                                        {"step": "move", "status": "inProgress"}]}},
    {"notify": "thread/tokenUsage/updated",
     "params": {"tokenUsage": {"modelContextWindow": 64000, "total": {"totalTokens": 321}}}},
]


def test_a_turn_and_its_events(codex_serve):
    c = codex_serve(script={"turns": {"hi": TURN}})
    s = c.create("hi")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "end_turn")

    [thread_start] = c.read_of("thread/start")
    # An ordinary session is told when to hand its request over.
    handoff_prompt = thread_start["params"].get("developerInstructions", "")
    assert "general session agent" in handoff_prompt and "handoff tool" in handoff_prompt
    tools = thread_start["params"].pop("dynamicTools")
    assert [t["name"] for t in tools] == ["call_group_tool", "handoff", "list_group_tools"]
    assert thread_start["params"] == {"approvalPolicy": "never", "approvalsReviewer": "user",
                                      "sandbox": "danger-full-access", "cwd": s["workdir"], "model": "p1/m1",
                                      "developerInstructions": handoff_prompt}
    [turn_start] = c.read_of("turn/start")
    assert turn_start["params"]["input"] == [{"type": "text", "text": "hi"}]
    assert turn_start["params"]["sandboxPolicy"] == {"type": "dangerFullAccess"}
    assert turn_start["params"]["threadId"] == "thr-1"

    def kinds(events):
        out = []
        for e in events:
            update = (e.get("params") or {}).get("update") or {}
            kind = update.get("sessionUpdate") or e.get("method")
            if update.get("_meta", {}).get("agent") == "codex" or e.get("method", "").startswith("_codex/"):
                out.append((e["id"], kind))
        return out

    live = kinds(c.live(sid))
    assert ("msg1", "agent_message_chunk") in live
    assert [k for k in live if k[0] != "msg1" or k[1] != "agent_message_chunk"] == [
        ("msg1", "agent_message"),
        ("cmd1", "tool_call_update"),
        ("cmd1:output", "tool_call_content_chunk"),
        ("cmd1:update", "tool_call_update"),
        ("fc1", "tool_call_update"),
        ("fc1:update", "tool_call_update"),
        ("codex-plan:turn-1", "plan_update"),
        (live[-2][0], "usage_update"),
        (live[-1][0], "_codex/turn/completed"),
    ]

    stored = c.stored(s)
    stored_kinds = kinds(stored)
    # Chunks are only republished; every other event is stored once.
    assert all(k[1] not in ("agent_message_chunk", "tool_call_content_chunk") for k in stored_kinds)
    assert [k[0] for k in stored_kinds][:6] == ["msg1", "cmd1", "cmd1:update", "fc1", "fc1:update",
                                                "codex-plan:turn-1"]
    by_id = {e["id"]: e for e in stored}
    assert by_id["msg1"]["params"]["update"]["content"] == [{"type": "text", "text": "Hello"}]
    done = by_id["cmd1:update"]["params"]["update"]
    assert (done["toolCallId"], done["status"], done["rawOutput"], done["content"][0]["content"]["text"]) == \
        ("cmd1", "completed", {"exitCode": 0}, "a.txt\n")
    move = by_id["fc1:update"]["params"]["update"]
    assert (move["kind"], move["title"], move["locations"]) == ("move", "b.txt", [{"path": "b.txt"}])
    assert move["content"][0]["changes"] == [{"operation": "move", "oldPath": "a.txt", "path": "b.txt"}]
    plan = by_id["codex-plan:turn-1"]["params"]["update"]["plan"]["entries"]
    assert [(e["content"], e["status"]) for e in plan] == [("look", "completed"), ("move", "in_progress")]
    [usage] = [e["params"]["update"] for e in stored if e["params"].get("update", {}).get("sessionUpdate") == "usage_update"]
    assert (usage["size"], usage["used"]) == (64000, 321)
    assert stored[-1]["params"]["update"]["stopReason"] == "end_turn"

    # The thread and turn ids reach the record.
    addition = c.session(sid).get("addition") or {}
    assert (addition.get("codexThreadId"), addition.get("codexTurnId")) == ("thr-1", "turn-1")


def test_cancel_interrupts_a_stalled_turn(codex_serve):
    c = codex_serve(script={"default": [{"delta": "thinking", "itemId": "m"}, {"stall": 30}]})
    s = c.create("wait")
    sid = s["id"]
    wait_until(lambda: any(e["id"] == "m" for e in c.live(sid)), timeout=30)
    began = time.monotonic()
    r = c.cancel(sid)
    assert r.status_code == 200, r.text
    c.wait_idle(sid, timeout=2)
    assert time.monotonic() - began < 2
    assert ("idle", "cancelled") in c.states(sid)
    [interrupt] = c.read_of("turn/interrupt")
    assert isinstance(interrupt["id"], int)
    assert interrupt["params"] == {"threadId": "thr-1", "turnId": "turn-1"}
    # The turn the fake then ended "interrupted" leaves the session idle.
    wait_until(lambda: c.states(sid)[-1] == ("idle", "cancelled"))


def test_a_dying_child_fails_the_turn_and_the_next_input_resumes(codex_serve):
    c = codex_serve(script={"turns": {"crash": [{"exit": 3, "stderr": "boom\n"}]}})
    s = c.create("crash")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "refusal")
    [text] = [t for t in c.system_texts(sid) if t.startswith("codex prompt error")]
    assert text.startswith("codex prompt error: codex app-server exited")
    assert text.endswith("boom")

    c.input(sid, "again")
    # A failed turn records two refusals: the executor's and the queue's.
    wait_until(lambda: ("idle", "end_turn") in c.states(sid), timeout=30, message=lambda: c.states(sid))
    starts = c.starts()
    assert len(starts) == 2
    [resume] = c.read_of("thread/resume", starts[1]["pid"])
    assert resume["params"]["threadId"] == "thr-1"


def test_restart_resumes_the_thread_by_id(codex_serve):
    c = codex_serve()
    s = c.create("first")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "end_turn")
    assert c.stop() == 0
    # The child ended with serve: its input closed.
    first = c.starts()[0]["pid"]
    assert not process_argv(first)

    c.start()
    c.input(sid, "second")
    wait_until(lambda: len(c.starts()) == 2, timeout=30)
    pid = c.starts()[1]["pid"]
    wait_until(lambda: c.read_of("turn/start", pid), timeout=30)
    methods = [m.get("method") for m in c.read(pid) if isinstance(m, dict)]
    assert methods[:4] == ["initialize", "initialized", "thread/resume", "turn/start"]
    [resume] = c.read_of("thread/resume", pid)
    assert resume["params"]["threadId"] == "thr-1"
    for key in ("approvalPolicy", "approvalsReviewer", "sandbox"):
        assert key not in resume["params"]
    [turn] = c.read_of("turn/start", pid)
    assert turn["params"]["approvalPolicy"] == "never"
    assert turn["params"]["sandboxPolicy"] == {"type": "dangerFullAccess"}


def test_every_request_of_the_child_is_answered(codex_serve):
    steps = [
        {"request": "item/tool/requestUserInput", "params": {"questions": []}},
        {"request": "mcpServer/elicitation/request", "id": "e-1"},
        {"request": "execCommandApproval"},
        {"request": "applyPatchApproval"},
        {"request": "item/tool/call", "params": {"callId": "c", "tool": "x", "arguments": {}}},
        {"request": "no/such/method"},
    ]
    c = codex_serve(script={"default": steps})
    s = c.create("ask")
    assert c.wait_idle(s["id"]) == ("idle", "end_turn")
    answers = {json.dumps(a["id"]): a["message"] for a in c.answers()}
    assert answers == {
        "0": {"id": 0, "result": {"answers": {}}},
        '"e-1"': {"id": "e-1", "result": {"action": "decline"}},
        "1": {"id": 1, "result": {"decision": "denied"}},
        "2": {"id": 2, "result": {"decision": "denied"}},
        # The hub's own refusal of a tool it does not have.
        "3": {"id": 3, "result": {"contentItems": [{"type": "inputText",
                                                    "text": "tools/call: MCP error -32602: unknown tool: x"}],
                                  "success": False}},
        "4": {"id": 4, "error": {"code": -32601, "message": 'method "no/such/method" not found'}},
    }
    # Each answer kept its id's JSON type (0 is no 0.0).
    raw = [line for line in c.raw_read() if '"result"' in line or '"error"' in line]
    assert any(line.startswith('{"id":0,') for line in raw)
    shown = [e["method"] for e in c.live(s["id"]) if e["method"].startswith("_codex/")]
    assert "_codex/item/tool/requestUserInput" in shown


APPROVALS = [
    # (permission mode, method, the fake's request id, decision)
    ("ask-for-approval", "item/commandExecution/requestApproval", "a-1", "acceptForSession"),
    ("ask-for-approval", "item/fileChange/requestApproval", 7, "acceptForSession"),
    ("approve-for-me", "item/commandExecution/requestApproval", 0, "decline"),
]


def test_approvals_go_to_the_user(codex_serve):
    for mode_name, method, rid, decision in APPROVALS:
        c = codex_serve(script={"default": [
            {"request": method, "id": rid, "params": {"itemId": "cmd", "command": "rm -rf build", "cwd": "/w"},
             "timeout": 60}]})
        s = c.create("ask", permissionMode=mode_name)
        sid = s["id"]
        ask = wait_until(lambda: [e for e in c.live(sid) if e["method"] == "session/request_permission"],
                         timeout=30)[0]
        if method.startswith("item/commandExecution"):
            assert ask["params"]["subject"]["toolCall"]["title"] == "rm -rf build"
        assert [o["optionId"] for o in ask["params"]["options"]] == ["accept", "acceptForSession", "decline", "cancel"]
        wait_until(lambda: c.session(sid)["state"] == "requires_action", timeout=30)
        r = c.request("POST", f"/sessions/{sid}/approvals/{ask['params']['_meta']['requestId']}",
                      json={"decision": decision})
        assert r.status_code < 300, r.text
        assert c.wait_idle(sid) == ("idle", "end_turn")
        [answer] = c.answers()
        # The answer carries the request's id with its JSON type.
        assert answer["message"] == {"id": rid, "result": {"decision": decision}}
        assert any(line.startswith('{"id":%s,' % json.dumps(rid)) for line in c.raw_read())
        [start] = c.read_of("thread/start")
        reviewer = "auto_review" if mode_name == "approve-for-me" else "user"
        assert (start["params"]["approvalPolicy"], start["params"]["approvalsReviewer"],
                start["params"]["sandbox"]) == ("on-request", reviewer, "workspace-write")
        [turn] = c.read_of("turn/start")
        assert turn["params"]["sandboxPolicy"]["type"] == "workspaceWrite"
        assert c.stop() == 0
        c.log_path.unlink()


def test_a_pending_approval_ends_with_its_turn(codex_serve):
    ask = {"request": "item/commandExecution/requestApproval", "id": "a-1",
           "params": {"itemId": "cmd", "command": "make", "cwd": "/w"}}
    c = codex_serve(script={"turns": {
        "dies": [dict(ask, wait=False), {"sleep": 1}, {"exit": 3, "stderr": "gone\n"}],
        "cancelled": [dict(ask, timeout=30)],
    }})
    s = c.create("dies", permissionMode="ask-for-approval")
    sid = s["id"]
    for n, how in enumerate(["dies", "cancelled"], start=1):
        if how == "cancelled":
            c.input(sid, "cancelled")

        def asked():
            return [e for e in c.live(sid) if e["method"] == "session/request_permission"][n - 1:]
        request_id = wait_until(asked, timeout=30)[0]["params"]["_meta"]["requestId"]
        wait_until(lambda: c.session(sid)["state"] == "requires_action", timeout=30)
        if how == "cancelled":
            assert c.cancel(sid).status_code == 200
        wait_until(lambda: c.session(sid)["state"] == "idle", timeout=30, message=lambda: c.states(sid))
        # The stored request ended "cancel"; a late answer finds nothing.
        stored = wait_until(lambda: [e for e in c.stored(s) if e["method"] == "session/request_permission"
                                     and e["params"]["_meta"].get("requestId") == request_id
                                     and e["params"]["_meta"].get("decision")], timeout=30)
        assert stored[0]["params"]["_meta"]["decision"] == "cancel"
        r = c.request("POST", f"/sessions/{sid}/approvals/{request_id}", json={"decision": "accept"})
        assert r.status_code == 404 and r.json()["message"] == "approval request not found or already resolved"
    # The fake that lived heard "cancel".
    wait_until(lambda: c.answers(), timeout=30)
    assert c.answers()[-1]["message"] == {"id": "a-1", "result": {"decision": "cancel"}}


def test_a_command_approval_goes_to_the_user(codex_serve):
    c = codex_serve(script={"default": [
        {"request": "item/commandExecution/requestApproval", "id": "a-1",
         "params": {"itemId": "cmd", "command": "rm -rf build", "cwd": "/w"}, "timeout": 60}]})
    s = c.create("ask", permissionMode="ask-for-approval")
    sid = s["id"]
    ask = wait_until(lambda: [e for e in c.live(sid) if e["method"] == "session/request_permission"], timeout=30)[0]
    assert ask["params"]["subject"]["toolCall"]["title"] == "rm -rf build"
    assert [o["optionId"] for o in ask["params"]["options"]] == ["accept", "acceptForSession", "decline", "cancel"]
    wait_until(lambda: c.session(sid)["state"] == "requires_action", timeout=30)
    r = c.request("POST", f"/sessions/{sid}/approvals/{ask['params']['_meta']['requestId']}",
                  json={"decision": "acceptForSession"})
    assert r.status_code < 300, r.text
    assert c.wait_idle(sid) == ("idle", "end_turn")
    [answer] = c.answers()
    assert answer["message"] == {"id": "a-1", "result": {"decision": "acceptForSession"}}
    [start] = c.read_of("thread/start")
    assert (start["params"]["approvalPolicy"], start["params"]["sandbox"]) == ("on-request", "workspace-write")


def tool_call(call_id, group, tool):
    return {"request": "item/tool/call", "id": call_id,
            "params": {"callId": call_id, "tool": "call_group_tool",
                       "arguments": {"groupName": group, "toolName": tool, "params": {}}}}


def test_host_tools_are_codex_dynamic_tools(codex_serve):
    c = codex_serve(script={"default": [tool_call("c-1", "session", "session_list"),
                                        tool_call("c-2", "nope", "x")]})
    s = c.create("tools")
    assert c.wait_idle(s["id"]) == ("idle", "end_turn")
    [start] = c.read_of("thread/start")
    tools = start["params"]["dynamicTools"]
    assert [t["name"] for t in tools] == ["call_group_tool", "handoff", "list_group_tools"]
    for t in tools:
        assert t["type"] == "function" and t["description"] and t["inputSchema"]["type"] == "object"

    answers = {a["id"]: a["message"]["result"] for a in c.answers()}
    listed = answers["c-1"]
    assert listed["success"] is True
    [item] = listed["contentItems"]
    assert item["type"] == "inputText"
    assert s["id"] in item["text"]
    failed = answers["c-2"]
    assert failed["success"] is False
    [item] = failed["contentItems"]
    assert item == {"type": "inputText", "text": 'MCP group "nope" is not registered'}


def rollout_files(c):
    return sorted((c.config_dir / "runtime" / "codex" / "sessions").glob("*/*/*/rollout-*.jsonl"))


def test_handoff_from_the_kernel_resumes_from_a_rollout(codex_serve, tmp_path):
    kernel_script = tmp_path / "kernel_script.json"
    kernel_script.write_text(json.dumps({"default": [{"chunk": "an earlier answer"}]}))
    c = codex_serve(env={"TULM_KERNEL_COMMAND": str(FAKES / "fake_kernel.py"),
                         "FAKE_KERNEL_SCRIPT": str(kernel_script), "FAKE_KERNEL_LOG": str(tmp_path / "kernel.jsonl")})
    r = c.request("POST", "/sessions", json={"agent": "tulm", "instruction": "earlier question"})
    assert r.status_code == 201, r.text
    s = r.json()["session"]
    sid = s["id"]
    c.wait_idle(sid)
    r = c.request("POST", f"/sessions/{sid}/handoff", json={"agent": "codex"})
    assert r.status_code == 200, r.text
    c.input(sid, "go on")
    wait_until(lambda: c.read_of("turn/start"), timeout=30, message=lambda: (c.states(sid), c.system_texts(sid)))
    wait_until(lambda: c.session(sid)["state"] == "idle", timeout=30)

    [path] = rollout_files(c)
    assert mode(path) == 0o600
    for d in (path.parent, path.parent.parent, path.parent.parent.parent, path.parent.parent.parent.parent):
        assert mode(d) == 0o700, d
    rows = [json.loads(line) for line in path.read_text().splitlines()]
    meta = rows[0]
    assert meta["type"] == "session_meta"
    assert meta["payload"]["model_provider"] == "tulm"
    assert [t["name"] for t in meta["payload"]["dynamic_tools"]] == ["call_group_tool", "handoff", "list_group_tools"]
    items = [(r["payload"]["type"], r["payload"].get("role"), json.dumps(r["payload"].get("content")))
             for r in rows[1:]]
    assert items[0][:2] == ("message", "user") and "earlier question" in items[0][2]
    assert ("message", "assistant") in [i[:2] for i in items] and "an earlier answer" in json.dumps(items), items

    [resume] = c.read_of("thread/resume")
    assert resume["params"]["path"] == str(path)
    assert resume["params"]["threadId"] == meta["payload"]["id"]
    assert not c.read_of("thread/start")

    c.input(sid, "and more")
    wait_until(lambda: len(c.read_of("turn/start")) == 2, timeout=30)
    # The file was used once: the next input resumes the thread by its id.
    by_id = c.read_of("thread/resume")[1]["params"]
    assert by_id["threadId"] == meta["payload"]["id"] and "path" not in by_id
    assert len(rollout_files(c)) == 1


def test_an_unknown_thread_goes_on_from_the_stored_history(codex_serve):
    c = codex_serve()
    s = c.create("first")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "end_turn")
    assert c.stop() == 0
    # Codex lost its state: the stored thread id means nothing to it now.
    c.set_script({"unknownThreads": ["thr-1"]})
    c.start()
    c.input(sid, "second")
    wait_until(lambda: ("idle", "end_turn") in c.states(sid), timeout=30, message=lambda: c.states(sid))
    pid = c.starts()[1]["pid"]
    resumes = c.read_of("thread/resume", pid)
    assert [("path" in r["params"], r["params"]["threadId"]) for r in resumes] == [
        (False, "thr-1"), (True, resumes[1]["params"]["threadId"])]
    [path] = rollout_files(c)
    assert resumes[1]["params"]["path"] == str(path)
    assert "first" in path.read_text()
    assert (c.session(sid).get("addition") or {}).get("codexThreadId") == resumes[1]["params"]["threadId"]
