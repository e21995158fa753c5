"""The git state of the runtime context, probed by the real kernel with a
git of the test's own on its PATH: a slow git holds up no other session,
and a plain folder runs no git at all."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import wait_until

FAKES = Path(__file__).resolve().parents[2] / "tests" / "e2e" / "fakes"
sys.path.insert(0, str(FAKES))
import fake_upstream  # noqa: E402


class PacedHandler(fake_upstream.ScriptedHandler):
    """Streams one text piece every 10 ms until the test says stop."""

    def route_chat(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        began = time.monotonic()
        n = 0
        while not self.server.stop.is_set() and time.monotonic() - began < 60:
            delta = {"content": f"p{n} "}
            self.write_chunked("data: " + json.dumps({"choices": [{"index": 0, "delta": delta}]}) + "\n\n")
            n += 1
            time.sleep(0.01)
        self.write_chunked("data: [DONE]\n\n")
        self.write_frame("0\r\n\r\n")


@pytest.fixture
def paced(tmp_path):
    server = fake_upstream.Server(("127.0.0.1", 0), PacedHandler)
    server.daemon_threads = True
    server.stop = threading.Event()
    server.log_path = str(tmp_path / "paced.jsonl")
    server.log_lock = threading.Lock()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    yield server
    server.stop.set()
    server.shutdown()
    server.server_close()


def stub_git(tmp_path, seconds):
    """A git that leaves a mark, waits, then runs the real one."""
    folder = tmp_path / "bin"
    folder.mkdir()
    git = folder / "git"
    mark = tmp_path / "git-ran"
    git.write_text(f'#!/bin/sh\ntouch "{mark}"\nsleep {seconds}\nexec /usr/bin/git "$@"\n')
    git.chmod(0o755)
    return {"PATH": f"{folder}:/usr/bin:/bin"}, mark


def repository(path):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.invalid")
    subprocess.run(["/usr/bin/git", "init", "-q", "-b", "trunk", str(path)], check=True, env=env)
    subprocess.run(["/usr/bin/git", "-C", str(path), "commit", "-q", "--allow-empty", "-m", "start"], check=True,
                   env=env)


def new_session(k, base_url, session_id, cwd):
    provider = {"name": "fake", "type": "openai", "api_key": "T", "base_url": base_url, "model": "m"}
    answer = k.request("session/new", {"cwd": str(cwd), "mcpServers": [], "_meta": {"tulm": {
        "sessionId": session_id, "provider": provider, "permissionMode": "full-access"}}})
    assert answer.get("result") == {"sessionId": session_id}, answer


def prompt(k, session_id, text):
    return k.start_request("session/prompt", {"sessionId": session_id, "prompt": [{"type": "text", "text": text}]})


def chunk_times(k, session_id):
    with k._cond:
        return [(at, m["params"]["update"]) for m, at in zip(k.received, k.received_at)
                if m.get("method") == "session/update" and m["params"]["sessionId"] == session_id
                and m["params"]["update"]["sessionUpdate"] == "agent_message_chunk"]


def runtime_context(request):
    [context] = [m["content"] for m in request["messages"] if m["role"] == "system"
                 and m["content"].startswith("<runtime_context>")]
    return context


def test_a_slow_git_holds_up_no_other_session(acp_kernel, fake, paced, tmp_path):
    env, mark = stub_git(tmp_path, 1.5)
    repo = tmp_path / "repo"
    repository(repo)
    k = acp_kernel(env=env)
    k.initialize()
    new_session(k, paced.base_url, "plain", tmp_path / "ws")
    new_session(k, fake.base_url, "in-repo", repo)
    fake.script(["repo answer"])
    streaming = prompt(k, "plain", "stream please")
    wait_until(lambda: len(chunk_times(k, "plain")) >= 10, timeout=10, message="no stream")
    slow = prompt(k, "in-repo", "what branch?")
    assert k.answer_to(slow, timeout=30)["result"]["stopReason"] == "end_turn"
    paced.stop.set()
    assert k.answer_to(streaming, timeout=30)["result"]["stopReason"] == "end_turn"

    assert mark.exists()
    [(answered, _)] = chunk_times(k, "in-repo")
    asked = k.received_at[next(i for i, m in enumerate(k.received) if m.get("method") == "session/update"
                               and m["params"]["sessionId"] == "in-repo")]
    # The other session's answer kept arriving all through the 1.5 s that
    # the repository's git took before its model call, one piece per 10 ms:
    # a loop held up by git would show a pause at least that long. (A busy
    # machine may stall any process for a moment: the longest gap has room
    # for that, nearly all the others do not.)
    during = [at for at, _ in chunk_times(k, "plain") if asked <= at <= answered]
    assert answered - asked >= 1.5 and len(during) > 50
    gaps = sorted(b - a for a, b in zip([asked] + during, during + [answered]))
    assert gaps[int(len(gaps) * 0.95)] < 0.1 and gaps[-1] < 0.5, gaps[-5:]
    repo_request = next(r for r in fake.chat_requests() if "what branch?" in str(r["messages"]))
    assert "git_state: branch: trunk, dirty: False" in runtime_context(repo_request)
    assert k.close() == 0


def test_a_plain_folder_runs_no_git(acp_kernel, fake, tmp_path):
    env, mark = stub_git(tmp_path, 0)
    k = acp_kernel(env=env)
    k.initialize()
    new_session(k, fake.base_url, "plain", tmp_path / "ws")
    fake.script(["fine"])
    assert k.answer_to(prompt(k, "plain", "hi"), timeout=30)["result"]["stopReason"] == "end_turn"
    assert "git_state: not a git repository" in runtime_context(fake.chat_requests()[0])
    assert not mark.exists()
    assert k.close() == 0
