"""Call back into the tulm task that runs this script: its tools, progress
lines and subtasks. Outside a task, ``run`` starts an in-process kernel.

    import tulm
    print(tulm.call_tool("read", {"path": "README.md"}))
"""

from __future__ import annotations  # any interpreter a script uses may import this

from tulm._client import RpcError, SubtaskError, ToolError, attached, get_client
from tulm._standalone import connect, run_standalone

__all__ = ["run", "call_tool", "log", "tools", "is_available", "connect", "ToolError", "SubtaskError", "RpcError"]


def _attached_only(operation: str) -> None:
    if not attached():
        raise RpcError(f"not running inside an tulm task: {operation}() 仅在 tulm 附着模式下可用")


def is_available() -> bool:
    """Whether this script runs inside a task (attached mode)."""
    return attached()


def call_tool(name: str, args: dict | None = None) -> str:
    """Calls a tool of the task; returns its text. A refused or failed call
    raises ``ToolError``."""
    _attached_only("call_tool")
    result = get_client().request("tool/call", {"name": name, "args": args if args is not None else {}})
    return result.get("content", "")


def log(message: str) -> None:
    """Shows a progress line as output of the bash call running this script."""
    _attached_only("log")
    get_client().notify("session/log", {"message": str(message)})


def tools() -> list:
    """The tool schemas of the task."""
    _attached_only("tools")
    return get_client().request("tool/list", {}).get("tools", [])


def run(instruction: str, model: str | None = None) -> str:
    """Runs ``instruction`` as a subtask to its end and returns its answer."""
    if not attached():
        return run_standalone(instruction, model)
    params = {"instruction": instruction}
    if model:
        params["model"] = model
    return get_client().request("session/subtask", params).get("result", "")
