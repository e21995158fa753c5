"""``bash``: runs a shell command line in the workspace, in the foreground
with streamed progress or as a background job."""

import time
from pathlib import Path

from tulm_kernel.core.events import ToolCallUpdateEvent
from tulm_kernel.exec.output import OutputCollector
from tulm_kernel.exec.process import ProcessManager, ProcessTimeoutError
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import text_arg

MAX_OUTPUT_CHARS = 40000
KEEP_CHARS = MAX_OUTPUT_CHARS // 2
NO_OUTPUT = "(命令已执行，无输出)"


def _flag(value: object) -> bool:
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes", "on")
    return bool(value)


class BashTool(Tool):
    name = "bash"
    description = ("Execute a shell command or background process in the workspace. Stdin is non-interactive "
                   "(DEVNULL).")
    kind = ToolCallKind.EXECUTE
    parameters = {
        "type": "object",
        "properties": {
            "command": {"type": "string", "description": "Shell command line to execute."},
            "is_daemon": {"type": "boolean",
                          "description": "Set to true for long-running servers/watchers to run in background."},
            "timeout": {"type": "number",
                        "description": "Timeout in seconds for foreground commands (0 or omitted = no timeout, "
                                       "stopped manually)."},
            "cwd": {"type": "string", "description": "Working directory relative to workspace root (optional)."},
        },
        "required": ["command"],
    }

    def __init__(self, default_timeout: float = 0.0, progress_interval: float = 1.0, progress_bytes: int = 4096):
        self.default_timeout = default_timeout
        self.progress_interval = progress_interval
        self.progress_bytes = progress_bytes

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        command = text_arg(args, "command").strip()
        if not command:
            return ToolResult(tool_call_id, "错误: command 不能为空", is_error=True)
        try:
            return await self._run(tool_call_id, command, args, ctx)
        except ProcessTimeoutError as e:
            return ToolResult(tool_call_id, f"执行超时: {e}", is_error=True)
        except Exception as e:
            return ToolResult(tool_call_id, f"执行出错: {e}", is_error=True)

    async def _run(self, tool_call_id: str, command: str, args: dict, ctx: ToolContext) -> ToolResult:
        is_daemon = _flag(args.get("is_daemon", False))
        timeout = args.get("timeout")
        timeout = float(timeout) if timeout is not None else float(self.default_timeout or 0)
        cwd = text_arg(args, "cwd")
        workdir = Path(ctx.workspace_root) / cwd if cwd else Path(ctx.workspace_root)
        manager = ctx.process_manager
        if manager is None:
            manager = ProcessManager(ctx.workspace_root, ctx.session_id or None)
        env = dict(ctx.script_env or {})
        env["TULM_TOOL_CALL_ID"] = tool_call_id
        output = OutputCollector(keep=KEEP_CHARS)

        last_report = time.monotonic()
        pending = 0

        async def on_output(piece: str) -> None:
            nonlocal last_report, pending
            pending += len(piece.encode("utf-8", "surrogatepass"))
            now = time.monotonic()
            if now - last_report < self.progress_interval and pending < self.progress_bytes:
                return
            last_report, pending = now, 0
            if ctx.emit_event is None:
                return
            await ctx.emit_event(ToolCallUpdateEvent(call_id=tool_call_id, status="in_progress",
                                                     raw_output=output.text("\n"), session_id=ctx.session_id,
                                                     task_id=ctx.task_id or None))

        job, text = await manager.async_start_process(
            command, is_daemon=is_daemon, cwd=workdir, env=env, timeout=timeout or None,
            cancel_event=ctx.cancel_event, on_output=None if is_daemon else on_output, collector=output)
        if is_daemon:
            return ToolResult(tool_call_id, text, metadata={"job_id": job.job_id, "pid": job.pid, "is_daemon": True})
        if job.status == "terminated":
            return ToolResult(tool_call_id, "命令已被终止。", is_error=True,
                              metadata={"status": "terminated", "job_id": job.job_id})
        if job.detected_urls:
            text += f"\n\n[Detected local service URLs: {', '.join(job.detected_urls)}]"
        exit_code = job.exit_code or 0
        metadata = {"exit_code": exit_code, "detected_urls": list(job.detected_urls)}
        if exit_code != 0:
            return ToolResult(tool_call_id, f"命令执行退出码 {exit_code}\n输出内容:\n{text}", is_error=True,
                              metadata=metadata)
        return ToolResult(tool_call_id, text if text.strip() else NO_OUTPUT, metadata=metadata)
