"""``Kernel``: the in-process programming interface of the agent kernel, used
by the one-shot command line."""

import asyncio
import os
from pathlib import Path
from typing import Any, Callable, Iterable

from tulm_kernel.config import AppConfig, load_config
from tulm_kernel.core.events import Event, TypedEventBus
from tulm_kernel.core.hooks import HookManager
from tulm_kernel.core.session import Session, SessionManager
from tulm_kernel.core.step import StepRunner
from tulm_kernel.core.task import Task, TaskManager
from tulm_kernel.llm.manager import ClientManager
from tulm_kernel.tools.base import Tool
from tulm_kernel.tools.mcp.bridge import MCPBridge, ensure_mcp_tools
from tulm_kernel.tools.registry import ToolRegistry


class Kernel:
    def __init__(self, workspace_root: str | os.PathLike | None = None, config: AppConfig | None = None,
                 home: str | os.PathLike | None = None, mcp_servers: dict | list | None = None):
        self.workspace_root = Path(workspace_root or os.getcwd()).resolve()
        self.config = config if config is not None else load_config()
        self.session_manager = SessionManager(self.workspace_root, home)
        self.task_manager = TaskManager(self.config.subtask.max_depth, self.config.subtask.max_children)
        self.event_bus = TypedEventBus()
        self.tool_registry = ToolRegistry.create_default(self.config)
        self.mcp_bridge = MCPBridge(mcp_servers)
        self.mcp_ready = False
        self.mcp_last_attempt = 0.0
        self.mcp_lock = asyncio.Lock()
        self.client_manager = ClientManager(self.config)
        self.hook_manager = HookManager()
        self.step_runner = StepRunner(self.config, self.session_manager, self.task_manager, self.event_bus,
                                      self.tool_registry, self.client_manager, self.hook_manager)

    def create_session(self, session_id: str | None = None, metadata: dict | None = None) -> Session:
        return self.session_manager.create_session(session_id, metadata)

    def load_session(self, session_id: str) -> Session:
        return self.session_manager.load_session(session_id)

    def create_task(self, prompt: str, session_id: str | None = None, parent_session_id: str | None = None,
                    parent_task_id: str | None = None) -> Task:
        session = self.load_session(session_id) if session_id is not None else self.create_session()
        return self.task_manager.create_task(session.session_id, prompt, parent_session_id=parent_session_id,
                                             parent_task_id=parent_task_id)

    async def run_task_object(self, task: Task, on_permission: Callable | None = None,
                              on_ask_user: Callable | None = None, model: str | None = None) -> Task:
        await ensure_mcp_tools(self, self.tool_registry)
        return await self.step_runner.run_task(task, ask_user_handler=on_ask_user, permission_checker=on_permission,
                                               model=model)

    async def run_task(self, prompt: str, session_id: str | None = None, on_permission: Callable | None = None,
                       on_ask_user: Callable | None = None, model: str | None = None) -> Task:
        return await self.run_task_object(self.create_task(prompt, session_id), on_permission, on_ask_user, model)

    def cancel_task(self, task_id: str) -> None:
        self.task_manager.cancel_task(task_id)

    def get_events(self, session_id: str | None = None, task_id: str | None = None) -> list[Event]:
        return self.session_manager.journal.read_events(session_id, task_id)

    def subscribe(self, listener: Callable[[Event], Any], event_types: Iterable[str] | None = None) -> None:
        self.event_bus.subscribe(listener, event_types)

    def unsubscribe(self, listener: Callable[[Event], Any]) -> None:
        self.event_bus.unsubscribe(listener)

    def register_tool(self, tool: Tool) -> None:
        self.tool_registry.register(tool)

    def register_hook(self, name: str, handler: Callable) -> None:
        self.hook_manager.register(name, handler)

    async def aclose(self) -> None:
        await self.mcp_bridge.aclose()
