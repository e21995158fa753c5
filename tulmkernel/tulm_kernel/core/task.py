"""Task records and the process-wide task table with its depth and children
limits."""

import asyncio
import time
from dataclasses import dataclass, field
from enum import Enum
from typing import Awaitable, TypeVar

from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.messages import Message
from tulm_kernel.errors import KernelError

T = TypeVar("T")


class TaskStatus(str, Enum):
    PENDING = "pending"
    RUNNING = "running"
    COMPLETED = "completed"
    FAILED = "failed"
    CANCELLED = "cancelled"

    def __str__(self) -> str:
        return self.value


_ACTIVE = (TaskStatus.PENDING, TaskStatus.RUNNING)


@dataclass(eq=False)
class Task:
    session_id: str
    prompt: str
    task_id: str = field(default_factory=generate_uuid7)
    status: TaskStatus = TaskStatus.PENDING
    depth: int = 0
    parent_task_id: str | None = None
    parent_session_id: str | None = None
    children_task_ids: list[str] = field(default_factory=list)
    messages: list[Message] = field(default_factory=list)
    result: str | None = None
    error: str | None = None
    created_at: float = field(default_factory=time.time)
    updated_at: float = field(default_factory=time.time)
    cancel_event: asyncio.Event = field(default_factory=asyncio.Event, repr=False)
    # Compaction windows: the counter starts at 1; the ids are made at the
    # first compaction.
    compaction_window: int = field(default=1, repr=False)
    window_id: str | None = field(default=None, repr=False)
    previous_window_id: str | None = field(default=None, repr=False)

    @property
    def is_active(self) -> bool:
        return self.status in _ACTIVE

    def cancel(self) -> None:
        # A finished task keeps the status it ended with.
        if self.is_active:
            self.status = TaskStatus.CANCELLED
        self.cancel_event.set()
        self.updated_at = time.time()


class TaskError(KernelError):
    """A refused task creation (depth, children, unknown parent)."""


class TaskCancelled(KernelError):
    """The task's cancel flag was set before the awaited work was done."""


async def until_cancelled(work: Awaitable[T], cancel_event: asyncio.Event) -> T:
    """The result of ``work``, run as a task of its own raced against the
    cancel flag: work that waits on a silent peer (a stalled stream, a
    client that does not answer) ends only through the race. When the flag
    wins, the work is cancelled and awaited, and ``TaskCancelled`` raised;
    a result that arrived meanwhile still counts. When the caller itself is
    cancelled, the work is cancelled and awaited as well, and the caller's
    cancellation goes on."""
    worker = asyncio.ensure_future(work)
    waiter = asyncio.ensure_future(cancel_event.wait())
    try:
        await asyncio.wait({worker, waiter}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        waiter.cancel()
        if not worker.done():
            worker.cancel()
        await asyncio.wait({worker, waiter})
    if worker.cancelled():
        raise TaskCancelled()
    return worker.result()


class TaskManager:
    """Every task of the process by id, never pruned."""

    def __init__(self, max_depth: int = 2, max_children: int = 5):
        self.max_depth = max_depth
        self.max_children = max_children
        self.tasks: dict[str, Task] = {}

    def create_task(self, session_id: str, prompt: str, depth: int = 0, parent_task_id: str | None = None,
                    parent_session_id: str | None = None, task_id: str | None = None) -> Task:
        if depth > self.max_depth:
            raise TaskError(f"任务递归深度超过限制: 当前深度 {depth} > 最大深度 {self.max_depth}")
        parent = None
        if parent_task_id is not None:
            parent = self.tasks.get(parent_task_id)
            if parent is None:
                raise TaskError(f"父任务不存在: {parent_task_id}")
            if len(parent.children_task_ids) >= self.max_children:
                raise TaskError(f"父任务派生的子任务数量已达上限: {self.max_children}")
            if parent_session_id is None:
                parent_session_id = parent.session_id
        task = Task(session_id=session_id, prompt=prompt, task_id=task_id or generate_uuid7(), depth=depth,
                    parent_task_id=parent_task_id, parent_session_id=parent_session_id)
        self.tasks[task.task_id] = task
        if parent is not None:
            parent.children_task_ids.append(task.task_id)
        return task

    def get_task(self, task_id: str) -> Task | None:
        return self.tasks.get(task_id)

    def cancel_task(self, task_id: str) -> None:
        """Cancels the task and, recursively, every child it ever created."""
        pending = [task_id]
        seen: set[str] = set()
        while pending:
            current = pending.pop()
            if current in seen:
                continue
            seen.add(current)
            task = self.tasks.get(current)
            if task is None:
                continue
            task.cancel()
            pending.extend(task.children_task_ids)
