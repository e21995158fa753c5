#!/usr/bin/env python3
"""A scripted MCP server over standard streams for tests (standard library only).

One JSON-RPC message per line each way. Appends one JSON line per event to
--log: {"event": "start", "pid", "argv"}, {"event": "eof", "pid"},
{"event": "sigterm", "pid"}, {"event": "call", "pid", "tool", "meta"}.

tools/list answers two pages (nextCursor "p2"):
  echo   returns {"arguments", "_meta", "pid", "argv"} as one JSON text item
         and as structured content
  fail   a result with isError
  boom   the JSON-RPC error -32602
  sleep  waits arguments.seconds (default 30), then answers "slept"
  odd    a content item of an unknown kind and a text item
  tasky  listed with execution.taskSupport "required"

--mode changes the start: "garbage" answers initialize with lines that are
not JSON-RPC and exits, "silent" never answers, "huge" answers initialize
with a 20 MiB line, "exit" exits at once.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time

TOOLS = [
    {"name": "echo", "description": "Echo the arguments", "inputSchema": {"type": "object"},
     "execution": {"taskSupport": "optional"}, "annotations": {"readOnlyHint": True}},
    {"name": "fail", "description": "Fail as a tool", "inputSchema": {"type": "object"}},
    {"name": "boom", "description": "Fail as a protocol error", "inputSchema": {"type": "object"}},
    {"name": "sleep", "description": "Sleep", "inputSchema": {"type": "object"}},
    {"name": "odd", "description": "Unknown content", "inputSchema": {"type": "object"}},
    {"name": "tasky", "description": "Needs tasks", "inputSchema": {"type": "object"},
     "execution": {"taskSupport": "required"}},
]

out_lock = threading.Lock()
log_path = None


def log(event, **fields):
    if not log_path:
        return
    record = {"event": event, "pid": os.getpid(), **fields}
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def send(message):
    line = json.dumps(message) + "\n"
    with out_lock:
        sys.stdout.write(line)
        sys.stdout.flush()


def result(rid, value):
    send({"jsonrpc": "2.0", "id": rid, "result": value})


def text_result(rid, text, is_error=False, structured=None):
    value = {"content": [{"type": "text", "text": text}]}
    if is_error:
        value["isError"] = True
    if structured is not None:
        value["structuredContent"] = structured
    result(rid, value)


def call(rid, params):
    name = params.get("name")
    args = params.get("arguments")
    meta = params.get("_meta")
    log("call", tool=name, meta=meta)
    if name == "echo":
        value = {"arguments": args, "_meta": meta, "pid": os.getpid(), "argv": sys.argv[1:]}
        text_result(rid, json.dumps(value), structured=value)
    elif name == "fail":
        text_result(rid, "it failed", is_error=True)
    elif name == "boom":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "bad arguments"}})
    elif name == "sleep":
        time.sleep(float((args or {}).get("seconds", 30)))
        text_result(rid, "slept")
    elif name == "odd":
        result(rid, {"content": [{"type": "hologram", "depth": 3}, {"type": "text", "text": "plain"}]})
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": f"unknown tool {name}"}})


def serve(mode):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method, rid = msg.get("method"), msg.get("id")
        if method is None or rid is None:
            continue  # notifications and answers
        if mode == "garbage":
            send({"not": "json-rpc"})
            with out_lock:
                sys.stdout.write("this is not JSON\n\x00\xff{{{\n")
                sys.stdout.flush()
            return
        if mode == "silent":
            continue
        if method == "initialize":
            answer = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "fake-stdio", "version": "1"}}
            if mode == "huge":
                answer["serverInfo"]["padding"] = "x" * (20 << 20)
            result(rid, answer)
        elif method == "ping":
            result(rid, {})
        elif method == "tools/list":
            cursor = (msg.get("params") or {}).get("cursor")
            if cursor == "p2":
                result(rid, {"tools": TOOLS[2:]})
            else:
                result(rid, {"tools": TOOLS[:2], "nextCursor": "p2"})
        elif method == "tools/call":
            threading.Thread(target=call, args=(rid, msg.get("params") or {}), daemon=True).start()
        else:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "method not found"}})


def main():
    global log_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--mode", default="normal")
    parser.add_argument("rest", nargs="*")
    opts = parser.parse_args()
    log_path = opts.log
    log("start", argv=sys.argv[1:])

    def on_term(signum, frame):
        log("sigterm")
        os._exit(0)

    signal.signal(signal.SIGTERM, on_term)
    if opts.mode == "exit":
        return
    serve(opts.mode)
    log("eof")


if __name__ == "__main__":
    main()
