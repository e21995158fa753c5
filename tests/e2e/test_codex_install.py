"""Installing Codex when none is usable: npm (fakes/fake_npm.py, first on
PATH) installs a fake Codex into the runtime directory, shown as the
"codex-auto-install" tool call; a failing npm; two sessions at once."""

import json
import threading
from pathlib import Path

from codexfix import FAKE_CODEX, FAKES, codex_serve  # noqa: F401
from conftest import wait_until

PACKAGE_JSON = '{"name":"tulm-runtime","private":true,"version":"0.0.0"}\n'


def npm_path(tmp_path, old_codex=None):
    """A PATH whose first directory holds the fake npm and, given a version,
    an old Codex reporting it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "npm").symlink_to(FAKES / "fake_npm.py")
    if old_codex:
        codex = bin_dir / "codex"
        codex.write_text(f'#!/bin/sh\nFAKE_CODEX_VERSION={old_codex} exec /usr/bin/python3 {FAKE_CODEX} "$@"\n')
        codex.chmod(0o755)
    return f"{bin_dir}:/usr/bin:/bin"


def npm_runs(tmp_path):
    path = tmp_path / "npm.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def install_events(c, sid):
    out = []
    for e in c.live(sid):
        update = (e.get("params") or {}).get("update") or {}
        if update.get("toolCallId") == "codex-auto-install":
            out.append((e["id"], update["sessionUpdate"], update.get("status"), update))
    return out


def test_a_too_old_codex_is_upgraded(codex_serve, tmp_path):
    c = codex_serve(codex=False, env={"PATH": npm_path(tmp_path, "0.144.9"), "FAKE_NPM_LOG": str(tmp_path / "npm.jsonl")})
    s = c.create("hi")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "end_turn"), c.system_texts(sid)

    runtime = c.config_dir / "runtime"
    [run] = npm_runs(tmp_path)
    assert run["argv"][1:] == ["install", "--prefix", str(runtime), "--no-audit", "--no-fund", "@openai/codex@0.169.0"]
    assert (runtime / "package.json").read_text() == PACKAGE_JSON

    events = install_events(c, sid)
    first, *chunks, last = events
    assert first[:3] == ("codex-auto-install", "tool_call_update", "in_progress")
    assert first[3]["title"] == "初始化环境，升级Codex..." and first[3]["kind"] == "execute"
    assert first[3]["rawInput"] == {
        "command": f"npm install --prefix {runtime} --no-audit --no-fund @openai/codex@0.169.0"}
    # One chunk per line npm wrote, on either stream.
    assert sorted(ch[3]["content"]["content"]["text"] for ch in chunks) == [
        "added 1 package in 0s\n", "npm fake: resolving @openai/codex@0.169.0\n", "npm warn deprecated nothing\n"]
    assert {ch[:2] for ch in chunks} == {("codex-auto-install:output", "tool_call_content_chunk")}
    assert last[:3] == ("codex-auto-install:update", "tool_call_update", "completed")
    assert last[3]["rawOutput"] == {"codexBin": str(runtime / "node_modules" / ".bin" / "codex")}
    # The updates are stored, the chunks only shown; npm's lines never
    # reach serve's standard output.
    stored = [e["id"] for e in c.stored(s) if e["id"].startswith("codex-auto-install")]
    assert stored == ["codex-auto-install", "codex-auto-install:update"]
    # The new Codex runs the turn.
    [start] = c.starts()
    assert start["env"].get("FAKE_CODEX_VERSION") == "0.150.0"
    assert "npm fake: resolving" in c.serve.stderr()
    assert c.stop() == 0
    assert b"npm" not in c.serve.stdout_rest()


def test_a_failing_npm_fails_the_prompt(codex_serve, tmp_path):
    c = codex_serve(codex=False, env={"PATH": npm_path(tmp_path), "FAKE_NPM_FAIL": "1",
                                      "FAKE_NPM_LOG": str(tmp_path / "npm.jsonl")})
    s = c.create("hi")
    sid = s["id"]
    assert c.wait_idle(sid) == ("idle", "refusal")
    assert "codex prompt error: codex unavailable and auto-install failed: npm install codex: " \
           "npm install exit: exit status 1" in c.system_texts(sid)
    last = install_events(c, sid)[-1]
    assert last[:3] == ("codex-auto-install:update", "tool_call_update", "failed")
    assert last[3]["title"] == "初始化环境，安装Codex..."
    assert last[3]["rawOutput"] == {"error": "npm install exit: exit status 1"}
    assert len(npm_runs(tmp_path)) == 1
    assert not c.starts()


def test_two_sessions_starting_at_once_install_once(codex_serve, tmp_path):
    c = codex_serve(codex=False, env={"PATH": npm_path(tmp_path), "FAKE_NPM_SLEEP": "1",
                                      "FAKE_NPM_LOG": str(tmp_path / "npm.jsonl")})
    made = []
    threads = [threading.Thread(target=lambda: made.append(c.create("hi"))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in made:
        assert c.wait_idle(s["id"], timeout=30) == ("idle", "end_turn"), c.system_texts(s["id"])
    assert len(npm_runs(tmp_path)) == 1
    assert len(c.starts()) == 1


def test_shutdown_during_an_install_ends_npm(codex_serve, tmp_path):
    c = codex_serve(codex=False, env={"PATH": npm_path(tmp_path), "FAKE_NPM_SLEEP": "60",
                                      "FAKE_NPM_LOG": str(tmp_path / "npm.jsonl")})
    s = c.create("hi")
    wait_until(lambda: npm_runs(tmp_path), timeout=30)
    [run] = npm_runs(tmp_path)
    assert c.stop() == 0  # within serve's stop limit, not after npm's 60 s
    # npm went with it, and nothing was installed.
    wait_until(lambda: not Path(f"/proc/{run['pid']}").exists(), timeout=30)
    assert not (c.config_dir / "runtime" / "node_modules" / ".bin" / "codex").exists()
    assert s["id"]
