"""Runs a subtask to its end inside its parent's flow, with the parent's
handlers and defaults (the script bridge's "session/subtask")."""

from typing import Any, Callable

from tulm_kernel.core.task import Task, TaskManager, TaskStatus
from tulm_kernel.errors import KernelError


class SubtaskError(KernelError):
    """The subtask failed or was cancelled."""


class SubtaskExecutor:
    def __init__(self, step_runner: Any, task_manager: TaskManager, ask_user_handler: Callable | None = None,
                 permission_checker: Callable | None = None, extra_rules: str | None = None,
                 model: str | None = None):
        self.step_runner = step_runner
        self.task_manager = task_manager
        self.ask_user_handler = ask_user_handler
        self.permission_checker = permission_checker
        self.extra_rules = extra_rules
        self.model = model

    async def run(self, instruction: str, parent_task: Task, model: str | None = None,
                  extra_rules: str | None = None) -> str:
        """The subtask's result text. A refusal of the task manager
        (``TaskError``) passes through unchanged."""
        task = self.task_manager.create_task(parent_task.session_id, instruction, depth=parent_task.depth + 1,
                                             parent_task_id=parent_task.task_id,
                                             parent_session_id=parent_task.session_id)
        try:
            await self.step_runner.run_task(task, self.ask_user_handler, self.permission_checker,
                                            model or self.model, extra_rules or self.extra_rules)
        except Exception:
            if task.status != TaskStatus.FAILED:
                raise
        if task.status == TaskStatus.FAILED:
            raise SubtaskError(f"子任务执行失败: {task.error}" if task.error else "子任务执行失败")
        if task.status == TaskStatus.CANCELLED:
            raise SubtaskError("子任务已被取消")
        return task.result or ""
