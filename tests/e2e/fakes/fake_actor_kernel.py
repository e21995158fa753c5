#!/usr/bin/python3
"""A scripted agent kernel that plays the parts of an orchestration (Python
standard library only).

Started by the host as ``<this file> acp`` (select it with
``TULM_KERNEL_COMMAND``), it answers ACP on its standard streams. On
``session/prompt`` it tells the part it plays from ``_meta.tulm.systemPrompt``:
the planner's and the worker's prompts name them; any other session is the
parent. It then plays that part's next turn from the scenario, calling the
host's ``/mcp`` with the URL and headers the host gave at ``session/new``.

Environment:

``FAKE_ACTOR_SCENARIO``
    A JSON file, read at every prompt::

        {"parent": [turn, ...], "planner": [turn, ...], "worker": [turn, ...]}

    The n-th prompt of a part (counted over every session of that part and
    over restarts, from the log) plays ``turns[n]``, or the last turn once n
    is past the end; a part without turns ends its prompts at once. A turn is
    a list of steps:

    - ``{"handoff": {...}}``: the top-level ``handoff`` tool with those
      arguments;
    - ``{"commit": [action, ...]}``: reads the state, then commits the
      actions at its revision, handling every unhandled signal (``"handle":
      false`` handles none). In the actions, the texts ``"$run0"``,
      ``"$run1"``... name the record's runs in order and ``"$lastRun"`` the
      last;
    - ``{"submit": {...}}`` and ``{"yield": {...}}``: the worker's tools with
      those parameters;
    - ``{"sleep": seconds}``: waits; ``session/cancel`` of the session ends
      the prompt "cancelled" at once;
    - ``{"error": "text"}``: the prompt fails with that JSON-RPC error.

``FAKE_ACTOR_LOG``
    JSON lines that fake_kernel's ``read_log`` reads: fake_kernel's own
    records (every line read and written), and ``{"kind": "prompt", "role",
    "session", "n", "text"}`` for every prompt, ``{"kind": "call", "role",
    "session", "tool"}`` before every tool call and ``{"kind": "tool",
    "role", "session", "tool", "result"}`` after it, ``{"kind":
    "cancel", "session"}``, ``{"kind": "failure", "role", "session",
    "error"}`` for a step that could not be played (the prompt then ends
    "end_turn") and ``{"kind": "end", "role", "session", "stopReason"}``;
    each with ``pid`` and ``t`` (``time.monotonic()``).
"""

import json
import os
import threading
import time
import urllib.request

import fake_kernel


def role_of(system_prompt):
    if "You are the Planner" in system_prompt:
        return "planner"
    if "You are a Worker" in system_prompt:
        return "worker"
    return "parent"


class Cancelled(Exception):
    pass


class Mcp:
    """One MCP protocol session against the host's /mcp."""

    def __init__(self, server):
        self.url = server["url"]
        self.headers = {h["name"]: h["value"] for h in server.get("headers", [])}
        self.sid = None
        self.next_id = 1
        answer = self.rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                         "clientInfo": {"name": "fake-actor-kernel", "version": "0"}})
        if "result" not in answer:
            raise RuntimeError("mcp initialize failed: %r" % answer)
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, body):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(self.headers)
        if self.sid:
            headers["Mcp-Session-Id"] = self.sid
        request = urllib.request.Request(self.url, data=json.dumps(body).encode(), headers=headers, method="POST")
        with urllib.request.urlopen(request, timeout=60) as r:
            if self.sid is None:
                self.sid = r.headers.get("mcp-session-id")
            text = r.read().decode()
        return json.loads(text) if text.strip() else None

    def rpc(self, method, params):
        self.next_id += 1
        return self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})

    def call(self, name, arguments):
        answer = self.rpc("tools/call", {"name": name, "arguments": arguments})
        return answer.get("result", answer)

    def group(self, tool, params):
        return self.call("call_group_tool", {"groupName": "orchestrator", "toolName": tool, "params": params})


def substitute(value, runs):
    if isinstance(value, str):
        if value == "$lastRun" and runs:
            return runs[-1]
        if value.startswith("$run") and value[4:].isdigit() and int(value[4:]) < len(runs):
            return runs[int(value[4:])]
        return value
    if isinstance(value, list):
        return [substitute(v, runs) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, runs) for k, v in value.items()}
    return value


