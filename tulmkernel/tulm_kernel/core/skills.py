"""Skills: folders with a ``SKILL.md`` of instructions (and optional
resource files), found in the kernel home and the workspace, offered to the
model as a size-bounded catalog and loaded through the ``skill`` tool."""

import logging
import os
from dataclasses import dataclass, field
from pathlib import Path

from tulm_kernel.config import get_tulm_home

logger = logging.getLogger(__name__)

SKILL_FILE = "SKILL.md"
WORKSPACE_FOLDERS = (".tulm/skills", "skills", ".skills", ".agents/skills")
NO_DESCRIPTION = "No description provided."
# A skill file or resource beyond this is no set of instructions.
MAX_SKILL_FILE_BYTES = 10 * 1024 * 1024
CATALOG_RESERVE_BYTES = 200
CATALOG_HEADER = "\n".join([
    "Skills provide specialized instructions and workflows for specific tasks.",
    "Use the skill tool to load a skill when a task matches its description.",
    "Do not assume a skill is loaded just because it is available. Load it first when it seems relevant.",
    "<available_skills>",
])
CATALOG_FOOTER = "</available_skills>"


@dataclass
class Skill:
    name: str
    description: str
    instructions: str
    path: Path
    dir_path: Path
    metadata: dict = field(default_factory=dict)


def _size(text: str) -> int:
    return len(text.encode("utf-8", "surrogatepass"))


def _unquote(value: str) -> str:
    return value.strip().strip('"').strip("'")


def parse_skill_file(text: str) -> tuple[dict[str, str], str]:
    """(front matter ``name`` and ``description``, body). A front matter is
    a first line "---", ``key: value`` lines and a line "---" followed by a
    line break; the body after it is trimmed, a file without one is its own
    body as it is."""
    lines = text.split("\n")
    if lines[0].rstrip("\r") != "---":
        return {}, text
    for end in range(1, len(lines) - 1):
        if lines[end].rstrip("\r") == "---":
            break
    else:
        return {}, text
    meta: dict[str, str] = {}
    for line in lines[1:end]:
        key, sep, value = line.partition(":")
        key = key.strip().lower()
        if sep and key in ("name", "description"):
            meta[key] = _unquote(value)
    return meta, "\n".join(lines[end + 1:]).strip()


def _expand(path: str | os.PathLike) -> Path:
    return Path(os.path.abspath(os.path.expanduser(os.path.expandvars(str(path))))).resolve()


