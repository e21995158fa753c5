"""The first complete agent session: POST /sessions → the kernel executor →
the real kernel → the gateway → a scripted upstream (fakes/fake_upstream.py),
and back as events on GET /events."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_events import Reader

REPO = Path(__file__).resolve().parents[2]
FAKE = Path(__file__).parent / "fakes" / "fake_upstream.py"
SOURCE_KERNEL = REPO / "tulmkernel" / "bin" / "tulm"
BUILT_IN_TOOLS = ["glob", "read", "write", "fileedit", "bash", "subtask", "askuser", "skill", "memory", "finish"]


class ScriptedUpstream:
    def __init__(self, tmp_path, replies):
        self.log_path = tmp_path / "upstream.jsonl"
        self.log_path.touch()
        script = tmp_path / "script.json"
        script.write_text(json.dumps(replies))
        self.proc = subprocess.Popen([sys.executable, str(FAKE), "--log", str(self.log_path), "--script", str(script)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.base_url = f"http://127.0.0.1:{self.port}/v1"

    def chat_requests(self):
        # The fake may be writing its last line right now: only whole lines.
        text = self.log_path.read_text()
        rows = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]
        return [r["json"] for r in rows if r["kind"] == "request" and r["path"].endswith("/chat/completions")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def upstream(tmp_path):
    started = []

    def start(replies):
        u = ScriptedUpstream(tmp_path, replies)
        started.append(u)
        return u

    yield start
    for u in started:
        u.stop()


def kernel_env(command=True):
    env = {"PATH": "/usr/bin:/bin:" + os.environ.get("PATH", ""), "PYTHONDONTWRITEBYTECODE": "1"}
    if command:
        env["TULM_KERNEL_COMMAND"] = str(SOURCE_KERNEL)
    return env


def put_provider(serve, up):
    r = serve.request("PUT", "/providers", json={"providers": [{"name": "p1", "baseUrl": up.base_url,
                                                                 "models": [{"id": "m1"}]}]})
    assert r.status_code == 200, r.text


def create_session(serve, instruction="hi"):
    r = serve.request("POST", "/sessions", json={"agent": "tulm", "instruction": instruction, "model": "p1/m1"})
    assert r.status_code == 201, r.text
    return r.json()["session"]


def prompt(serve, session_id, text):
    r = serve.request("POST", f"/sessions/{session_id}/input", json={"input": text})
    assert r.status_code < 300, r.text


def session_events(reader):
    """The data of every "session:event" frame so far."""
    return [e["data"] for e in reader.events("session:event")]


def idle_end_turns(reader, session_id):
    text = [json.dumps(e) for e in session_events(reader) if json.dumps(e).find(session_id) >= 0]
    return [t for t in text if '"idle"' in t and '"end_turn"' in t]


def agent_messages(reader):
    return [e for e in session_events(reader) if '"agent_message"' in json.dumps(e)]


def stored_events(session):
    path = Path(session["workdir"]) / ".tulm" / "session.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def kernel_pids(serve_pid):
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == serve_pid:
            pids.append(int(entry.name))
    return pids


def test_first_session_through_the_source_kernel(start_serve, upstream):
    up = upstream(["hello from the kernel", "second answer"])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)
    reader = Reader(serve)
    session = create_session(serve)
    sid = session["id"]
    wait_until(lambda: idle_end_turns(reader, sid), timeout=60, message=lambda: session_events(reader)[-3:])
    assert any("hello from the kernel" in json.dumps(e) for e in agent_messages(reader))

    stored = stored_events(session)
    seqs = [e["params"]["update"]["_meta"]["tulm"]["seq"] for e in stored
            if e.get("method") == "session/update" and "tulm" in e["params"].get("update", {}).get("_meta", {})]
    assert seqs and all(s > 0 for s in seqs)
    journal = serve.tulm_home / "runtime" / "tulm-kernel" / "home" / "sessions" / sid / "session.jsonl"
    assert journal.is_file()
    [request] = up.chat_requests()[:1]
    assert [t["function"]["name"] for t in request["tools"]][:10] == BUILT_IN_TOOLS


def test_first_session_installs_the_kernel(start_serve, upstream):
    up = upstream(["installed and answering", "again"])
    serve = start_serve(env=kernel_env(command=False))
    put_provider(serve, up)
    reader = Reader(serve)
    session = create_session(serve)
    wait_until(lambda: idle_end_turns(reader, session["id"]), timeout=180,
               message=lambda: session_events(reader)[-3:])
    runtime = serve.tulm_home / "runtime" / "tulm-kernel"
    assert (runtime / "venv" / "bin" / "tulm").exists()
    stamp = (runtime / "version.txt").read_text()
    assert stamp.startswith("tulm_kernel-0.1.6-py3-none-any.whl:")
    installed_at = (runtime / "venv" / "bin" / "tulm").stat().st_mtime_ns
    assert serve.stop() == 0

    again = start_serve(env=kernel_env(command=False))
    put_provider(again, up)
    reader = Reader(again)
    second = create_session(again, "and again")
    wait_until(lambda: idle_end_turns(reader, second["id"]), timeout=60)
    assert (runtime / "venv" / "bin" / "tulm").stat().st_mtime_ns == installed_at
    assert (runtime / "version.txt").read_text() == stamp
    assert "creating tulm-kernel venv" not in again.stderr()


def test_a_killed_kernel_ends_the_turn_and_the_session_lives_on(start_serve, upstream):
    up = upstream([{"text": ["half"], "end": "stall", "stall": 30}, "after the restart"])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)
    reader = Reader(serve)
    session = create_session(serve, "stall please")
    wait_until(lambda: len(up.chat_requests()) == 1, timeout=60)
    [kernel] = wait_until(lambda: kernel_pids(serve.proc.pid), timeout=10)
    os.kill(kernel, signal.SIGKILL)
    began = time.monotonic()
    wait_until(lambda: [e for e in session_events(reader) if '"idle"' in json.dumps(e)], timeout=10)
    assert time.monotonic() - began < 10

    prompt(serve, session["id"], "are you back?")
    wait_until(lambda: idle_end_turns(reader, session["id"]), timeout=60)
    restored = up.chat_requests()[-1]
    assert any("stall please" in json.dumps(m) for m in restored["messages"])
    assert kernel_pids(serve.proc.pid) != [kernel]


def marked_processes(mark):
    """Live processes whose command line or environment holds `mark`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
        except OSError:
            continue
        if mark.encode() in text:
            found.append(int(entry.name))
    return found


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_quitting_serve_ends_the_commands_the_agent_runs(start_serve, upstream, tmp_path):
    # The kernel runs each command in a process group of its own, which the
    # kill of the kernel's group does not reach: serve closes the kernel's
    # input first, and the kernel ends its commands and removes its bridge.
    mark = f"TULM_QUIT_MARK_{os.getpid()}"
    bridge = tmp_path / "bridge.txt"
    command = f'export {mark}=1; echo "$TULM_ENDPOINT" > {bridge}; (sleep 60; true) & sleep 60'
    up = upstream([{"tool_calls": [{"id": "call_sleep", "name": "bash", "arguments": json.dumps({"command": command})}]}])
    serve = start_serve(env=kernel_env())
    put_provider(serve, up)
    create_session(serve, "run a long command")
    wait_until(lambda: bridge.exists() and len(marked_processes(mark)) >= 3, timeout=60,
               message=lambda: marked_processes(mark))
    socket = Path(bridge.read_text().strip().removeprefix("unix://"))
    assert socket.exists()
    [kernel] = kernel_pids(serve.proc.pid)
    session_processes = [kernel] + marked_processes(mark)

    began = time.monotonic()
    serve.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: not [p for p in session_processes if alive(p)] and not marked_processes(mark),
               timeout=10, message=lambda: [p for p in session_processes if alive(p)])
    assert time.monotonic() - began < 3
    assert not socket.exists()
    assert serve.stop() == 0
