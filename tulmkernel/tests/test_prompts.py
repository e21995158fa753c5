"""The system messages in front of every model call."""

import asyncio
import datetime
import os
import subprocess

import pytest

from tulm_kernel.core import prompts as prompts_module
from tulm_kernel.core.prompts import PromptAssembler


def build(root, **kw):
    return asyncio.run(PromptAssembler(root).build_system_messages(**kw))


def tags(messages):
    return [m.content.split("\n", 1)[0] for m in messages]


def test_minimal_list_and_runtime_context(tmp_path, monkeypatch):
    monkeypatch.setenv("SHELL", "/bin/testsh")
    messages = build(tmp_path)
    assert tags(messages) == ["<system_instructions>", "<conflict_arbitration>", "<runtime_context>"]
    assert all(m.role == "system" for m in messages)
    base = messages[0].content
    assert base.startswith("<system_instructions>\n# Identity and context") and base.endswith("</system_instructions>")
    for section in ("Workspace behavior", "Source routing", "Interaction", "Safety", "Tools and verification"):
        assert f"# {section}" in base
    assert messages[1].content.splitlines()[1] == "Precedence Hierarchy:"
    lines = messages[2].content.splitlines()[1:-1]
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    assert lines[0] == f"workspace_root: {tmp_path.resolve()}" and lines[1] == f"current_directory: {tmp_path.resolve()}"
    assert lines[3:] == ["shell: /bin/testsh", f"date_utc: {today}", "git_state: not a git repository"]


def test_every_part_in_order(tmp_path):
    (tmp_path / "AGENTS.md").write_text("  agents rules \n")
    messages = build(tmp_path, memory_text="Workspace Facts:\n- a: b", skills_text="catalog",
                     explicit_skills_text="# Explicit Skill: x", extra_rules="host prompt",
                     background_tasks_info="2 active background process(es)", script_api_text="guide")
    assert tags(messages) == ["<system_instructions>", "<conflict_arbitration>", "<available_skills>",
                              "<script_bridge>", "<project_rules>", "<workspace_memory>", "<explicit_skill>",
                              "<runtime_context>"]
    assert messages[4].content == "<project_rules>\nagents rules\n\nhost prompt\n</project_rules>"
    assert messages[-1].content.splitlines()[-2] == "background_tasks: 2 active background process(es)"
    whole = build(tmp_path, skills_text="<available_skills>\nx\n</available_skills>")
    assert whole[2].content == "<available_skills>\nx\n</available_skills>"


@pytest.mark.parametrize("files,expected", [
    ({"AGENTS.md": "a", "CLAUDE.md": "c"}, "a"),
    ({"AGENTS.md": "  \n", "CLAUDE.md": "c"}, "c"),
    ({"CLAUDE.md": b"\xff\xfe"}, None),
    ({}, None),
])
def test_project_rules_choice(tmp_path, files, expected):
    for name, content in files.items():
        path = tmp_path / name
        path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content)
    assert PromptAssembler(tmp_path).load_project_rules() == expected


def test_only_the_host_prompt(tmp_path):
    [rules] = [m for m in build(tmp_path, extra_rules="be brief") if m.content.startswith("<project_rules>")]
    assert rules.content == "<project_rules>\nbe brief\n</project_rules>"


def test_git_state_of_a_repository(tmp_path):
    repo = tmp_path / "repo"
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.invalid")
    subprocess.run(["git", "init", "-q", "-b", "trunk", str(repo)], check=True, env=env)
    subprocess.run(["git", "-C", str(repo), "commit", "-q", "--allow-empty", "-m", "start"], check=True, env=env)
    assert asyncio.run(prompts_module.git_state(repo)) == "branch: trunk, dirty: False"
    (repo / "new.txt").write_text("x")
    assert asyncio.run(prompts_module.git_state(repo)) == "branch: trunk, dirty: True"
    # The probe never rewrites the index (nor takes its lock), even when a
    # plain status would refresh it.
    subprocess.run(["git", "-C", str(repo), "add", "new.txt"], check=True, env=env)
    subprocess.run(["git", "-C", str(repo), "commit", "-q", "-m", "more"], check=True, env=env)
    index = repo / ".git" / "index"
    os.utime(index, ns=(10**18, 10**18))
    os.utime(repo / "new.txt")
    assert asyncio.run(prompts_module.git_state(repo)) == "branch: trunk, dirty: False"
    assert index.stat().st_mtime_ns == 10**18


def test_slow_git_counts_as_no_repository(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake_git = bin_dir / "git"
    fake_git.write_text("#!/bin/sh\nexec sleep 30\n")
    fake_git.chmod(0o755)
    (tmp_path / "ws" / ".git").mkdir(parents=True)  # so that git is asked at all
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setattr(prompts_module, "GIT_TIMEOUT", 0.2)
    assert asyncio.run(prompts_module.git_state(tmp_path / "ws")) == "not a git repository"


@pytest.mark.parametrize("layout,env,asked", [
    ({}, {}, False),
    ({"a/.git": "dir"}, {}, True),
    ({"a/.git": "file"}, {}, True),  # a linked work tree or submodule
    ({".git": "dir"}, {}, True),  # a repository above the workspace
    ({}, {"GIT_DIR": "/elsewhere"}, True),
])
def test_git_runs_only_where_a_repository_may_be(tmp_path, monkeypatch, layout, env, asked):
    workspace = tmp_path / "a" / "b"
    workspace.mkdir(parents=True)
    for name, kind in layout.items():
        path = tmp_path / name
        path.mkdir() if kind == "dir" else path.write_text("gitdir: /nowhere\n")
    monkeypatch.delenv("GIT_DIR", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert prompts_module._may_be_repository(workspace) is asked
