"""The built-in tools."""

from tulm_kernel.tools.builtin.askuser_tool import AskUserTool
from tulm_kernel.tools.builtin.bash_tool import BashTool
from tulm_kernel.tools.builtin.fileedit_tool import FileEditTool
from tulm_kernel.tools.builtin.finish import FinishTool
from tulm_kernel.tools.builtin.glob_tool import GlobTool
from tulm_kernel.tools.builtin.memory_tool import MemoryTool
from tulm_kernel.tools.builtin.read_tool import ReadTool
from tulm_kernel.tools.builtin.skill_tool import SkillTool
from tulm_kernel.tools.builtin.subtask_tool import SubTaskTool
from tulm_kernel.tools.builtin.write_tool import WriteTool

__all__ = ["AskUserTool", "BashTool", "FileEditTool", "FinishTool", "GlobTool", "MemoryTool", "ReadTool", "SkillTool",
           "SubTaskTool", "WriteTool"]