class SkillManager:
    def __init__(self, global_root: str | os.PathLike | None = None,
                 workspace_root: str | os.PathLike | None = None):
        self.global_root = _expand(global_root) if global_root else get_tulm_home() / "skills"
        self.workspace_root = _expand(workspace_root) if workspace_root else Path.cwd().resolve()
        self._skills: dict[str, Skill] = {}
        self.reload()

    def search_dirs(self) -> list[Path]:
        return [self.global_root] + [self.workspace_root / folder for folder in WORKSPACE_FOLDERS]

    def reload(self) -> None:
        skills: dict[str, Skill] = {}
        for root in self.search_dirs():
            if not root.is_dir():
                continue
            for path in _skill_files(root):
                skill = _load_skill(path)
                if skill is not None and skill.name not in skills:
                    skills[skill.name] = skill
        self._skills = skills

    def list_skills(self) -> list[Skill]:
        return list(self._skills.values())

    def get_skill(self, name: str) -> Skill | None:
        return self._skills.get(name)

    # -- the catalog ---------------------------------------------------------------
    def build_bounded_catalog(self, catalog_bytes: int = 16384, description_bytes: int = 512) -> str:
        if not self._skills:
            return ""
        entries = [_entry(skill, description_bytes) for skill in self._skills.values()]
        full = "\n".join([CATALOG_HEADER, *entries, CATALOG_FOOTER])
        total = _size(full)
        if total <= catalog_bytes:
            return full
        used = _size(CATALOG_HEADER) + 1 + _size(CATALOG_FOOTER)
        kept: list[str] = []
        for entry in entries:
            size = _size(entry) + 1
            if used + size + CATALOG_RESERVE_BYTES > catalog_bytes:
                break
            kept.append(entry)
            used += size
        marker = (f'  <context_limit name="skill_catalog_bytes" action="omitted" '
                  f'omitted_count="{len(entries) - len(kept)}" observed_bytes="{total}" '
                  f'effective_bytes="{catalog_bytes}" source="default" '
                  f'override="--context-limit skill_catalog_bytes=BYTES|off" />')
        return "\n".join([CATALOG_HEADER, *kept, marker, CATALOG_FOOTER])

    def get_prompt_text(self, max_active: int = 3) -> str:
        return self.build_bounded_catalog()

    # -- explicit skills -------------------------------------------------------------
    def match_explicit_skills(self, user_prompt: str) -> list[Skill]:
        """Skills the prompt names at its start as "/name" or "$name",
        followed by white space or the end, in any case."""
        prompt = (user_prompt or "").strip()
        matched = []
        for skill in self._skills.values():
            for prefix in ("/", "$"):
                wanted = prefix + skill.name
                head = prompt[:len(wanted)]
                if head.lower() == wanted.lower() and (len(prompt) == len(wanted) or prompt[len(wanted)].isspace()):
                    matched.append(skill)
                    break
        return matched

    # -- loading -------------------------------------------------------------------------
    def load_skill_content(self, name: str, location: str | None = None, resource: str | None = None,
                           offset: int = 0, limit: int | None = None) -> tuple[str, bool]:
        skill = self.get_skill(name) if name else None
        if skill is None and location:
            wanted = _expand(location)
            skill = next((s for s in self._skills.values() if wanted in (s.path, s.dir_path)), None)
        if skill is None:
            return f"Error: skill '{name}' not found in catalog.", True
        if resource:
            path = (skill.dir_path / resource).resolve()
            if not path.is_relative_to(skill.dir_path):
                return f"Error: resource path '{resource}' escapes skill directory.", True
            if not path.is_file():
                return f"Error: skill resource '{resource}' not found at {path}.", True
            try:
                size = path.stat().st_size
                if size > MAX_SKILL_FILE_BYTES:
                    raise ValueError(f"file of {size} bytes exceeds {MAX_SKILL_FILE_BYTES} bytes")
                text = path.read_bytes().decode("utf-8", "replace")
            except Exception as e:
                return f"Error reading skill resource '{resource}': {e}", True
        else:
            text = skill.instructions
        if offset and offset > 0:
            text = text[offset:]
        if limit and limit > 0:
            text = text[:limit]
        header = [f"# Skill: {skill.name}", f"Location: {skill.path}"]
        if resource:
            header.append(f"Resource: {resource}")
        return "\n".join([*header, "", text]), False


def _skill_files(root: Path) -> list[Path]:
    """Every ``SKILL.md`` below ``root`` in a stable walk order."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        if SKILL_FILE in files:
            found.append(Path(folder) / SKILL_FILE)
    return found


def _load_skill(path: Path) -> Skill | None:
    try:
        if path.stat().st_size > MAX_SKILL_FILE_BYTES:
            logger.debug("skill file too large: %s", path)
            return None
        text = path.read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    meta, body = parse_skill_file(text)
    resolved = path.resolve()
    name = meta.get("name") or resolved.parent.name
    description = meta.get("description")
    if not description:
        first = body.strip().split("\n", 1)[0].strip().lstrip("# ").strip() if body.strip() else ""
        description = first or NO_DESCRIPTION
    return Skill(name=name, description=description, instructions=body, path=resolved, dir_path=resolved.parent)


def _entry(skill: Skill, description_bytes: int) -> str:
    description = skill.description
    observed = _size(description)
    if observed > description_bytes:
        keep = max(10, description_bytes - 60)
        description = (description[:keep] + f'... <context_limit name="skill_description_bytes" action="truncated" '
                       f'observed_bytes="{observed}" effective_bytes="{description_bytes}" />')
    return "\n".join(["  <skill>", f"    <name>{skill.name}</name>",
                      f"    <description>{description}</description>", f"    <location>{skill.path}</location>",
                      "  </skill>"])
