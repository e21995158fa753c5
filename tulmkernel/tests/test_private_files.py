"""The kernel's home holds whole conversations and tool output: after a turn
that journals, remembers, runs commands (one in the background, one through
the script bridge) and keeps a clipped result, every folder in it is 0700
and every file 0600; a home an older kernel left open is closed."""

import json
import os
import stat

SESSION = "priv"


def session_params(fake, tmp_path):
    provider = {"name": "fake", "type": "openai", "api_key": "T", "base_url": fake.base_url, "model": "m"}
    return {"cwd": str(tmp_path / "ws"), "mcpServers": [],
            "_meta": {"tulm": {"sessionId": SESSION, "provider": provider, "permissionMode": "full-access"}}}


def call(name, arguments, call_id):
    return {"tool_calls": [{"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}


def modes(root):
    """{path relative to root: (kind, permission bits)} of everything below
    root, links not followed."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = ("link" if stat.S_ISLNK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode)
                    else "file" if stat.S_ISREG(st.st_mode) else "other")
            out[os.path.relpath(path, root)] = (kind, stat.S_IMODE(st.st_mode))
    return out


def run_turn(acp_kernel, fake, tmp_path):
    ws = tmp_path / "ws"
    (ws / "wide.txt").write_text("".join("w" * 1000 + "\n" for _ in range(2000)))
    fake.script([
        call("bash", {"command": "echo hello"}, "c1"),
        call("bash", {"command": "sleep 0.2", "is_daemon": True}, "c2"),
        call("bash", {"command": "python3 -c 'import tulm; tulm.log(\"from a script\")'"}, "c3"),
        call("memory", {"action": "set_fact", "key": "k", "value": "v"}, "c4"),
        call("read", {"path": "wide.txt", "limit": 2000}, "c5"),
        "done",
    ])
    k = acp_kernel()
    k.initialize()
    assert "result" in k.request("session/new", session_params(fake, tmp_path))
    answer = k.request("session/prompt", {"sessionId": SESSION, "prompt": [{"type": "text", "text": "go"}]},
                       timeout=60)
    assert answer["result"]["stopReason"] == "end_turn", answer
    assert k.close() == 0
    return k.tulm_home


def test_a_turn_leaves_only_private_files(acp_kernel, fake, tmp_path):
    home = run_turn(acp_kernel, fake, tmp_path)
    found = modes(home)
    session = os.path.join("sessions", SESSION)
    for name in ("session.jsonl", ".session.lock", "memories.json", ".memories.lock"):
        assert found[os.path.join(session, name)] == ("file", 0o600), name
    logs = [p for p in found if p.startswith(os.path.join(session, "logs") + os.sep)]
    assert len(logs) >= 4  # three commands and the clipped read
    assert stat.S_IMODE(os.stat(home).st_mode) == 0o700
    for path, (kind, bits) in found.items():
        if kind == "link":
            # Only the link to the installed client package of the bridge.
            assert path == os.path.join(session, "_pythonpath", "tulm"), path
            continue
        assert (kind, bits) == ("dir", 0o700) or (kind, bits) == ("file", 0o600), (path, kind, oct(bits))


def test_an_older_kernels_open_home_is_closed(acp_kernel, fake, tmp_path, kernel_env):
    home = tmp_path / "tulm-home"
    session = home / "sessions" / SESSION
    session.mkdir(parents=True, mode=0o755)
    for folder in (home, home / "sessions", session):
        folder.chmod(0o755)
    for name in ("session.jsonl", ".session.lock", "memories.json", ".memories.lock"):
        (session / name).write_text("")
        (session / name).chmod(0o644)
    run_turn(acp_kernel, fake, tmp_path)
    found = modes(home)
    assert stat.S_IMODE(os.stat(home).st_mode) == 0o700
    assert found["sessions"] == ("dir", 0o700) and found[os.path.join("sessions", SESSION)] == ("dir", 0o700)
    for name in ("session.jsonl", ".session.lock", "memories.json", ".memories.lock"):
        assert found[os.path.join("sessions", SESSION, name)] == ("file", 0o600), name
