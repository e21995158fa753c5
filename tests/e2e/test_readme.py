"""The README's first session, run as written: the shell blocks of its
section "A first session in five minutes", taken from the README text,
against a started serve, the kernel of the source tree and a scripted
upstream (fakes/fake_upstream.py). A block made only of `export` lines holds
the reader's own values (the address and token that scripts/run prints, the
endpoint); the test supplies those and runs every other block, in order, in
one bash."""

import json
import os
import re
import signal
import subprocess
from pathlib import Path

from test_kernel_session import SOURCE_KERNEL, upstream  # noqa: F401

REPO = Path(__file__).resolve().parents[2]
SECTION = "## A first session in five minutes"
SETTINGS = {"TULM_URL", "TULM_TOKEN", "UPSTREAM_URL", "UPSTREAM_KEY", "MODEL"}


def section_blocks():
    """The section's ```sh blocks, each without the indent of its fence."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    blocks = []
    for indent, body in re.findall(r"^( *)```sh\n(.*?)^\1```$", section, re.S | re.M):
        lines = [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
        blocks.append("\n".join(lines) + "\n")
    return blocks


def is_settings(block):
    return all(line.startswith("export ") for line in block.splitlines() if line.strip())


def test_the_first_session_of_the_readme(start_serve, upstream, tmp_path):
    blocks = section_blocks()
    settings = [b for b in blocks if is_settings(b)]
    assert {name for b in settings for name in re.findall(r"\b([A-Z_]+)=", b)} == SETTINGS
    script = "".join(b for b in blocks if not is_settings(b))
    assert "/providers" in script and "/approvals/" in script, script

    up = upstream([{"tool_calls": [{"name": "write", "arguments": json.dumps({"path": "hello.txt",
                                                                              "content": "hello\n"})}]},
                   "hello.txt now says hello."])
    serve = start_serve(env={"TULM_KERNEL_COMMAND": str(SOURCE_KERNEL), "PYTHONDONTWRITEBYTECODE": "1"})
    env = {k: v for k, v in serve.env.items() if not k.startswith("TULM_")}
    env.update({"PATH": "/usr/bin:/bin", "TULM_URL": serve.base_url, "TULM_TOKEN": serve.token,
                "UPSTREAM_URL": up.base_url, "UPSTREAM_KEY": "upstream-key", "MODEL": "m1"})
    proc = subprocess.Popen(["/bin/bash", "-e", "-o", "pipefail", "-c", script], env=env, cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        # A step that waits for what never comes (the README's loops wait).
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("the README's commands did not finish:\n" + out.decode() + err.decode())
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    out, err = out.decode(), err.decode()
    assert proc.returncode == 0, out + err

    [sid] = re.findall(r"^session (\S+)$", out, re.M)
    assert '"apiKeyConfigured":true' in out and '"default":"main"' in out
    assert re.search(r'\{"ok":true,"requestId":"[^"]+","sessionId":"' + re.escape(sid) + '"}', out), out
    assert '{"ok":true,"sessionId":"' + sid + '"}' in out
    listed = [json.loads(line) for line in out.splitlines() if line.startswith('{"sessions":')]
    assert [s["id"] for s in listed[0]["sessions"]] == [sid] and listed[0]["sessions"][0]["state"] == "idle"
    # The live events printed along the way, from whenever the stream was
    # up (on a busy machine the first commands can come before it).
    frames = [json.loads(line[len("data: "):]) for line in out.splitlines() if line.startswith("data: ")]
    cursors = [f["cursor"] for f in frames]
    assert cursors == list(range(cursors[0], cursors[0] + len(cursors)))
    assert frames[-1] == {"type": "session:delete", "data": {"id": sid}, "cursor": cursors[-1]}
    # The deletion kept the session's log: the approval was asked and the turn ended well.
    [log] = (serve.work_root / ".archive").glob("*/session.jsonl")
    stored = [json.loads(line) for line in log.read_text().splitlines()]
    assert [e["params"]["_meta"]["decision"] for e in stored if e["method"] == "session/request_permission"
            and "decision" in e["params"]["_meta"]] == ["accept"]
    assert [e["params"]["update"].get("stopReason") for e in stored if e["method"] == "session/update"
            and e["params"]["update"]["sessionUpdate"] == "state_update"][-1] == "end_turn"

    requests = up.chat_requests()
    assert len(requests) == 2 and {r["model"] for r in requests} == {"m1"}
    rows = [json.loads(line) for line in up.log_path.read_text().splitlines() if line.strip()]
    keys = {v for r in rows if r["kind"] == "request" for k, vs in r["headers"].items() if k.lower() == "authorization"
            for v in vs}
    assert keys == {"Bearer upstream-key"}
    assert sorted(p.relative_to(serve.work_root).as_posix() for p in serve.work_root.rglob("hello.txt")) == \
        ["1/hello.txt"]
    assert (serve.work_root / "1" / "hello.txt").read_text() == "hello\n"
