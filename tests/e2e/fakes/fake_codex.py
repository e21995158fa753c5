#!/usr/bin/python3
"""A scripted Codex command-line agent for tests (Python standard library only).

Commands:

``--version``
    prints ``codex-cli 0.169.0`` (``codex-cli $FAKE_CODEX_VERSION`` when
    that is set, else the script's ``"versionOutput"`` in place of all).
``debug models --bundled``
    prints {"models": [...]}: MODELS, or the script's ``"models"``.
``app-server``
    speaks the app-server protocol on its standard streams: one JSON object
    per line, no "jsonrpc" member; the host's ids count from 1, the fake's
    own request ids from 0.

Any other arguments before the command (the ``--config`` overrides) are
skipped; the whole argv is logged.

Environment:

``FAKE_CODEX_LOG``
    A file to which every record is appended as one JSON line, each with
    ``pid`` and ``t`` (``time.monotonic()``): ``{"kind": "start", "argv",
    "cwd", "pgid", "env"}`` at start (every command); ``{"kind": "in",
    "line"}`` for each line read and ``{"kind": "out", "line"}`` for each
    line written; ``{"kind": "exit", "code"}`` before it ends itself.
``FAKE_CODEX_SCRIPT``
    A JSON file, read at every ``turn/start``::

        {"turns": {"<prompt text>": [step, ...]},
         "default": [step, ...],         # prompts not listed
         "initialize": "never",          # never answer initialize
         "unknownThreads": ["<id>"],     # thread/resume by these ids fails
         "versionOutput": "...", "models": [...]}

The app-server answers ``initialize`` ({"userAgent": "fake"}),
``thread/start`` ({"thread": {"id": "thr-N"}}, then a ``thread/started``
notification), ``thread/resume`` (the thread id it was given; -32600
without one, or for an id of ``unknownThreads`` without a ``path``),
``turn/start`` ({"turn": {"id": "turn-N"}}, then the turn's steps on a
thread of their own) and ``turn/interrupt`` as a request ({} and the
running turn ends "interrupted"); the notification form of
``turn/interrupt`` is ignored, as Codex does. Other host requests get
-32601. A turn's steps, in order:

- ``{"notify": method, "params": {...}}``: a notification; ``threadId``
  and ``turnId`` are added to object params that lack them;
- ``{"delta": text, "itemId": id}``: ``item/agentMessage/delta``;
- ``{"deltas": N, "itemId": id}``: N deltas of one character in one write
  (logged as one ``out-batch`` record before and ``out-batch-end`` after);
- ``{"item": {...}, "phase": "started" | "completed" | "both"}``:
  ``item/started`` and/or ``item/completed`` of that item;
- ``{"request": method, "params": {...}, "id": id}``: a request of the
  fake (id default: the next number from 0), its answer awaited (until
  ``timeout`` seconds, default 10, or an interrupt of the turn) and
  logged as ``{"kind": "answer", "id", "message"}``; with ``"wait":
  false`` the turn goes on at once and the answer is logged when it
  comes;
- ``{"stall": seconds}``: waits for ``turn/interrupt`` (then the turn
  ends "interrupted") or the time;
- ``{"sleep": seconds}``; ``{"text": line}``: that line verbatim;
- ``{"exit": code, "stderr": text}``: writes text to stderr, ends;
- ``{"completeFirst": true}`` (first step only): ``turn/completed`` is
  written before the answer to ``turn/start``;
- ``{"status": "failed", "error": {...}}``: the turn's final status.

Every turn ends with ``turn/completed`` {"threadId", "turn": {"id",
"status", "error"}} unless it was ended otherwise.

Helpers for tests: :func:`read_log`, :func:`lines`.
"""

import itertools
import json
import os
import sys
import threading
import time

MODELS = [
    {"slug": "gpt-lite", "display_name": "lite", "description": "lite", "tool_mode": "code_mode_only",
     "use_responses_lite": True, "context_window": 1000, "max_context_window": 1000,
     "input_modalities": ["text", "image"], "supported_reasoning_levels": [{"effort": "low"}]},
    {"slug": "gpt-plain", "display_name": "plain", "description": "plain", "tool_mode": None,
     "use_responses_lite": False, "context_window": 2000, "max_context_window": 2000,
     "input_modalities": ["text", "image"], "shell_type": "shell_command"},
    {"slug": "m2", "display_name": "m2 own", "description": "m2 own", "tool_mode": None,
     "context_window": 3000, "max_context_window": 3000, "input_modalities": ["text"],
     "default_reasoning_level": "high"},
]

