"""JSON-RPC 2.0 as the kernel speaks it on each of its links (ACP with the
host, the script bridge with its scripts, MCP with its servers): the
standard error codes, the frames and the error answer as an exception.

The client package ``tulm`` keeps a small copy of its own: it runs in
whatever interpreter a script uses, where the kernel cannot be imported."""

from typing import Any

from tulm_kernel.errors import KernelError

VERSION = "2.0"

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
# The first of the codes left to the server; given to an error answer that
# names no code of its own.
SERVER_ERROR = -32000


class RequestError(KernelError):
    """A request answered with a JSON-RPC error: raised by a handler to be
    answered with it, or by a client for the error answer it received."""

    def __init__(self, code: int, message: str, data: Any = None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data

    @classmethod
    def invalid_params(cls, message: str) -> "RequestError":
        return cls(INVALID_PARAMS, message)

    def to_wire(self) -> dict[str, Any]:
        """The answer's ``error`` member."""
        return _error_member(self.code, self.message, self.data)


def _error_member(code: int, message: str, data: Any) -> dict[str, Any]:
    member: dict[str, Any] = {"code": code, "message": message}
    if data is not None:
        member["data"] = data
    return member


def request(id_: int, method: str, params: dict | None = None) -> dict[str, Any]:
    message: dict[str, Any] = {"jsonrpc": VERSION, "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return message


def notification(method: str, params: dict | None = None) -> dict[str, Any]:
    message: dict[str, Any] = {"jsonrpc": VERSION, "method": method}
    if params is not None:
        message["params"] = params
    return message


def result(id_: Any, value: Any) -> dict[str, Any]:
    return {"jsonrpc": VERSION, "id": id_, "result": value}


def error(id_: Any, code: int, message: str, data: Any = None) -> dict[str, Any]:
    return {"jsonrpc": VERSION, "id": id_, "error": _error_member(code, message, data)}
