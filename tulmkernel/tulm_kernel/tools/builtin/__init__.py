"""The built-in tools."""

from tulm_kernel.tools.builtin.finish import FinishTool

__all__ = ["FinishTool"]
