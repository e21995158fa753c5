"""Skill discovery, the bounded catalog, explicit skills and loading."""

import asyncio
import os

import pytest

from tulm_kernel.core.skills import SkillManager, parse_skill_file
from tulm_kernel.tools.base import ToolContext
from tulm_kernel.tools.builtin import SkillTool


def skill(root, folder, text):
    path = root / folder / "SKILL.md"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


@pytest.fixture
def roots(tmp_path):
    home, ws = tmp_path / "global", tmp_path / "ws"
    home.mkdir()
    ws.mkdir()
    return home, ws


def test_discovery_order_and_first_name_wins(roots):
    home, ws = roots
    skill(home, "deploy", "---\nname: deploy\ndescription: global deploy\n---\nGlobal steps.")
    skill(ws / "skills", "deploy", "---\nname: deploy\ndescription: workspace deploy\n---\nLocal steps.")
    skill(ws / ".tulm" / "skills", "lint", "# Lint the code\n\nRun the linter.\n")
    skill(ws / ".agents" / "skills", "nested/deep/fmt", '---\nName: "fmt"\nDESCRIPTION: \'Format it\'\n---\nfmt!')
    skill(ws / ".skills", "bad", "")
    (ws / ".skills" / "bad" / "SKILL.md").write_bytes(b"caf\xe9")  # not UTF-8: passed over
    manager = SkillManager(home, ws)
    assert [(s.name, s.description) for s in manager.list_skills()] == [
        ("deploy", "global deploy"), ("lint", "Lint the code"), ("fmt", "Format it")]
    lint = manager.get_skill("lint")
    assert lint.instructions == "# Lint the code\n\nRun the linter.\n" and lint.dir_path == ws / ".tulm/skills/lint"
    assert manager.get_skill("deploy").instructions == "Global steps."


@pytest.mark.parametrize("text,meta,body", [
    ("---\nname: a\n---\n\n body \n", {"name": "a"}, "body"),
    ("---\nname: a\n---", {}, "---\nname: a\n---"),  # no line break after the closing line
    ("--- \nname: a\n---\nx", {}, "--- \nname: a\n---\nx"),
    ("---\r\nname: a\r\n---\r\nx", {"name": "a"}, "x"),
    ("no front matter\n", {}, "no front matter\n"),
])
def test_front_matter(text, meta, body):
    assert parse_skill_file(text) == (meta, body)


def test_skill_without_description_lines(roots):
    home, ws = roots
    skill(home, "empty", "---\nname: empty\n---\n")
    assert SkillManager(home, ws).get_skill("empty").description == "No description provided."


def test_catalog_entries_and_description_cut(roots):
    home, ws = roots
    path = skill(home, "deploy", "---\nname: deploy\ndescription: " + "d" * 600 + "\n---\nSteps.")
    catalog = SkillManager(home, ws).build_bounded_catalog()
    assert catalog.startswith("Skills provide specialized instructions and workflows for specific tasks.\n")
    assert catalog.endswith("  </skill>\n</available_skills>")
    assert "<available_skills>\n  <skill>\n    <name>deploy</name>\n" in catalog
    assert f"    <location>{path}</location>\n" in catalog
    assert ("    <description>" + "d" * 452 + '... <context_limit name="skill_description_bytes" '
            'action="truncated" observed_bytes="600" effective_bytes="512" /></description>') in catalog
    assert SkillManager(home / "none", ws).build_bounded_catalog() == ""


def test_catalog_bounded_by_bytes(roots):
    home, ws = roots
    for i in range(200):
        skill(home, f"s{i:03d}", f"---\nname: skill-{i:03d}\ndescription: does thing {i} " + "é" * 20 + "\n---\nx")
    manager = SkillManager(home, ws)
    catalog = manager.build_bounded_catalog()
    lines = catalog.split("\n")
    assert lines[-1] == "</available_skills>"
    marker = lines[-2]
    kept = catalog.count("<skill>")
    assert marker.startswith(f'  <context_limit name="skill_catalog_bytes" action="omitted" '
                             f'omitted_count="{200 - kept}" observed_bytes="')
    assert marker.endswith('effective_bytes="16384" source="default" '
                           'override="--context-limit skill_catalog_bytes=BYTES|off" />')
    # Entries are kept while they and a 200-byte reserve fit, counted in UTF-8.
    without_marker = "\n".join(lines[:-2] + lines[-1:])
    assert len(without_marker.encode()) + 200 <= 16384 < len(without_marker.encode()) + 200 + 300
    assert 0 < kept < 200


@pytest.mark.parametrize("prompt,names", [
    ("/Deploy now", ["deploy"]),
    ("  $deploy", ["deploy"]),
    ("/deploy\tthen lint", ["deploy"]),
    ("please /deploy", []),
    ("/deployment", []),
    ("/lint", ["lint"]),
])
def test_explicit_skills(roots, prompt, names):
    home, ws = roots
    skill(home, "deploy", "---\nname: deploy\n---\nx")
    skill(home, "lint", "---\nname: lint\n---\ny")
    assert [s.name for s in SkillManager(home, ws).match_explicit_skills(prompt)] == names


def load(manager, **args):
    ctx = ToolContext(workspace_root=manager.workspace_root, skill_manager=manager)
    result = asyncio.run(SkillTool().execute("c", args, ctx))
    return result.is_error, result.content


def test_loading_instructions_and_resources(roots, tmp_path):
    home, ws = roots
    path = skill(home, "deploy", "---\nname: deploy\n---\n0123456789")
    (path.parent / "scripts").mkdir()
    (path.parent / "scripts" / "run.sh").write_text("echo deploy\n")
    (tmp_path / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "secret.txt", path.parent / "link.txt")
    manager = SkillManager(home, ws)
    header = f"# Skill: deploy\nLocation: {path}\n"
    assert load(manager, name="deploy") == (False, header + "\n0123456789")
    assert load(manager, name="deploy", offset=2, limit=3) == (False, header + "\n234")
    assert load(manager, name="", location=str(path.parent)) == (False, header + "\n0123456789")
    assert load(manager, name="deploy", resource="scripts/run.sh") == (
        False, header + "Resource: scripts/run.sh\n\necho deploy\n")
    cases = [
        ({"resource": "../../etc/passwd"}, "Error: resource path '../../etc/passwd' escapes skill directory."),
        ({"resource": "/etc/passwd"}, "Error: resource path '/etc/passwd' escapes skill directory."),
        ({"resource": "link.txt"}, "Error: resource path 'link.txt' escapes skill directory."),
        ({"resource": "none.txt"}, f"Error: skill resource 'none.txt' not found at {path.parent / 'none.txt'}."),
    ]
    for extra, message in cases:
        assert load(manager, name="deploy", **extra) == (True, message)
    assert load(manager, name="ghost") == (True, "Error: skill 'ghost' not found in catalog.")
    assert load(manager) == (True, "Error: 'name' is required to load a skill.")
    result = asyncio.run(SkillTool().execute("c", {"name": "deploy"}, ToolContext(workspace_root=ws)))
    assert (result.is_error, result.content) == (True, "Error: SkillManager not initialized in context.")