LOG_PATH = os.environ.get("FAKE_CODEX_LOG")
SCRIPT_PATH = os.environ.get("FAKE_CODEX_SCRIPT")
_log_lock = threading.Lock()


def log(record):
    if not LOG_PATH:
        return
    record = dict(record, pid=os.getpid(), t=time.monotonic())
    text = json.dumps(record) + "\n"
    with _log_lock:
        with open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write(text)


def read_log(path):
    """The records of a log file (only whole lines)."""
    try:
        text = open(path, encoding="utf-8").read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


def lines(records, kind="in", pid=None):
    return [r["line"] for r in records if r["kind"] == kind and (pid is None or r["pid"] == pid)]


def load_script():
    if not SCRIPT_PATH:
        return {}
    try:
        with open(SCRIPT_PATH, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class AppServer:
    def __init__(self):
        self.out_lock = threading.Lock()
        self.lock = threading.Lock()
        self.thread_ids = itertools.count(1)
        self.turn_ids = itertools.count(1)
        self.request_ids = itertools.count(0)
        self.answers = {}
        self.answered = threading.Condition(self.lock)
        self.interrupted = {}  # turn id -> Event
        self.unawaited = set()  # ids of requests whose answers nobody waits for

    def write(self, message):
        self.write_line(json.dumps(message, separators=(",", ":")))

    def write_line(self, line):
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        log({"kind": "out", "line": line})

    def run(self):
        for raw in sys.stdin:
            line = raw.rstrip("\n")
            log({"kind": "in", "line": line})
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            if "method" in message:
                self.handle(message)
            elif "id" in message:
                key = json.dumps(message["id"])
                with self.lock:
                    self.answers[key] = message
                    self.answered.notify_all()
                    unawaited = key in self.unawaited
                if unawaited:
                    log({"kind": "answer", "id": message["id"], "message": message})
        log({"kind": "exit", "code": 0})

    def handle(self, message):
        method = message["method"]
        params = message.get("params") or {}
        mid = message.get("id")
        if mid is None:
            return  # notifications: "initialized", the ignored "turn/interrupt"
        if method == "initialize":
            if load_script().get("initialize") == "never":
                return
            self.write({"id": mid, "result": {"userAgent": "fake"}})
        elif method == "thread/start":
            thread_id = f"thr-{next(self.thread_ids)}"
            self.write({"id": mid, "result": {"thread": {"id": thread_id}}})
            self.write({"method": "thread/started", "params": {"thread": {"id": thread_id}}})
        elif method == "thread/resume":
            # As Codex 0.169.0: a thread id is needed even beside a path
            # (whose own id wins); an id without a rollout is refused.
            thread_id = params.get("threadId")
            if not thread_id:
                self.write({"id": mid, "error": {"code": -32600, "message": "missing field `threadId`"}})
            elif "path" not in params and thread_id in load_script().get("unknownThreads", []):
                self.write({"id": mid, "error": {"code": -32600,
                                                 "message": f"no rollout found for thread id {thread_id}"}})
            else:
                self.write({"id": mid, "result": {"thread": {"id": thread_id}}})
        elif method == "turn/start":
            self.start_turn(mid, params)
        elif method == "turn/interrupt":
            self.write({"id": mid, "result": {}})
            with self.lock:
                flag = self.interrupted.get(params.get("turnId"))
            if flag:
                flag.set()
                with self.lock:
                    self.answered.notify_all()
        else:
            self.write({"id": mid, "error": {"code": -32601, "message": f"unknown method {method}"}})

    def start_turn(self, mid, params):
        thread_id = params.get("threadId", "")
        turn_id = f"turn-{next(self.turn_ids)}"
        text = "".join(i.get("text", "") for i in params.get("input", []) if isinstance(i, dict))
        script = load_script()
        steps = list(script.get("turns", {}).get(text, script.get("default", [])))
        flag = threading.Event()
        with self.lock:
            self.interrupted[turn_id] = flag
        if steps and steps[0].get("completeFirst"):
            self.complete(thread_id, turn_id, "completed", None)
            self.write({"id": mid, "result": {"turn": {"id": turn_id, "status": "inProgress"}}})
            return
        self.write({"id": mid, "result": {"turn": {"id": turn_id, "status": "inProgress"}}})
        threading.Thread(target=self.run_turn, args=(thread_id, turn_id, steps, flag), daemon=True).start()

    def complete(self, thread_id, turn_id, status, error):
        self.write({"method": "turn/completed",
                    "params": {"threadId": thread_id, "turn": {"id": turn_id, "status": status, "error": error}}})

    def notify(self, method, params, thread_id, turn_id):
        if isinstance(params, dict):
            params = dict(params)
            params.setdefault("threadId", thread_id)
            params.setdefault("turnId", turn_id)
        self.write({"method": method, "params": params})

    def run_turn(self, thread_id, turn_id, steps, flag):
        status, error = "completed", None
        for step in steps:
            if flag.is_set():
                status = "interrupted"
                break
            if "notify" in step:
                self.notify(step["notify"], step.get("params", {}), thread_id, turn_id)
            elif "delta" in step:
                self.notify("item/agentMessage/delta", {"itemId": step.get("itemId", "m1"), "delta": step["delta"]},
                            thread_id, turn_id)
            elif "deltas" in step:
                # One write for all of them, logged as one record: the
                # fake's own pace must not be what a benchmark measures.
                line = json.dumps({"method": "item/agentMessage/delta",
                                   "params": {"itemId": step.get("itemId", "m1"), "delta": "x",
                                              "threadId": thread_id, "turnId": turn_id}}, separators=(",", ":"))
                count = int(step["deltas"])
                log({"kind": "out-batch", "count": count, "line": line})
                with self.out_lock:
                    sys.stdout.write((line + "\n") * count)
                    sys.stdout.flush()
                log({"kind": "out-batch-end", "count": count})
            elif "item" in step:
                phase = step.get("phase", "both")
                if phase in ("started", "both"):
                    self.notify("item/started", {"item": step["item"]}, thread_id, turn_id)
                if phase in ("completed", "both"):
                    self.notify("item/completed", {"item": step["item"]}, thread_id, turn_id)
            elif "request" in step:
                rid = step["id"] if "id" in step else next(self.request_ids)
                params = step.get("params", {})
                if isinstance(params, dict):
                    params = dict(params)
                    params.setdefault("threadId", thread_id)
                    params.setdefault("turnId", turn_id)
                key = json.dumps(rid)
                if not step.get("wait", True):
                    with self.lock:
                        self.unawaited.add(key)
                    self.write({"id": rid, "method": step["request"], "params": params})
                    continue
                self.write({"id": rid, "method": step["request"], "params": params})
                with self.lock:
                    self.answered.wait_for(lambda: key in self.answers or flag.is_set(), timeout=step.get("timeout", 10))
                    answer = self.answers.get(key)
                    if answer is None and flag.is_set():
                        self.unawaited.add(key)  # its late answer is still logged
                if answer is None and flag.is_set():
                    status = "interrupted"
                    break
                log({"kind": "answer", "id": rid, "message": answer})
            elif "stall" in step:
                if flag.wait(float(step["stall"])):
                    status = "interrupted"
                    break
            elif "sleep" in step:
                time.sleep(float(step["sleep"]))
            elif "text" in step:
                self.write_line(step["text"])
            elif "exit" in step:
                sys.stderr.write(step.get("stderr", ""))
                sys.stderr.flush()
                log({"kind": "exit", "code": step["exit"]})
                os._exit(int(step["exit"]))
            elif "status" in step:
                status, error = step["status"], step.get("error")
        if flag.is_set():
            status, error = "interrupted", None
        self.complete(thread_id, turn_id, status, error)


def main():
    args = sys.argv[1:]
    log({"kind": "start", "argv": sys.argv, "cwd": os.getcwd(), "pgid": os.getpgid(0), "env": dict(os.environ)})
    script = load_script()
    if "--version" in args:
        if os.environ.get("FAKE_CODEX_VERSION"):
            print(f"codex-cli {os.environ['FAKE_CODEX_VERSION']}")
        else:
            print(script.get("versionOutput", "codex-cli 0.169.0"))
        return
    if args[-3:] == ["debug", "models", "--bundled"]:
        print(json.dumps({"models": script.get("models", MODELS)}))
        return
    if args and args[-1] == "app-server":
        AppServer().run()
        return
    sys.stderr.write(f"fake codex: unknown command {args}\n")
    sys.exit(2)


if __name__ == "__main__":
    main()
