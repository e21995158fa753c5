"""The connection to the task's script bridge: JSON-RPC 2.0, one object per
line, over the Unix socket named by ``TULM_ENDPOINT``. Standard library only."""

from __future__ import annotations  # any interpreter a script uses may import this

import json
import os
import socket
import threading
from typing import Any

# An answer carries at most a tool's output; beyond this it is no answer.
MAX_LINE_BYTES = 64 * 1024 * 1024
# The bridge's error codes (tulm_kernel.exec.rpc_server), written out here:
# the scripts' interpreters find this package alone, never the kernel.
TOOL_CODES = (-32002, -32003, -32004, -32007)
SUBTASK_CODES = (-32006, -32008)


class RpcError(Exception):
    def __init__(self, message: str, code: int = -32000, data: Any = None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.data = data


class ToolError(RpcError):
    """A tool call refused (unknown, denied, not permitted) or failed."""

    def __init__(self, message: str, code: int = -32000, data: Any = None):
        super().__init__(message, code, data)
        data = data if isinstance(data, dict) else {}
        self.content = data["content"] if "content" in data else message
        metadata = data.get("metadata")
        self.metadata = metadata if isinstance(metadata, dict) else {}


class SubtaskError(RpcError):
    """A subtask refused (depth, children) or failed."""


def error_for(error: Any) -> RpcError:
    error = error if isinstance(error, dict) else {}
    message = error.get("message") if isinstance(error.get("message"), str) else "Unknown error"
    code = error.get("code") if isinstance(error.get("code"), int) else -32000
    data = error.get("data")
    if code in TOOL_CODES:
        return ToolError(message, code, data)
    if code in SUBTASK_CODES:
        return SubtaskError(message, code, data)
    return RpcError(message, code, data)


def attached() -> bool:
    return bool(os.environ.get("TULM_ENDPOINT", "").strip())


def _depth() -> int:
    try:
        depth = int(os.environ.get("TULM_SCRIPT_DEPTH", "").strip() or 1)
    except ValueError:
        return 1
    return depth or 1


class Client:
    def __init__(self, endpoint: str, token: str):
        self.endpoint = endpoint
        self.token = token
        self._lock = threading.Lock()
        self._sock: socket.socket | None = None
        self._reader: Any = None
        self._next_id = 1

    def _open(self) -> None:
        if not self.endpoint.startswith("unix://"):
            raise RpcError(f"不支持的端点 scheme: {self.endpoint}")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self.endpoint[len("unix://"):])
        except BaseException:
            sock.close()
            raise
        self._sock = sock
        self._reader = sock.makefile("rb")

    def close(self) -> None:
        if self._reader is not None:
            try:
                self._reader.close()
            except OSError:
                pass
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        self._sock = None
        self._reader = None

    def _frame(self, method: str, params: dict, id_: int | None) -> bytes:
        meta: dict[str, Any] = {"token": self.token, "depth": _depth()}
        frame: dict[str, Any] = {"jsonrpc": "2.0", "method": method, "params": params, "_meta": meta}
        if id_ is not None:
            frame["id"] = id_
        else:
            call_id = os.environ.get("TULM_TOOL_CALL_ID", "").strip()
            if call_id:
                meta["tool_call_id"] = call_id
        text = json.dumps(frame, ensure_ascii=False, separators=(",", ":"))
        return text.encode("utf-8", "surrogatepass") + b"\n"

    def _send(self, data: bytes, failure: str) -> None:
        try:
            if self._sock is None:
                self._open()
            assert self._sock is not None
            self._sock.sendall(data)
        except RpcError:
            self.close()
            raise
        except (OSError, AssertionError) as e:
            self.close()
            raise RpcError(f"{failure}: {e}") from None

    def _read_answer(self, id_: int) -> dict:
        while True:
            try:
                line = self._reader.readline(MAX_LINE_BYTES + 1)
            except OSError:
                line = b""
            if not line:
                self.close()
                raise RpcError("RPC 连接意外断开")
            if len(line) > MAX_LINE_BYTES and not line.endswith(b"\n"):
                self.close()
                raise RpcError("RPC 响应过大")
            text = line.decode("utf-8", "replace").strip()
            if not text:
                continue
            try:
                answer = json.loads(text)
            except (ValueError, RecursionError):
                raise RpcError(f"解析 RPC 响应 JSON 失败: {text}") from None
            if not isinstance(answer, dict) or answer.get("id") != id_:
                continue
            if "error" in answer:
                raise error_for(answer["error"])
            result = answer.get("result")
            return result if isinstance(result, dict) else {}

    def request(self, method: str, params: dict) -> dict:
        with self._lock:
            id_ = self._next_id
            self._next_id += 1
            self._send(self._frame(method, params, id_), "发送 RPC 请求失败")
            return self._read_answer(id_)

    def notify(self, method: str, params: dict) -> None:
        with self._lock:
            self._send(self._frame(method, params, None), "发送 RPC 通知失败")


_client: Client | None = None
_client_lock = threading.Lock()


def get_client() -> Client:
    """The process's one client, made on first use from the environment."""
    global _client
    with _client_lock:
        if _client is None:
            endpoint = os.environ.get("TULM_ENDPOINT", "").strip()
            if not endpoint:
                raise RpcError("not running inside an tulm task (TULM_ENDPOINT 未设置)")
            _client = Client(endpoint, os.environ.get("TULM_TOKEN", "").strip())
        return _client


def reset_client() -> None:
    global _client
    with _client_lock:
        if _client is not None:
            _client.close()
        _client = None
