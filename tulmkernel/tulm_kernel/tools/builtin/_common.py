"""Small helpers the built-in tools share."""

import os
from pathlib import Path

# No line a file tool returns is longer than this (plus the note): a file of
# one 30 MB line must not become a 30 MB result.
LINE_CHARS = 2000


def cap_line(head: str, length: int | None = None) -> str:
    """A line of ``length`` characters (``len(head)`` when not given) whose
    beginning is ``head``, cut at ``LINE_CHARS`` with a note of how much
    was left out."""
    length = len(head) if length is None else length
    if length <= LINE_CHARS:
        return head
    return f"{head[:LINE_CHARS]} ... [Line truncated: omitted {length - LINE_CHARS} characters]"


def resolve_path(workspace_root: str | os.PathLike, path: str) -> Path:
    """A relative path joins the workspace root; either is then resolved
    (".." and links followed). Paths are not confined to the workspace."""
    candidate = Path(path)
    if not candidate.is_absolute():
        candidate = Path(workspace_root) / candidate
    return candidate.resolve()


def text_arg(args: dict, name: str, default: str = "") -> str:
    """A text argument; a value of another JSON type is taken as its text."""
    value = args.get(name)
    if value is None:
        return default
    return value if isinstance(value, str) else str(value)


def int_arg(args: dict, name: str, default: int | None) -> int | None:
    """An integer argument; a value that is no number keeps the default."""
    value = args.get(name)
    if value is None or isinstance(value, bool):
        return default
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        try:
            return int(float(value))
        except (TypeError, ValueError, OverflowError):
            return default