class Kernel(fake_kernel.Kernel):
    """fake_kernel's ACP side (reading, answers, cancels, its log records
    of every line); the prompts play the scenario instead of a script."""

    def __init__(self):
        super().__init__()
        self.log_path = os.environ.get("FAKE_ACTOR_LOG", "")
        self.scenario_path = os.environ.get("FAKE_ACTOR_SCENARIO", "")
        self.servers = {}  # session id -> its MCP server entry
        self.prompts = {}  # role -> prompts so far
        self.counter_lock = threading.Lock()
        for record in fake_kernel.read_log(self.log_path):
            if record.get("kind") == "prompt":
                self.prompts[record["role"]] = self.prompts.get(record["role"], 0) + 1

    def scenario(self):
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def remember(self, params):
        """The session's id; its MCP server is kept for its prompts."""
        session_id = params.get("sessionId") or ((params.get("_meta") or {}).get("tulm") or {}).get("sessionId", "")
        servers = params.get("mcpServers") or []
        if servers and session_id:
            self.servers[session_id] = servers[0]
        return session_id

    def dispatch(self, message):
        method = message.get("method")
        params = message.get("params") or {}
        if method == "session/cancel":
            self.log("cancel", session=params.get("sessionId", ""))
        elif method in ("session/load", "session/resume"):
            self.remember(params)
        elif method == "session/new" and message.get("id") is not None:
            self.result(message["id"], {"sessionId": self.remember(params)})
            return
        super().dispatch(message)

    def sleep(self, session_id, seconds):
        deadline = time.monotonic() + seconds
        with self.state:
            while session_id not in self.cancelled and time.monotonic() < deadline:
                self.state.wait(max(0.0, deadline - time.monotonic()))
            if session_id in self.cancelled:
                raise Cancelled()

    def prompt(self, msg_id, params):
        session_id = params.get("sessionId", "")
        meta = (params.get("_meta") or {}).get("tulm") or {}
        role = role_of(meta.get("systemPrompt", ""))
        blocks = params.get("prompt") or []
        text = blocks[0].get("text", "") if blocks and isinstance(blocks[0], dict) else ""
        with self.counter_lock:
            n = self.prompts.get(role, 0)
            self.prompts[role] = n + 1
        self.log("prompt", role=role, session=session_id, n=n, text=text)
        turns = self.scenario().get(role) or [[]]
        steps = turns[min(n, len(turns) - 1)]
        stop = "end_turn"
        try:
            mcp = None
            for step in steps:
                if "sleep" in step:
                    self.sleep(session_id, float(step["sleep"]))
                    continue
                if "error" in step:
                    self.log("end", role=role, session=session_id, stopReason="error")
                    self.send({"id": msg_id, "error": {"code": -32603, "message": step["error"]}})
                    return
                if mcp is None:
                    mcp = Mcp(self.servers[session_id])
                self.play(mcp, role, session_id, step)
                if session_id in self.cancelled:
                    raise Cancelled()
        except Cancelled:
            stop = "cancelled"
        except Exception as e:  # a failed call ends the turn; the log says why
            self.log("failure", role=role, session=session_id, error=repr(e))
        self.log("end", role=role, session=session_id, stopReason=stop)
        self.result(msg_id, {"stopReason": stop})

    def tool(self, mcp, role, session_id, name, arguments):
        """Calls a top-level tool, or an orchestrator group tool when its
        name says so; logs the call before it and its result after it."""
        self.log("call", role=role, session=session_id, tool=name)
        if name.startswith("orchestrator_"):
            result = mcp.group(name, arguments)
        else:
            result = mcp.call(name, arguments)
        self.log("tool", role=role, session=session_id, tool=name, result=result)
        return result

    def play(self, mcp, role, session_id, step):
        if "handoff" in step:
            self.tool(mcp, role, session_id, "handoff", step["handoff"])
        elif "commit" in step:
            state = self.tool(mcp, role, session_id, "orchestrator_get_state", {})
            record = (state.get("structuredContent") or {}).get("orchestration") or {}
            runs = [r["id"] for r in record.get("runs", [])]
            params = {"expected_revision": record.get("revision", 0),
                      "actions": substitute(step["commit"], runs), "summary": step.get("summary", "turn")}
            if step.get("handle", True):
                params["handled_signal_ids"] = [s["id"] for s in record.get("signals", []) if not s["handled"]]
            self.tool(mcp, role, session_id, "orchestrator_commit", params)
        elif "submit" in step:
            self.tool(mcp, role, session_id, "orchestrator_submit_result", step["submit"])
        elif "yield" in step:
            self.tool(mcp, role, session_id, "orchestrator_yield", step["yield"])

if __name__ == "__main__":
    Kernel().run()
