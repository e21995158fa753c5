"""``finish``: ends the task with a status and a summary."""

from typing import Any

from tulm_kernel.core.task import TaskStatus
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult

_STATUSES = {"success": TaskStatus.COMPLETED, "failure": TaskStatus.FAILED, "cancelled": TaskStatus.CANCELLED}


class FinishTool(Tool):
    name = "finish"
    description = "Explicitly signal task completion or termination with a final summary."
    kind = ToolCallKind.EXECUTE
    parameters = {
        "type": "object",
        "properties": {
            "status": {"type": "string", "enum": ["success", "failure", "cancelled"],
                       "description": "Final completion status of the task."},
            "summary": {"type": "string",
                        "description": "Comprehensive summary of task findings, modifications and verification "
                                       "results."},
        },
        "required": ["status", "summary"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        given: Any = args.get("status")
        given = "success" if given is None else str(given).strip()
        status = given.lower() or "success"
        if status not in _STATUSES:
            # An unknown status must not pass as success: let the model correct it.
            return ToolResult(tool_call_id,
                              f"错误: 未知的 status '{given}'，允许的值: success, failure, cancelled",
                              is_error=True)
        summary = args.get("summary")
        summary = "" if summary is None else str(summary).strip()
        task = ctx.task_manager.get_task(ctx.task_id) if ctx.task_manager is not None else None
        if task is not None:
            task.result = summary
            task.status = _STATUSES[status]
        return ToolResult(tool_call_id, f"任务已标记完成 [Status: {status}]\n总结:\n{summary}",
                          metadata={"is_finish": True, "status": status, "summary": summary})
