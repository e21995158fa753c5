"""The system messages in front of every model call. Stable parts come first
and changing parts last, so an upstream prompt cache can reuse the prefix."""

import asyncio
import contextlib
import datetime
import functools
import importlib.resources
import os
import platform
from pathlib import Path
from typing import Any

from tulm_kernel.core.messages import Message

BASE_PROMPT_RESOURCE = "res/prompts/system_base.md"
FALLBACK_BASE_PROMPT = "You are tulm, a local task execution assistant with tool access."
RULE_FILES = ("AGENTS.md", "CLAUDE.md")
GIT_TIMEOUT = 2.0
NOT_A_REPOSITORY = "not a git repository"

CONFLICT_ARBITRATION = "\n".join([
    "Precedence Hierarchy:",
    "1. Direct user requests in the conversation take the highest precedence.",
    "2. Project rules (<project_rules>) override generic guidelines unless they conflict with safety/tool "
    "contracts.",
    "3. Safety rules, non-interactive stdin constraints, and tool schemas are non-negotiable.",
])

DEFAULT_SCRIPT_BRIDGE_PROMPT = """\
Python scripts run through the `bash` tool can automate complex workflows: `import tulm` to talk to the kernel.

Operations:
- `tulm.call_tool(name: str, args: dict) -> str`: call any kernel tool directly (for example read, write, fileedit, glob).
- `tulm.log(message: str) -> None`: report real-time progress to the user.
- `tulm.run(instruction: str, model: str | None = None) -> str`: run a subtask to completion (blocking) and return its final answer.
- `tulm.tools() -> list[dict]`: inspect the tool schemas.

When to use scripts: loops, batches, branches and multi-step work whose intermediate results need no model round trip. Keep single steps as ordinary tool calls. Nesting beyond the maximum depth raises `tulm.RpcError`.

Example:
```python
import tulm

files = tulm.call_tool("glob", {"pattern": "**/*.py"})
for path in files.splitlines()[1:]:  # the first line counts the matches
    tulm.log(f"reading {path}")
    tulm.call_tool("read", {"path": path})
print(tulm.run("Summarise the architecture of the Python files just read."))
```"""


@functools.lru_cache(maxsize=1)
def _package_files() -> Any:
    return importlib.resources.files("tulm_kernel")


def read_prompt_resource(resource: str) -> str:
    """The trimmed text of a packaged prompt, through the package's resource
    loader, else from the file beside the modules; "" when neither reads."""
    try:
        text = (_package_files() / resource).read_text(encoding="utf-8")
    except Exception:
        try:
            text = (Path(__file__).resolve().parent.parent / resource).read_text(encoding="utf-8")
        except Exception:
            text = ""
    return text.strip()


def _tag(name: str, content: str) -> str:
    return f"<{name}>\n{content}\n</{name}>"


async def _git_output(root: Path, *args: str) -> str | None:
    """Output of one git command within its time limit, or None on failure."""
    try:
        # Without optional locks "status" leaves the index alone: a probe
        # must never hold the lock that the user's own git command needs.
        proc = await asyncio.create_subprocess_exec(
            "git", *args, cwd=str(root), env=dict(os.environ, GIT_OPTIONAL_LOCKS="0"),
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
    except (OSError, ValueError):
        return None
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), GIT_TIMEOUT)
    except asyncio.TimeoutError:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        await proc.wait()
        return None
    except BaseException:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        await proc.wait()
        raise
    if proc.returncode != 0:
        return None
    return out.decode("utf-8", "replace")


def _may_be_repository(root: Path) -> bool:
    """False only where git could find no work tree: no ``GIT_DIR`` given and
    no ".git" in ``root`` or any folder above it. (A bare repository, found
    without one, has no work tree, so its status fails all the same.) Most
    sessions work in plain folders, where two git runs per model call would
    only learn this more slowly."""
    if os.environ.get("GIT_DIR") is not None:
        return True
    path = root
    while True:
        try:
            os.lstat(path / ".git")
            return True
        except (FileNotFoundError, NotADirectoryError):
            pass
        except OSError:
            return True  # unknown: let git decide
        if path.parent == path:
            return False
        path = path.parent


