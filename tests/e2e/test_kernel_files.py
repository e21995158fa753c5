"""The kernel's own files, through serve: after a turn of the real kernel
that journals, remembers, runs commands (one through the script bridge) and
keeps a clipped tool result, everything under the kernel home is its user's
alone, folders 0700 and files 0600."""

import json
import os
import stat

from conftest import wait_until
from test_events import Reader
from test_kernel_session import ScriptedUpstream, idle_end_turns, kernel_env, put_provider, session_events


def call(call_id, name, arguments):
    return {"tool_calls": [{"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}


def entries(root):
    """(path relative to root, kind, permission bits) of everything below
    root, links not followed."""
    out = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = ("link" if stat.S_ISLNK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode)
                    else "file" if stat.S_ISREG(st.st_mode) else "other")
            out.append((os.path.relpath(path, root), kind, stat.S_IMODE(st.st_mode)))
    return out


def test_a_turn_leaves_the_kernel_home_private(start_serve, tmp_path):
    up = ScriptedUpstream(tmp_path, [
        call("c1", "bash", {"command": "echo from bash; python3 -c 'import tulm; tulm.log(\"from a script\")'"}),
        call("c2", "memory", {"action": "set_fact", "key": "language", "value": "C++"}),
        call("c3", "read", {"path": "wide.txt", "limit": 2000}),
        "all done",
    ])
    try:
        serve = start_serve(env=kernel_env())
        put_provider(serve, up)
        reader = Reader(serve)
        r = serve.request("POST", "/sessions", json={"agent": "tulm", "model": "p1/m1"})
        assert r.status_code == 201, r.text
        session = r.json()["session"]
        # Wide enough that the read's result is clipped into a log of its own.
        with open(os.path.join(session["workdir"], "wide.txt"), "w") as f:
            f.writelines("w" * 1000 + "\n" for _ in range(2000))
        r = serve.request("POST", f"/sessions/{session['id']}/input", json={"input": "go"})
        assert r.status_code < 300, r.text
        wait_until(lambda: idle_end_turns(reader, session["id"]), timeout=60,
                   message=lambda: session_events(reader)[-3:])
    finally:
        up.stop()

    home = serve.tulm_home / "runtime" / "tulm-kernel" / "home"
    found = entries(home)
    kernel_session = os.path.join("sessions", session["id"])
    names = {path for path, _, _ in found}
    for name in ("session.jsonl", ".session.lock", "memories.json", ".memories.lock"):
        assert os.path.join(kernel_session, name) in names, name
    logs = [p for p in names if p.startswith(os.path.join(kernel_session, "logs") + os.sep)]
    assert len(logs) >= 2, logs  # the command's and the clipped read's
    assert stat.S_IMODE(os.stat(home).st_mode) == 0o700
    for path, kind, bits in found:
        if kind == "link":
            # The script bridge's link to the installed client package.
            assert path == os.path.join(kernel_session, "_pythonpath", "tulm"), path
            continue
        assert (kind, bits) in (("dir", 0o700), ("file", 0o600)), (path, kind, oct(bits))

