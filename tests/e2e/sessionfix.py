"""Session files written by hand, as a crashed or older server leaves them,
and small readers of what the server wrote."""

import json
import os
import stat
from pathlib import Path

META_KEYS = ["id", "agent", "type", "title", "instruction", "systemPrompt", "provider", "providerId", "model",
             "workdir", "createTime", "updateTime", "bookmark", "source", "taskKind", "permissionMode"]


def meta(session_id, workdir, create=1000, update=None, **extra):
    record = {
        "id": session_id, "agent": "codex", "type": "task", "title": f"title {session_id}", "instruction": "",
        "systemPrompt": "", "provider": "", "providerId": 0, "model": "", "workdir": str(workdir),
        "createTime": create, "updateTime": update if update is not None else create, "bookmark": False,
        "source": "local", "taskKind": "manual", "permissionMode": "full-access",
    }
    record.update(extra)
    return record


def write_session(work_root: Path, dirname, session_id, events=None, raw_meta=None, **fields):
    """A session in `<work_root>/<dirname>` with the given record fields and
    log lines (dicts, or text written as it is)."""
    workdir = Path(work_root) / dirname
    data = workdir / ".tulm"
    data.mkdir(parents=True, exist_ok=True)
    text = raw_meta if raw_meta is not None else json.dumps(meta(session_id, workdir, **fields), indent=2) + "\n"
    (data / "meta.json").write_text(text)
    lines = []
    for e in events or []:
        lines.append(e if isinstance(e, str) else json.dumps(e, separators=(",", ":")) + "\n")
    (data / "session.jsonl").write_text("".join(lines))
    return workdir


def read_meta(workdir) -> dict:
    return json.loads((Path(workdir) / ".tulm" / "meta.json").read_text())


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def tree(*roots):
    """Every path below the roots with its size, for "nothing was written"."""
    out = {}
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                out[p] = os.path.getsize(p) if os.path.isfile(p) else None
    return out