async def git_state(root: Path) -> str:
    """The git line of the runtime context. Both commands run at once as
    child processes, so the event loop (and every other session) goes on
    while they do."""
    if not _may_be_repository(root):
        return NOT_A_REPOSITORY
    branch, status = await asyncio.gather(_git_output(root, "rev-parse", "--abbrev-ref", "HEAD"),
                                          _git_output(root, "status", "--porcelain"))
    if branch is None or status is None:
        return NOT_A_REPOSITORY
    return f"branch: {branch.strip()}, dirty: {bool(status.strip())}"


class PromptAssembler:
    def __init__(self, workspace_root: str | os.PathLike):
        self.workspace_root = Path(workspace_root).resolve()

    def get_static_base_prompt(self) -> str:
        return read_prompt_resource(BASE_PROMPT_RESOURCE) or FALLBACK_BASE_PROMPT

    def start_git_probe(self) -> "asyncio.Task[str]":
        """The git state, probed from now on a task of its own, for a caller
        that has other work to do before it needs it (and that owns the
        task: it awaits or cancels it)."""
        return asyncio.ensure_future(git_state(self.workspace_root))

    async def get_runtime_context(self, background_tasks_info: str | None = None,
                                  git_probe: "asyncio.Future[str] | None" = None) -> str:
        """``git_probe``, when given, is a probe started for this context."""
        root = str(self.workspace_root)
        shell = os.environ.get("SHELL") or ("cmd.exe" if os.name == "nt" else "zsh")
        lines = [
            f"workspace_root: {root}",
            f"current_directory: {root}",
            f"operating_system: {platform.system()} {platform.release()} ({platform.machine()})",
            f"shell: {shell}",
            f"date_utc: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d')}",
            f"git_state: {await (git_probe if git_probe is not None else git_state(self.workspace_root))}",
        ]
        if background_tasks_info:
            lines.append(f"background_tasks: {background_tasks_info}")
        return "\n".join(lines)

    def load_project_rules(self) -> str | None:
        for name in RULE_FILES:
            path = self.workspace_root / name
            try:
                if not path.is_file():
                    continue
                text = path.read_text(encoding="utf-8").strip()
            except (OSError, UnicodeDecodeError):
                continue
            if text:
                return text
        return None

    async def build_system_messages(self, memory_text: str | None = None, skills_text: str | None = None,
                                    explicit_skills_text: str | None = None, extra_rules: str | None = None,
                                    background_tasks_info: str | None = None,
                                    script_api_text: str | None = None,
                                    git_probe: "asyncio.Future[str] | None" = None) -> list[Message]:
        parts = [_tag("system_instructions", self.get_static_base_prompt()),
                 _tag("conflict_arbitration", CONFLICT_ARBITRATION)]
        if skills_text and skills_text.strip():
            catalog = skills_text.strip()
            parts.append(catalog if "<available_skills>" in catalog else _tag("available_skills", catalog))
        if script_api_text and script_api_text.strip():
            parts.append(_tag("script_bridge", script_api_text.strip()))
        rules = [r for r in (self.load_project_rules(), (extra_rules or "").strip()) if r]
        if rules:
            parts.append(_tag("project_rules", "\n\n".join(rules)))
        if memory_text and memory_text.strip():
            parts.append(_tag("workspace_memory", memory_text.strip()))
        if explicit_skills_text and explicit_skills_text.strip():
            parts.append(_tag("explicit_skill", explicit_skills_text.strip()))
        parts.append(_tag("runtime_context", await self.get_runtime_context(background_tasks_info, git_probe)))
        return [Message.system(p) for p in parts]

    async def assemble(self, memory_text: str | None = None, skills_text: str | None = None,
                       explicit_skills_text: str | None = None, extra_rules: str | None = None,
                       background_tasks_info: str | None = None, script_api_text: str | None = None) -> str:
        messages = await self.build_system_messages(memory_text, skills_text, explicit_skills_text, extra_rules,
                                                    background_tasks_info, script_api_text)
        return "\n\n".join(m.get_text_content() for m in messages)
