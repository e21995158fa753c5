"""``subtask``: records of child tasks (spawn, status, cancel, list). A
spawned record is not run here; a script runs subtasks to their end
through the script bridge."""

from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.builtin._common import text_arg


class SubTaskTool(Tool):
    name = "subtask"
    description = "Manage hierarchical subtasks (spawn, status, cancel, list) with recursion depth control."
    kind = ToolCallKind.EXECUTE
    parameters = {
        "type": "object",
        "properties": {
            "action": {"type": "string", "enum": ["spawn", "status", "cancel", "list"],
                       "description": "Subtask action to perform."},
            "prompt": {"type": "string", "description": "Task description for spawn action."},
            "task_id": {"type": "string", "description": "Target subtask ID for status or cancel action."},
        },
        "required": ["action"],
    }

    async def execute(self, tool_call_id: str, args: dict, ctx: ToolContext) -> ToolResult:
        manager = ctx.task_manager
        if manager is None:
            return ToolResult(tool_call_id, "错误: TaskManager 未在上下文中初始化", is_error=True)
        current = manager.get_task(ctx.task_id) if ctx.task_id else None
        base_depth = current.depth if current is not None else 0
        action = text_arg(args, "action")
        task_id = text_arg(args, "task_id").strip()
        if action == "spawn":
            prompt = text_arg(args, "prompt").strip()
            if not prompt:
                return ToolResult(tool_call_id, "错误: prompt 不能为空", is_error=True)
            session_id = generate_uuid7()
            parent_task_id = current.task_id if current is not None else None
            parent_session_id = ctx.session_id or None
            try:
                child = manager.create_task(session_id, prompt, depth=base_depth + 1, parent_task_id=parent_task_id,
                                            parent_session_id=parent_session_id)
            except Exception as e:
                return ToolResult(tool_call_id, f"创建子任务失败: {e}", is_error=True)
            return ToolResult(
                tool_call_id,
                f"已成功创建子任务 (TaskID: {child.task_id}, SessionID: {session_id}, depth: {child.depth})",
                metadata={"subtaskId": child.task_id, "subtaskSessionId": session_id,
                          "parentSessionId": child.parent_session_id, "parentTaskId": parent_task_id,
                          "depth": child.depth})
        if action == "status":
            if not task_id:
                return ToolResult(tool_call_id, "错误: 查询状态需要提供 task_id", is_error=True)
            task = manager.get_task(task_id)
            if task is None:
                return ToolResult(tool_call_id, f"未找到任务: {task_id}", is_error=True)
            result = task.result if task.result is not None else "无"
            error = task.error if task.error is not None else "无"
            return ToolResult(tool_call_id, f"任务状态: {task.status}\n结果: {result}\n错误: {error}",
                              metadata={"status": str(task.status), "result": task.result})
        if action == "cancel":
            if not task_id:
                return ToolResult(tool_call_id, "错误: 取消需要提供 task_id", is_error=True)
            manager.cancel_task(task_id)
            return ToolResult(tool_call_id, f"已级联取消任务 {task_id} 及其所有子任务。")
        if action == "list":
            if current is None:
                return ToolResult(tool_call_id, "无子任务列表")
            lines = [f"当前任务派生的子任务 (共 {len(current.children_task_ids)} 个):"]
            for child_id in current.children_task_ids:
                child = manager.get_task(child_id)
                if child is not None:
                    lines.append(f"- [{child.status}] {child.task_id} (sess: {child.session_id}): {child.prompt[:60]}")
            return ToolResult(tool_call_id, "\n".join(lines))
        return ToolResult(tool_call_id, f"未知动作: {action}", is_error=True)
