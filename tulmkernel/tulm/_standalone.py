"""``tulm.run`` outside a task: an in-process kernel for the configured
workspace, made once, with one session."""

from __future__ import annotations  # any interpreter a script uses may import this

import asyncio
from typing import Any, Callable

_settings: dict[str, Any] = {"workspace": ".", "model": None, "permission": None}
_kernel: Any = None
_session_id: str | None = None


def connect(workspace: str = ".", model: str | None = None, permission_callback: Callable | None = None) -> None:
    """Sets the standalone workspace, default model and permission callback
    (and starts over with a new kernel); ignored inside a task."""
    global _kernel, _session_id
    from tulm._client import attached

    if attached():
        return
    _settings.update(workspace=workspace, model=model, permission=permission_callback)
    _kernel = None
    _session_id = None


async def _run(instruction: str, model: str | None) -> str:
    global _kernel, _session_id
    if _kernel is None:
        from tulm_kernel.server.sdk import Kernel

        _kernel = Kernel(_settings["workspace"] or ".")
    if _session_id is None:
        _session_id = _kernel.create_session().session_id
    task = await _kernel.run_task(instruction, _session_id, on_permission=_settings["permission"],
                                  model=model or _settings["model"])
    return task.result or ""


def run_standalone(instruction: str, model: str | None = None) -> str:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(_run(instruction, model))
    raise RuntimeError("tulm.run() 在已有运行的 asyncio 事件循环中不可直接同步调用，请在事件循环外部调用或使用异步接口")
