#!/usr/bin/env python3
"""A scripted upstream LLM service for tests (Python standard library only).

Listens on 127.0.0.1 on a free port and prints one JSON line on standard
output: {"type": "ready", "port": <port>, "address": "127.0.0.1:<port>"}.

Every request is appended to --log as one JSON line:
{"kind": "request", "method", "path", "query", "headers": {name: [values]},
 "body": text, "json": parsed body or null}. Streams add lines of kind
"stream_end" (all chunks written) or "client_gone" (the client left), each
with "path", "model" and "time" (Unix seconds).

Routes are matched by the end of the path, so a base URL with a prefix
works: ROUTES maps a suffix to a handler method. Behaviour is chosen by the
request's model id (BEHAVIOURS); an unknown id behaves like "echo":

  echo             the reply repeats the last user text ("echo: <text>")
  slow             streams one chunk per second (--slow-chunks of them)
  fail401          401 with an OpenAI-style error body
  fail500          500 with an OpenAI-style error body
  midstream-error  streams one chunk, then an error frame, then closes
  tool             calls the first tool the request declares, with the last
                   user text as its arguments (chat, Anthropic: a function
                   call, its input the text decoded as a JSON object or else
                   {"input": text}; Responses: a function call, or a custom
                   tool call for a custom tool); streams split the arguments
  cut              (chat streams) sends CUT_AFTER chunks in chunked framing,
                   then drops the connection without the last chunk, as a
                   connection that breaks mid-stream; logs "stream_cut"
  delay            (chat) answers like echo after DELAY_SECONDS
  hold             (chat) answers like echo once POST /_release has been
                   called (or after HOLD_LIMIT seconds)

To extend it (another route, scripted tool calls), add an entry to ROUTES or
BEHAVIOURS and a method on Handler; the helpers send_json, start_stream,
write_frame and wait_or_gone do the wire work.
"""

import argparse
import itertools
import json
import select
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import serving


ROUTES = {
    "/v1/chat/completions": "chat",
    "/v1/responses": "responses",
    "/v1/messages": "messages",
}

BEHAVIOURS = ("echo", "slow", "fail401", "fail500", "midstream-error", "tool", "cut", "delay", "hold")
CUT_AFTER = 5
DELAY_SECONDS = 0.2
HOLD_LIMIT = 30.0
ROUTES["/_release"] = "release"


class ClientGone(Exception):
    pass


