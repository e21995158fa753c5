"""Tools the model can call: the contract, the registry and the built-ins."""

from tulm_kernel.tools.base import Tool, ToolCallKind, ToolContext, ToolResult
from tulm_kernel.tools.registry import ToolRegistry

__all__ = ["Tool", "ToolCallKind", "ToolContext", "ToolResult", "ToolRegistry"]
