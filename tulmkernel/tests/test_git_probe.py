"""The git state of the runtime context, probed by the real kernel with a
git of the test's own on its PATH: a slow git holds up no other session,
and a plain folder runs no git at all."""

import os
import subprocess

from conftest import wait_until

PIECES = [f"b{i} " for i in range(5000)]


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


def new_session(k, fake, session_id, cwd):
    provider = {"name": "fake", "type": "openai", "api_key": "T", "base_url": fake.base_url, "model": "m"}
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


def test_a_slow_git_holds_up_no_other_session(acp_kernel, fake, tmp_path):
    env, mark = stub_git(tmp_path, 1.5)
    repo = tmp_path / "repo"
    repository(repo)
    k = acp_kernel(env=env)
    k.initialize()
    new_session(k, fake, "in-repo", repo)
    new_session(k, fake, "plain", tmp_path / "ws")
    # The plain session's call comes first (the other waits for git), so it
    # gets the long answer.
    fake.script([{"text": PIECES}, "repo answer"])
    slow = prompt(k, "in-repo", "what branch?")
    wait_until(mark.exists, timeout=10, message="git never ran")
    fast = prompt(k, "plain", "stream please")
    assert k.answer_to(fast, timeout=30)["result"]["stopReason"] == "end_turn"
    assert k.answer_to(slow, timeout=30)["result"]["stopReason"] == "end_turn"

    streamed = chunk_times(k, "plain")
    assert [u["content"]["text"] for _, u in streamed] == PIECES
    gaps = [b[0] - a[0] for a, b in zip(streamed, streamed[1:])]
    assert max(gaps) < 0.1, max(gaps)
    # All of it while the repository's session still waited for its git.
    [(answered, _)] = chunk_times(k, "in-repo")
    assert streamed[-1][0] < answered
    repo_request = next(r for r in fake.chat_requests() if "what branch?" in str(r["messages"]))
    assert "git_state: branch: trunk, dirty: False" in runtime_context(repo_request)
    assert k.close() == 0


def test_a_plain_folder_runs_no_git(acp_kernel, fake, tmp_path):
    env, mark = stub_git(tmp_path, 0)
    k = acp_kernel(env=env)
    k.initialize()
    new_session(k, fake, "plain", tmp_path / "ws")
    fake.script(["fine"])
    assert k.answer_to(prompt(k, "plain", "hi"), timeout=30)["result"]["stopReason"] == "end_turn"
    assert "git_state: not a git repository" in runtime_context(fake.chat_requests()[0])
    assert not mark.exists()
    assert k.close() == 0