def last_user_text(messages):
    """The text of the last user message (chat messages or Responses items)."""
    if isinstance(messages, str):
        return messages
    for m in reversed(messages or []):
        if not isinstance(m, dict) or m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-upstream"

    def log_message(self, format, *args):
        pass

    # -- logging -------------------------------------------------------------
    def log_line(self, record):
        record.setdefault("time", time.time())
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    # -- request dispatch ----------------------------------------------------
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        text = raw.decode("utf-8", errors="replace")
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = None
        path, _, query = self.path.partition("?")
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name, []).append(value)
        self.log_line({"kind": "request", "method": self.command, "path": path, "query": query,
                       "headers": headers, "body": text, "json": body})
        self.body = body if isinstance(body, dict) else {}
        self.model = str(self.body.get("model", ""))
        for suffix, name in ROUTES.items():
            if path.endswith(suffix):
                try:
                    getattr(self, "route_" + name)()
                except ClientGone:
                    self.log_line({"kind": "client_gone", "path": path, "model": self.model})
                    self.close_connection = True
                return
        self.send_json(404, {"error": {"message": f"no route for {path}", "type": "not_found"}})

    # -- wire helpers --------------------------------------------------------
    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        """Event-stream headers; the body runs until the connection closes."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def write_frame(self, text):
        try:
            self.wfile.write(text.encode())
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            raise ClientGone()

    def write_event(self, value):
        """One named event: its type is the event name, the value its data."""
        self.write_frame(f"event: {value['type']}\ndata: {json.dumps(value)}\n\n")

    def start_responses_stream(self):
        """Starts a Responses stream; returns the writer of its numbered events."""
        self.start_stream()
        numbers = itertools.count()

        def event(value):
            value["sequence_number"] = next(numbers)
            self.write_event(value)

        return event

    def wait_or_gone(self, seconds):
        """Waits, but notices at once when the client closes its side."""
        sock = self.connection
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([sock], [], [], left)
            if readable:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        raise ClientGone()
                except (ConnectionResetError, OSError):
                    raise ClientGone()
                time.sleep(min(left, 0.05))

    def stream_ended(self):
        self.log_line({"kind": "stream_end", "path": self.path, "model": self.model})

    def fail_if_asked(self):
        if self.model == "fail401":
            self.send_json(401, {"error": {"message": "invalid api key", "type": "invalid_request_error",
                                           "code": "invalid_api_key"}})
            return True
        if self.model == "fail500":
            self.send_json(500, {"error": {"message": "upstream exploded", "type": "server_error"}})
            return True
        return False

    def pieces(self, text):
        if self.model == "slow":
            return [f"tick {i} " for i in range(self.server.slow_chunks)]
        half = max(1, len(text) // 2)
        return [text[:half], text[half:]] if len(text) > 1 else [text]

    def pause(self):
        if self.model == "slow":
            self.wait_or_gone(1.0)

    # -- scripted tool calls -------------------------------------------------
    def first_tool(self):
        """(name, type) of the first declared tool, in any of the three formats."""
        for tool in self.body.get("tools") or []:
            if not isinstance(tool, dict):
                continue
            function = tool.get("function")
            if isinstance(function, dict) and function.get("name"):
                return function["name"], "function"
            if tool.get("name"):
                return tool["name"], tool.get("type") or "function"
        return None, None

    def tool_script(self, messages):
        """The tool call to make: (name, type, arguments text), or None after a
        400 reply when the request declares no tool."""
        name, kind = self.first_tool()
        if name is None:
            self.send_json(400, {"error": {"message": "no tool to call", "type": "invalid_request_error"}})
            return None
        return name, kind, last_user_text(messages)

    @staticmethod
    def split(text, size=4):
        return [text[i:i + size] for i in range(0, len(text), size)] or [""]

    # -- chat completions ----------------------------------------------------
    def route_release(self):
        self.server.released.set()
        self.send_json(200, {"released": True})

    def route_chat(self):
        if self.fail_if_asked():
            return
        if self.model == "delay":
            self.wait_or_gone(DELAY_SECONDS)
        if self.model == "hold":
            self.server.released.wait(HOLD_LIMIT)
        if self.model == "tool":
            self.chat_tool_call()
            return
        if self.model == "cut" and self.body.get("stream"):
            self.chat_cut_stream()
            return
        text = "echo: " + last_user_text(self.body.get("messages"))
        created = int(time.time())
        if not self.body.get("stream"):
            self.send_json(200, {
                "id": "chatcmpl-fake", "object": "chat.completion", "created": created, "model": self.model,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                             "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
                "extra_fields": {"provider": "fake"},
            })
            return
        self.start_stream()
        for i, piece in enumerate(self.pieces(text)):
            if i > 0:
                self.pause()
            chunk = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": created,
                     "model": self.model,
                     "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
            if i == 0:
                chunk["choices"][0]["delta"]["role"] = "assistant"
            self.write_frame("data: " + json.dumps(chunk) + "\n\n")
            if self.model == "midstream-error":
                self.write_frame("data: " + json.dumps({"error": {"message": "upstream broke mid-stream",
                                                                  "type": "server_error"}}) + "\n\n")
                self.stream_ended()
                return
        done = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": created, "model": self.model,
                "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
        self.write_frame("data: " + json.dumps(done) + "\n\n")
        self.write_frame("data: [DONE]\n\n")
        self.stream_ended()

    def chat_tool_call(self):
        script = self.tool_script(self.body.get("messages"))
        if script is None:
            return
        name, _, arguments = script
        created = int(time.time())
        usage = {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}
        if not self.body.get("stream"):
            call = {"id": "call_fake", "type": "function", "function": {"name": name, "arguments": arguments}}
            self.send_json(200, {
                "id": "chatcmpl-fake", "object": "chat.completion", "created": created, "model": self.model,
                "choices": [{"index": 0, "message": {"role": "assistant", "content": None, "tool_calls": [call]},
                             "finish_reason": "tool_calls"}],
                "usage": usage,
            })
            return
        self.start_stream()

        def chunk(delta, finish_reason=None):
            value = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": created,
                     "model": self.model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
            self.write_frame("data: " + json.dumps(value) + "\n\n")

        chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": "call_fake", "type": "function",
                                                    "function": {"name": name, "arguments": ""}}]})
        for piece in self.split(arguments):
            chunk({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]})
        chunk({}, "tool_calls")
        if (self.body.get("stream_options") or {}).get("include_usage"):
            self.write_frame("data: " + json.dumps({"id": "chatcmpl-fake", "object": "chat.completion.chunk",
                                                    "created": created, "model": self.model, "choices": [],
                                                    "usage": usage}) + "\n\n")
        self.write_frame("data: [DONE]\n\n")
        self.stream_ended()

    def chat_cut_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(CUT_AFTER):
            chunk = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": int(time.time()),
                     "model": self.model,
                     "choices": [{"index": 0, "delta": {"content": f"piece {i} "}, "finish_reason": None}]}
            frame = "data: " + json.dumps(chunk) + "\n\n"
            self.write_frame(f"{len(frame):x}\r\n{frame}\r\n")
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)
        self.log_line({"kind": "stream_cut", "path": self.path, "model": self.model})

    # -- Responses -----------------------------------------------------------
    def response_object(self, text, status="completed"):
        return {"id": "resp_fake", "object": "response", "created_at": int(time.time()), "model": self.model,
                "status": status,
                "output": [{"type": "message", "id": "msg_fake", "role": "assistant", "status": "completed",
                            "content": [{"type": "output_text", "text": text, "annotations": []}]}],
                "usage": {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}}

    def route_responses(self):
        if self.fail_if_asked():
            return
        if self.model == "tool":
            self.responses_tool_call()
            return
        text = "echo: " + last_user_text(self.body.get("input"))
        if not self.body.get("stream"):
            self.send_json(200, self.response_object(text))
            return
        event = self.start_responses_stream()
        event({"type": "response.created", "response": self.response_object("", "in_progress")})
        for i, piece in enumerate(self.pieces(text)):
            if i > 0:
                self.pause()
            event({"type": "response.output_text.delta", "item_id": "msg_fake", "output_index": 0,
                   "content_index": 0, "delta": piece})
            if self.model == "midstream-error":
                event({"type": "error", "code": "server_error", "message": "upstream broke mid-stream"})
                self.stream_ended()
                return
        event({"type": "response.completed", "response": self.response_object(text)})
        self.stream_ended()

    def responses_tool_call(self):
        script = self.tool_script(self.body.get("input"))
        if script is None:
            return
        name, kind, arguments = script
        custom = kind == "custom"
        if custom:
            done = {"type": "custom_tool_call", "id": "ctc_fake", "call_id": "call_fake", "name": name,
                    "input": arguments, "status": "completed"}
        else:
            done = {"type": "function_call", "id": "fc_fake", "call_id": "call_fake", "name": name,
                    "arguments": arguments, "status": "completed"}
        response = self.response_object("")
        response["output"] = [done]
        if not self.body.get("stream"):
            self.send_json(200, response)
            return
        event = self.start_responses_stream()
        member = "input" if custom else "arguments"
        prefix = "response.custom_tool_call_input" if custom else "response.function_call_arguments"
        added = dict(done, status="in_progress", **{member: ""})
        event({"type": "response.created", "response": self.response_object("", "in_progress")})
        event({"type": "response.output_item.added", "output_index": 0, "item": added})
        for piece in self.split(arguments):
            event({"type": prefix + ".delta", "item_id": done["id"], "output_index": 0, "delta": piece})
        event({"type": prefix + ".done", "item_id": done["id"], "output_index": 0, member: arguments})
        event({"type": "response.output_item.done", "output_index": 0, "item": done})
        event({"type": "response.completed", "response": response})
        self.stream_ended()

    # -- Anthropic messages --------------------------------------------------
    def send_anthropic_error(self, status, kind, message):
        self.send_json(status, {"type": "error", "error": {"type": kind, "message": message}})

    def route_messages(self):
        if self.model == "fail401":
            self.send_anthropic_error(401, "authentication_error", "invalid x-api-key")
            return
        if self.model == "fail500":
            self.send_anthropic_error(500, "api_error", "upstream exploded")
            return
        if self.model == "tool":
            script = self.tool_script(self.body.get("messages"))
            if script is None:
                return
            name, _, arguments = script
            try:
                tool_input = json.loads(arguments)
            except ValueError:
                tool_input = None
            if not isinstance(tool_input, dict):
                tool_input = {"input": arguments}
            block = {"type": "tool_use", "id": "toolu_fake", "name": name, "input": tool_input}
            stop_reason = "tool_use"
        else:
            block = {"type": "text", "text": "echo: " + last_user_text(self.body.get("messages"))}
            stop_reason = "end_turn"
        message = {"id": "msg_fake", "type": "message", "role": "assistant", "model": self.model,
                   "content": [block], "stop_reason": stop_reason, "stop_sequence": None,
                   "usage": {"input_tokens": 1, "output_tokens": 2}}
        if not self.body.get("stream"):
            self.send_json(200, message)
            return
        self.start_stream()
        event = self.write_event
        event({"type": "message_start", "message": dict(message, content=[], stop_reason=None,
                                                        usage={"input_tokens": 1, "output_tokens": 1})})
        if block["type"] == "tool_use":
            event({"type": "content_block_start", "index": 0, "content_block": dict(block, input={})})
            deltas = [{"type": "input_json_delta", "partial_json": p} for p in self.split(json.dumps(tool_input))]
        else:
            event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
            deltas = [{"type": "text_delta", "text": p} for p in self.pieces(block["text"])]
        event({"type": "ping"})
        for i, delta in enumerate(deltas):
            if i > 0:
                self.pause()
            event({"type": "content_block_delta", "index": 0, "delta": delta})
            if self.model == "midstream-error":
                event({"type": "error", "error": {"type": "overloaded_error", "message": "upstream broke mid-stream"}})
                self.stream_ended()
                return
        event({"type": "content_block_stop", "index": 0})
        event({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
               "usage": {"output_tokens": 2}})
        event({"type": "message_stop"})
        self.stream_ended()


# -- scripted chat completions ---------------------------------------------------
#
# With --script FILE, or after the first POST /_script, every chat-completions
# request takes the next reply of a queue (a short text when it is empty).
# The file holds a JSON list of replies; POST /_script {"replies": [...]}
# appends to the queue. A reply is:
#
#   "text"                   one text piece; a list of strings gives several
#   {"text": "..." | [...],  text pieces
#    "reasoning": "..." | [...],
#    "tool_calls": [{"id", "name", "arguments": "..." | [...]}, ...],
#                            one call per entry, by its position as index; the
#                            arguments in the given pieces (or 4-byte pieces)
#    "usage": true | {...},  a usage chunk with empty choices before the end
#    "chunks": [...],        chunk values (each sent as "data: <json>"; a text
#                            as a raw line) instead of the pieces above
#    "status": 429, "body": {...} | "text"
#                            a plain reply instead of a stream
#    "end": "done"           "data: [DONE]" and a clean end (the default)
#           "error"          "data: {"error": {...}}" ("error" gives the
#                            message) and a clean end without [DONE]
#           "cut"            the socket closes inside the chunked body
#           "stall"          nothing more until "stall" seconds (default 30)
#                            pass or the client leaves
#           "eof"            a clean end without [DONE]
#   }
#
# Streams use chunked encoding, so a cut is visible to the client. A request
# that does not ask for a stream gets one completion of the reply's text.
#
# POST /_script {"replies": [...], "match": "text"} queues the replies for
# the chat requests whose system messages contain that text (the parts of
# an orchestration, told apart by their system prompts) instead. Such a
# request waits for its next reply until HOLD_LIMIT seconds pass, so that a
# test can queue it once it knows what the reply must say.
# Responses requests take the same queue: text, tool calls as function call
# items, "status" and "end": "stall" (scripted_response).

ROUTES["/_script"] = "script"
DEFAULT_SCRIPTED_REPLY = "ok"


class ScriptedHandler(Handler):
    def route_script(self):
        replies = self.body.get("replies")
        if not isinstance(replies, list):
            self.send_json(400, {"error": {"message": 'expected {"replies": [...]}', "type": "bad_script"}})
            return
        match = self.body.get("match")
        with self.server.script_lock:
            if isinstance(match, str) and match:
                queue = self.server.matched.setdefault(match, [])
                queue.extend(replies)
                queued = len(queue)
                self.server.matched_queued.notify_all()
            else:
                self.server.script = (self.server.script or []) + replies
                queued = len(self.server.script)
        self.send_json(200, {"queued": queued})

    def matched_reply(self):
        """The next reply queued for a text of the request's system
        messages, waited for; None when no queue matches."""
        messages = self.body.get("messages") if isinstance(self.body, dict) else None
        texts = []
        for m in messages or []:
            if not isinstance(m, dict) or m.get("role") != "system":
                continue
            content = m.get("content")
            parts = content if isinstance(content, list) else [{"text": content}]
            texts += [part["text"] for part in parts if isinstance(part, dict) and isinstance(part.get("text"), str)]
        system = " ".join(texts)
        deadline = time.monotonic() + HOLD_LIMIT
        with self.server.script_lock:
            keys = [k for k in self.server.matched if k in system]
            if not keys:
                return None
            queue = self.server.matched[keys[0]]
            while not queue and time.monotonic() < deadline:
                self.server.matched_queued.wait(deadline - time.monotonic())
            return queue.pop(0) if queue else DEFAULT_SCRIPTED_REPLY

    def route_chat(self):
        reply = self.matched_reply()
        if reply is not None:
            self.scripted_reply(reply)
            return
        with self.server.script_lock:
            scripted = self.server.script is not None
            reply = self.server.script.pop(0) if scripted and self.server.script else DEFAULT_SCRIPTED_REPLY
        if not scripted:
            super().route_chat()
            return
        self.scripted_reply(reply)

    def scripted_reply(self, reply):
        if isinstance(reply, str):
            reply = {"text": [reply]}
        elif isinstance(reply, list):
            reply = {"text": reply}
        if "status" in reply:
            body = reply.get("body", {"error": {"message": f"scripted status {reply['status']}",
                                                "type": "scripted"}})
            if isinstance(body, str):
                data = body.encode()
                self.send_response(int(reply["status"]))
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_json(int(reply["status"]), body)
            return
        if not self.body.get("stream"):
            self.scripted_completion(reply)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        for chunk in self.scripted_chunks(reply):
            # A text is a raw line (such as "data:[DONE]"), anything else a data frame.
            self.write_chunked(chunk + "\n\n" if isinstance(chunk, str) else "data: " + json.dumps(chunk) + "\n\n")
        end = reply.get("end", "done")
        if end == "cut":
            self.stream_ended()
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if end == "stall":
            self.wait_or_gone(float(reply.get("stall", 30)))
        elif end == "error":
            self.write_chunked("data: " + json.dumps({"error": {"message": reply.get("error", "scripted failure"),
                                                              "type": "server_error"}}) + "\n\n")
        elif end == "done":
            self.write_chunked("data: [DONE]\n\n")
        self.write_frame("0\r\n\r\n")
        self.stream_ended()

    def scripted_completion(self, reply):
        text = reply.get("text", "")
        self.send_json(200, {
            "id": "chatcmpl-scripted", "object": "chat.completion", "created": int(time.time()), "model": self.model,
            "choices": [{"index": 0, "message": {"role": "assistant",
                                                 "content": text if isinstance(text, str) else "".join(text)},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
        })

    def route_responses(self):
        with self.server.script_lock:
            scripted = self.server.script is not None
            reply = self.server.script.pop(0) if scripted and self.server.script else DEFAULT_SCRIPTED_REPLY
        if not scripted:
            super().route_responses()
            return
        self.scripted_response(reply)

    def scripted_response(self, reply):
        """A scripted reply as a Responses stream: the text as one message,
        each tool call as a function call item; "end": "stall" holds the
        stream open before its completion."""
        if isinstance(reply, str):
            reply = {"text": [reply]}
        elif isinstance(reply, list):
            reply = {"text": reply}
        if "status" in reply:
            self.send_json(int(reply["status"]), reply.get("body", {"error": {"message": "scripted", "type": "scripted"}}))
            return
        text = reply.get("text") or []
        pieces = [text] if isinstance(text, str) else list(text)
        whole = "".join(pieces)
        message = {"type": "message", "id": "msg_scripted", "role": "assistant", "status": "completed",
                   "content": [{"type": "output_text", "text": whole, "annotations": []}]}
        calls = [{"type": "function_call", "id": f"fc_{i}", "call_id": call.get("id", f"call_{i}"),
                  "name": call.get("name", ""), "arguments": call.get("arguments", ""), "status": "completed"}
                 for i, call in enumerate(reply.get("tool_calls") or [])]
        output = ([message] if pieces else []) + calls
        response = self.response_object(whole)
        response["id"] = "resp_scripted"
        response["output"] = output
        if not self.body.get("stream"):
            self.send_json(200, response)
            return
        event = self.start_responses_stream()
        event({"type": "response.created", "response": dict(response, status="in_progress", output=[])})
        index = 0
        if pieces:
            event({"type": "response.output_item.added", "output_index": index,
                   "item": dict(message, status="in_progress", content=[])})
            for piece in pieces:
                event({"type": "response.output_text.delta", "item_id": message["id"], "output_index": index,
                       "content_index": 0, "delta": piece})
            event({"type": "response.output_text.done", "item_id": message["id"], "output_index": index,
                   "content_index": 0, "text": whole})
            event({"type": "response.output_item.done", "output_index": index, "item": message})
            index += 1
        for call in calls:
            event({"type": "response.output_item.added", "output_index": index,
                   "item": dict(call, status="in_progress", arguments="")})
            event({"type": "response.function_call_arguments.done", "item_id": call["id"], "output_index": index,
                   "arguments": call["arguments"]})
            event({"type": "response.output_item.done", "output_index": index, "item": call})
            index += 1
        if reply.get("end") == "stall":
            self.wait_or_gone(float(reply.get("stall", 30)))
            self.stream_ended()
            return
        event({"type": "response.completed", "response": response})
        self.stream_ended()

    def write_chunked(self, text):
        data = text.encode()
        self.write_frame(f"{len(data):x}\r\n" + text + "\r\n")

    def scripted_chunks(self, reply):
        if "chunks" in reply:
            return list(reply["chunks"])
        created = int(time.time())

        def chunk(delta, finish_reason=None):
            return {"id": "chatcmpl-scripted", "object": "chat.completion.chunk", "created": created,
                    "model": self.model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

        def pieces(value):
            if value is None:
                return []
            return [value] if isinstance(value, str) else list(value)

        out = [chunk({"reasoning_content": p}) for p in pieces(reply.get("reasoning"))]
        out += [chunk({"content": p}) for p in pieces(reply.get("text"))]
        for index, call in enumerate(reply.get("tool_calls") or []):
            arguments = call.get("arguments", "")
            parts = self.split(arguments) if isinstance(arguments, str) else list(arguments)
            out.append(chunk({"tool_calls": [{"index": index, "id": call.get("id", f"call_{index}"),
                                              "type": "function",
                                              "function": {"name": call.get("name", ""), "arguments": ""}}]}))
            out += [chunk({"tool_calls": [{"index": index, "function": {"arguments": p}}]}) for p in parts]
        if reply.get("end", "done") in ("done", "eof"):
            out.append(chunk({}, "tool_calls" if reply.get("tool_calls") else "stop"))
        usage = reply.get("usage")
        if usage:
            if not isinstance(usage, dict):
                usage = {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12,
                         "prompt_tokens_details": {"cached_tokens": 2}}
            out.append({"id": "chatcmpl-scripted", "object": "chat.completion.chunk", "created": created,
                        "model": self.model, "choices": [], "usage": usage})
        return out


class Server(ThreadingHTTPServer):
    # Hundreds of callers connect at once in the load tests.
    request_queue_size = 1024


def setup_script(server, path):
    """Scripted mode from --script (a JSON list of replies), off without it."""
    server.script_lock = threading.Lock()
    server.matched = {}
    server.matched_queued = threading.Condition(server.script_lock)
    server.script = None
    if path:
        with open(path, encoding="utf-8") as f:
            server.script = list(json.load(f))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--slow-chunks", type=int, default=5)
    parser.add_argument("--script", help="a JSON list of scripted chat-completions replies")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), ScriptedHandler)
    server.released = threading.Event()
    setup_script(server, args.script)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.slow_chunks = args.slow_chunks
    serving.serve(server)


if __name__ == "__main__":
    main()
