#!/usr/bin/python3
"""A scripted agent kernel for tests (Python standard library only).

Started by the host as ``<this file> acp`` (select it with
``TULM_KERNEL_COMMAND``), it speaks the kernel's side of ACP on its standard
streams: JSON-RPC 2.0, one message per line.

Environment:

``FAKE_KERNEL_LOG``
    A file to which every record is appended as one JSON line, each with
    ``pid`` and ``t`` (``time.monotonic()``, the clock of the host's steady
    clock on Linux):

    - ``{"kind": "start", "argv", "cwd", "pgid", "env", "fds"}`` once at
      start (``fds``: the open descriptors, the listing's own included);
    - ``{"kind": "in", "line"}`` for every line read, ``{"kind": "out",
      "line"}`` for every line written (``line`` without its line feed,
      decoded as UTF-8 with backslash escapes; ``bytes``, its length, is
      added for lines over 64 KiB, whose text is then cut);
    - ``{"kind": "spawn", "child"}`` for a started grandchild;
    - ``{"kind": "exit", "code"}`` before the kernel ends itself.

``FAKE_KERNEL_SCRIPT``
    A JSON file, read at ``initialize`` and again at every prompt::

        {"protocol": 1,              # 1 (default), 2, another number, or
                                     # "never": initialize is never answered
         "prompts": {"<prompt text>": [step, ...]},
         "default": [step, ...]}     # for prompts not listed

A prompt's text is the text of its first block. Each prompt runs on its own
thread, so answers and ``session/cancel`` keep being read meanwhile. Its
steps, in order:

- ``{"update": {...}, "sessionId": "other"}``: a ``session/update`` with that
  update verbatim (``sessionId`` defaults to the prompt's session);
- ``{"chunk": "text"}``: an ``agent_message_chunk`` with that text;
- ``{"toolCall": {"toolCallId", "title", "progress": [text, ...],
  "result": text}}``: a ``tool_call``, one ``tool_call_update`` per progress
  snapshot, then the completed update carrying the result;
- ``{"permission": params}`` (params default to a tool-call permission) and
  ``{"permissions": [params, params]}``: ``session/request_permission``
  requests, sent together, waited for;
- ``{"elicitation": params}``: an ``elicitation/create`` request, waited for;
- a request step may name its request's ``"id"`` (one request only);
- ``{"request": {"method", "params"}}``: any other request, waited for;
- ``{"compaction": {...}}``: a ``_tulm/history/compacted`` notice with those
  params (``sessionId`` defaults to the prompt's session); with
  ``"paramsBytes": N`` instead, params whose text is exactly N bytes (a
  ``message`` padded to fit);
- ``{"stream": {"count": N, "rate": R, "messageId": "m"}}``: N
  ``agent_message_chunk`` updates of message m, R per second (0 or absent:
  as fast as they can be written), each with its send time at
  ``_meta.sentNs`` (``time.monotonic_ns()``, the host's steady clock);
- ``{"large": {"bytes": N, "messageId": "m"}}``: one ``agent_message`` whose
  text is N bytes of plain ASCII, with its send time at ``_meta.sentNs`` (a
  text of 19 digits, stamped into the encoded line right before it is
  written, so that the time taken to encode it is not counted);
- ``{"text": "..."}``: that text as one line, verbatim (non-JSON output,
  padded requests...);
- ``{"raw": "<base64>"}``: those bytes and a line feed;
- ``{"line": N}``: a JSON-looking line of exactly N bytes;
- ``{"sleep": seconds}``;
- ``{"waitCancel": seconds}``: waits for ``session/cancel`` of the session;
  once it came the prompt ends "cancelled";
- ``{"ignoreCancel": true}``: a cancel changes nothing for this prompt;
- ``{"spawn": ["sleep", "60"]}``: starts a grandchild that keeps the
  kernel's standard streams;
- ``{"exit": code}`` or ``{"kill": true}``: ends the kernel (SIGKILL itself);
- ``{"stopAnswering": true}``: from now on nothing is answered at all;
- ``{"answer": {...}}``: the prompt's answer (default
  ``{"stopReason": "end_turn"}``); ``{"noAnswer": true}``: none.

The answer: under protocol 1 the result of ``session/prompt``; under
protocol 2 ``session/prompt`` is acknowledged with ``{}`` at once and the
answer's ``stopReason`` and ``summary`` come last as an idle
``state_update``.

Helpers for tests: :func:`read_log`, :func:`lines`.
"""

import base64
import itertools
import json
import os
import signal
import subprocess
import sys
import threading
import time

LOG_TEXT_LIMIT = 64 * 1024


def read_log(path):
    """The records of a log file, in order. A last line still being written
    (no line feed yet) is not a record yet."""
    try:
        with open(path, "rb") as f:
            return [json.loads(line) for line in f if line.endswith(b"\n") and line.strip()]
    except FileNotFoundError:
        return []


def lines(records, kind="in", pid=None):
    """The ``line`` texts of the records of one kind (and one process)."""
    return [r["line"] for r in records if r["kind"] == kind and (pid is None or r["pid"] == pid)]


class Kernel:
    def __init__(self):
        self.log_path = os.environ.get("FAKE_KERNEL_LOG", "")
        self.script_path = os.environ.get("FAKE_KERNEL_SCRIPT", "")
        self.out = sys.stdout.buffer
        self.write_lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.state = threading.Condition()
        self.answers = {}  # id -> message, answers of the host
        self.cancelled = set()  # session ids with a session/cancel read
        self.ids = itertools.count(1000)
        self.protocol = 1
        self.silent = False
        self.threads = []

    # ---- log and wire ----

    def log(self, kind, **fields):
        if not self.log_path:
            return
        record = {"pid": os.getpid(), "t": time.monotonic(), "kind": kind}
        record.update(fields)
        text = json.dumps(record, ensure_ascii=False) + "\n"
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(text)

    def log_line(self, kind, data):
        fields = {"line": data[:LOG_TEXT_LIMIT].decode("utf-8", "backslashreplace")}
        if len(data) > LOG_TEXT_LIMIT:
            fields["bytes"] = len(data)
        self.log(kind, **fields)

    def write_bytes(self, data):
        with self.write_lock:
            if self.silent:
                return
            if self.log_path:
                self.log_line("out", data)
            try:
                self.out.write(data + b"\n")
                self.out.flush()
            except (BrokenPipeError, OSError):
                pass

    def send(self, message):
        message = dict(message)
        message["jsonrpc"] = "2.0"
        self.write_bytes(json.dumps(message, separators=(",", ":")).encode("utf-8"))

    def result(self, msg_id, result):
        self.send({"id": msg_id, "result": result})

    def notify(self, method, params):
        self.send({"method": method, "params": params})

    def request(self, method, params, msg_id=None):
        """Sends a request; returns its id."""
        if msg_id is None:
            msg_id = next(self.ids)
        self.send({"id": msg_id, "method": method, "params": params})
        return msg_id

    def await_answers(self, ids, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.state:
            while not all(i in self.answers for i in ids):
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.state.wait(left)

    def script(self):
        if not self.script_path:
            return {}
        try:
            with open(self.script_path, encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError):
            return {}
        return script if isinstance(script, dict) else {}

    # ---- the kernel ----

    def run(self):
        self.log(
            "start",
            argv=sys.argv,
            cwd=os.getcwd(),
            pgid=os.getpgid(0),
            env=dict(os.environ),
            fds=sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
        )
        stdin = sys.stdin.buffer
        while True:
            data = stdin.readline()
            if not data:
                break
            data = data.rstrip(b"\n")
            self.log_line("in", data)
            try:
                message = json.loads(data)
            except ValueError:
                continue
            if isinstance(message, dict):
                self.dispatch(message)
        for t in self.threads:
            t.join(timeout=5)

    def dispatch(self, message):
        method = message.get("method")
        msg_id = message.get("id")
        if method is None:
            with self.state:
                self.answers[msg_id] = message
                self.state.notify_all()
            return
        if self.silent:
            return
        params = message.get("params") or {}
        if method == "session/cancel":
            with self.state:
                self.cancelled.add(params.get("sessionId", ""))
                self.state.notify_all()
            return
        if msg_id is None:
            return
        if method == "initialize":
            protocol = self.script().get("protocol", 1)
            if protocol == "never":
                return
            self.protocol = protocol
            self.result(
                msg_id,
                {
                    "protocolVersion": protocol,
                    "agentCapabilities": {"loadSession": True},
                    "agentInfo": {"name": "fake-kernel", "version": "0"},
                },
            )
        elif method == "session/new":
            self.result(msg_id, {"sessionId": params.get("sessionId", "")})
        elif method in ("session/load", "session/resume", "session/close"):
            self.result(msg_id, {})
        elif method == "session/prompt":
            # Forget an earlier turn's cancel here, on the reader, so that a
            # cancel read right after this prompt counts.
            with self.state:
                self.cancelled.discard(params.get("sessionId", ""))
            t = threading.Thread(target=self.prompt, args=(msg_id, params), daemon=True)
            self.threads.append(t)
            t.start()
        else:
            self.send(
                {"id": msg_id, "error": {"code": -32601, "message": "method not found: " + method}}
            )

    def prompt(self, msg_id, params):
        session_id = params.get("sessionId", "")
        blocks = params.get("prompt") or []
        text = blocks[0].get("text", "") if blocks and isinstance(blocks[0], dict) else ""
        script = self.script()
        steps = script.get("prompts", {}).get(text, script.get("default", []))
        if self.protocol == 2:
            self.result(msg_id, {})
        answer = {"stopReason": "end_turn"}
        send_answer = True
        for step in steps:
            if "answer" in step:
                answer = step["answer"]
            elif step.get("noAnswer"):
                send_answer = False
            elif step.get("waitCancel") is not None:
                deadline = time.monotonic() + float(step["waitCancel"])
                with self.state:
                    while session_id not in self.cancelled and time.monotonic() < deadline:
                        self.state.wait(max(0.0, deadline - time.monotonic()))
                    if session_id in self.cancelled:
                        answer = {"stopReason": "cancelled"}
                        break
            else:
                self.play(step, session_id)
        if not send_answer or self.silent:
            return
        if self.protocol == 2:
            update = {"sessionUpdate": "state_update", "state": "idle"}
            if "stopReason" in answer:
                update["stopReason"] = answer["stopReason"]
            summary = (answer.get("_meta") or {}).get("summary", answer.get("summary"))
            if summary is not None:
                update["summary"] = summary
            self.notify("session/update", {"sessionId": session_id, "update": update})
        else:
            self.result(msg_id, answer)

    def play(self, step, session_id):
        if "update" in step:
            self.notify(
                "session/update",
                {"sessionId": step.get("sessionId", session_id), "update": step["update"]},
            )
        elif "chunk" in step:
            self.notify(
                "session/update",
                {
                    "sessionId": session_id,
                    "update": {
                        "sessionUpdate": "agent_message_chunk",
                        "content": {"type": "text", "text": step["chunk"]},
                    },
                },
            )
        elif "toolCall" in step:
            self.tool_call(step["toolCall"], session_id)
        elif "permission" in step or "permissions" in step:
            many = step.get("permissions") or [step.get("permission")]
            ids = [
                self.request(
                    "session/request_permission",
                    p or default_permission(session_id),
                    step.get("id") if len(many) == 1 else None,
                )
                for p in many
            ]
            self.await_answers(ids)
        elif "elicitation" in step:
            params = step["elicitation"] or {"sessionId": session_id, "message": "Your name?"}
            self.await_answers([self.request("elicitation/create", params, step.get("id"))])
        elif "request" in step:
            req = step["request"]
            self.await_answers([self.request(req["method"], req.get("params", {}), step.get("id"))])
        elif "compaction" in step:
            self.compaction(step["compaction"], session_id)
        elif "stream" in step:
            self.stream(step["stream"], session_id)
        elif "large" in step:
            self.large(step["large"], session_id)
        elif "text" in step:
            self.write_bytes(step["text"].encode("utf-8"))
        elif "raw" in step:
            self.write_bytes(base64.b64decode(step["raw"]))
        elif "line" in step:
            n = int(step["line"])
            self.write_bytes(b'{"pad":"' + b"x" * max(0, n - 10) + b'"}')
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "spawn" in step:
            child = subprocess.Popen(step["spawn"])
            self.log("spawn", child=child.pid)
        elif "exit" in step:
            self.log("exit", code=int(step["exit"]))
            os._exit(int(step["exit"]))
        elif step.get("kill"):
            self.log("exit", code=-9)
            os.kill(os.getpid(), signal.SIGKILL)
        elif step.get("stopAnswering"):
            with self.write_lock:
                self.silent = True
        # ignoreCancel and unknown steps change nothing.

    def tool_call(self, spec, session_id):
        call_id = spec.get("toolCallId", "call-1")

        def update(body):
            body["toolCallId"] = call_id
            self.notify("session/update", {"sessionId": session_id, "update": body})

        update({"sessionUpdate": "tool_call", "title": spec.get("title", "tool"), "status": "pending"})
        for snapshot in spec.get("progress", []):
            update(
                {
                    "sessionUpdate": "tool_call_update",
                    "status": "in_progress",
                    "content": [{"type": "content", "content": {"type": "text", "text": snapshot}}],
                }
            )
        update(
            {
                "sessionUpdate": "tool_call_update",
                "status": "completed",
                "rawOutput": spec.get("result", ""),
            }
        )

    def compaction(self, spec, session_id):
        size = spec.get("paramsBytes")
        if size is None:
            params = dict(spec)
            params.setdefault("sessionId", session_id)
        else:
            params = {"sessionId": session_id, "seq": 1, "message": ""}
            base = len(json.dumps(params, separators=(",", ":")).encode("utf-8"))
            params["message"] = "x" * max(0, int(size) - base)
        self.notify("_tulm/history/compacted", params)

    def stream(self, spec, session_id):
        count = int(spec.get("count", 0))
        rate = float(spec.get("rate", 0) or 0)
        message_id = spec.get("messageId", "stream")
        start = time.monotonic()
        for i in range(count):
            if rate > 0:
                due = start + i / rate
                ahead = due - time.monotonic()
                if ahead > 0.0005:
                    time.sleep(ahead)
                while time.monotonic() < due:
                    pass
            update = {
                "sessionUpdate": "agent_message_chunk",
                "messageId": message_id,
                "content": {"type": "text", "text": "x"},
                "_meta": {"sentNs": time.monotonic_ns()},
            }
            self.notify("session/update", {"sessionId": session_id, "update": update})


    def large(self, spec, session_id):
        size = int(spec.get("bytes", 0))
        body = ("The quick brown fox jumps over the lazy dog. " * (size // 45 + 1))[:size]
        placeholder = "0" * 19
        update = {
            "sessionUpdate": "agent_message",
            "messageId": spec.get("messageId", "large"),
            "content": [{"type": "text", "text": body}],
            "_meta": {"sentNs": placeholder},
        }
        message = {"jsonrpc": "2.0", "method": "session/update",
                   "params": {"sessionId": session_id, "update": update}}
        line = bytearray(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n")
        at = line.index(b'"sentNs":"' + placeholder.encode()) + len('"sentNs":"')
        with self.write_lock:
            if self.silent:
                return
            line[at:at + 19] = str(time.monotonic_ns()).rjust(19, "0").encode()
            try:
                self.out.write(line)
                self.out.flush()
            except (BrokenPipeError, OSError):
                pass


def default_permission(session_id):
    return {
        "sessionId": session_id,
        "toolCall": {"toolCallId": "call-1", "title": "rm -rf build"},
        "options": [
            {"optionId": "allow_once", "name": "Allow", "kind": "allow_once"},
            {"optionId": "allow_always", "name": "Always", "kind": "allow_always"},
            {"optionId": "reject_once", "name": "Reject", "kind": "reject_once"},
        ],
    }


if __name__ == "__main__":
    Kernel().run()
