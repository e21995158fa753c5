"""Kernel settings: records with their defaults, the kernel home, and one
deterministic load (defaults, then ``dazazuz.toml``, then ``TULM_*``
environment overrides)."""

import copy
import dataclasses
import logging
import os
import tomllib
import typing
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tulm_kernel.errors import KernelError

logger = logging.getLogger(__name__)

DEFAULT_BASE_URL = "https://api.openai.com/v1"
DEFAULT_CONTEXT_LIMIT = 128000
DEFAULT_OUTPUT_LIMIT = 8192
ENV_PREFIX = "TULM_"
HOME_ENV = "TULM_HOME"
# Read by the command line itself, never a settings override.
NOT_SETTINGS = frozenset({HOME_ENV, "TULM_ACP_TOKEN"})
CONFIG_FILE_NAME = "dazazuz.toml"


class ConfigError(KernelError):
    """A settings file or environment override that cannot be applied."""


@dataclass
class LLMModelConfig:
    type: str = "openai"
    model: str = "gpt-4o"
    api_key: str = ""
    base_url: str = DEFAULT_BASE_URL
    max_tokens: int = 8192
    temperature: float = 0.1
    stream: bool = True
    enable: bool = True
    id: str = ""
    name: str = ""
    description: str = ""
    family: str = ""
    knowledge: str = ""
    release_date: str = ""
    last_updated: str = ""
    attachment: bool = False
    reasoning: bool = False
    tool_call: bool = True
    structured_output: bool = False
    modalities: dict[str, list[str]] = field(
        default_factory=lambda: {"input": ["text"], "output": ["text"]})
    open_weights: bool = False
    limit: dict[str, int] = field(
        default_factory=lambda: {"context": DEFAULT_CONTEXT_LIMIT, "output": DEFAULT_OUTPUT_LIMIT})
    extras: dict[str, Any] = field(default_factory=dict)

    @property
    def is_enabled(self) -> bool:
        return bool(self.enable)

    @property
    def context_limit(self) -> int:
        limit = self.limit if isinstance(self.limit, dict) else {}
        return limit.get("context") or DEFAULT_CONTEXT_LIMIT

    @property
    def output_limit(self) -> int:
        limit = self.limit if isinstance(self.limit, dict) else {}
        return limit.get("output") or self.max_tokens or DEFAULT_OUTPUT_LIMIT


@dataclass
class ContextManagerConfig:
    strategy: str = "hybrid"
    max_tokens: int = 100000
    auto_compress: bool = True
    compression_ratio: float = 0.3
    importance_threshold: float = 0.5
    summary_max_length: int = 200
    preserve_system: bool = True
    preserve_recent: int = 3
    prune_max_messages: int = 1000
    extras: dict[str, Any] = field(default_factory=dict)


@dataclass
class SkillsConfig:
    enabled: bool = True
    root_dir: str = ""
    selection_mode: str = "llm"
    max_active: int = 3
    skill_catalog_bytes: int = 16384
    skill_description_bytes: int = 512
    extras: dict[str, Any] = field(default_factory=dict)

    @property
    def resolved_root_dir(self) -> Path:
        raw = (self.root_dir or "").strip()
        if raw:
            return Path(os.path.expanduser(os.path.expandvars(raw))).resolve()
        return get_tulm_home() / "skills"


@dataclass
class MemoryConfig:
    enabled: bool = True
    memory_char_limit: int = 2200
    user_char_limit: int = 1375
    extras: dict[str, Any] = field(default_factory=dict)


@dataclass
class SubtaskConfig:
    max_depth: int = 2
    max_children: int = 5
    subtask_output_char_limit: int = 24000
    extras: dict[str, Any] = field(default_factory=dict)


@dataclass
class ScriptBridgeConfig:
    enabled: bool = True
    max_script_depth: int = 2
    allow_tools: str = ""
    deny_tools: str = "finish"
    extras: dict[str, Any] = field(default_factory=dict)


@dataclass
class BashConfig:
    default_timeout: float = 0.0
    progress_interval: float = 1.0
    progress_bytes: int = 4096
    extras: dict[str, Any] = field(default_factory=dict)


@dataclass
class AppConfig:
    workdir: str = "work"
    max_context_compaction_retries: int = 6
    llm: dict[str, LLMModelConfig] = field(default_factory=dict)
    context_manager: ContextManagerConfig = field(default_factory=ContextManagerConfig)
    skills: SkillsConfig = field(default_factory=SkillsConfig)
    memory: MemoryConfig = field(default_factory=MemoryConfig)
    subtask: SubtaskConfig = field(default_factory=SubtaskConfig)
    script_bridge: ScriptBridgeConfig = field(default_factory=ScriptBridgeConfig)
    bash: BashConfig = field(default_factory=BashConfig)
    extras: dict[str, Any] = field(default_factory=dict)


# -- kernel home ---------------------------------------------------------------

def get_tulm_home() -> Path:
    """The kernel home: ``TULM_HOME`` (trimmed, one pair of quotes removed,
    references and "~" expanded, absolute, links resolved), else ``.dazazuz``
    in the user's home. Read anew on every call."""
    raw = os.environ.get(HOME_ENV, "").strip()
    if len(raw) >= 2 and raw[0] == raw[-1] and raw[0] in "\"'":
        raw = raw[1:-1].strip()
    if raw:
        return Path(os.path.abspath(os.path.expanduser(os.path.expandvars(raw)))).resolve()
    return (Path.home() / ".dazazuz").resolve()


# -- record helpers -------------------------------------------------------------

_HINTS: dict[type, dict[str, Any]] = {}


def _field_types(record_type: type) -> dict[str, Any]:
    hints = _HINTS.get(record_type)
    if hints is None:
        hints = typing.get_type_hints(record_type)
        _HINTS[record_type] = hints
    return hints


def _field_names(record: Any) -> set[str]:
    return {f.name for f in dataclasses.fields(record)}


def _store_extra(record: Any, key: str, value: Any) -> None:
    extras = getattr(record, "extras", None)
    if not isinstance(extras, dict):
        extras = {}
        record.extras = extras
    extras[key] = value


def _prepare_llm_mapping(record: LLMModelConfig, mapping: dict) -> dict:
    """The entry aliases: "api_base" for "base_url", and "context_limit" /
    "output_limit" folded into "limit" (keeping the other limit)."""
    mapping = dict(mapping)
    if "api_base" in mapping and "base_url" not in mapping:
        mapping["base_url"] = mapping.pop("api_base")
    if "context_limit" in mapping or "output_limit" in mapping:
        given = mapping.get("limit")
        limit = dict(given) if isinstance(given, dict) else dict(record.limit or {})
        if "context_limit" in mapping:
            limit["context"] = mapping.pop("context_limit")
        if "output_limit" in mapping:
            limit["output"] = mapping.pop("output_limit")
        mapping["limit"] = limit
    return mapping


def update_dataclass_from_dict(record: Any, mapping: dict) -> None:
    """Updates ``record`` in place from ``mapping``, recursing into nested
    records; keys that name no field go into the record's ``extras``."""
    if isinstance(record, LLMModelConfig):
        mapping = _prepare_llm_mapping(record, mapping)
    names = _field_names(record)
    for key, value in mapping.items():
        if key == "enabled" and "enable" in names and "enabled" not in names:
            key = "enable"
        elif key == "enable" and "enabled" in names and "enable" not in names:
            key = "enabled"
        if key not in names:
            _store_extra(record, key, value)
            continue
        current = getattr(record, key)
        if key == "llm" and isinstance(record, AppConfig):
            if isinstance(value, dict):
                for name, entry in value.items():
                    if not isinstance(entry, dict):
                        continue
                    target = current.get(name)
                    if target is None:
                        target = LLMModelConfig()
                        current[name] = target
                    update_dataclass_from_dict(target, entry)
            continue
        if dataclasses.is_dataclass(current) and isinstance(value, dict):
            update_dataclass_from_dict(current, value)
        elif isinstance(current, dict) and isinstance(value, dict):
            current.update(value)
        else:
            setattr(record, key, value)


_update_dataclass_from_dict = update_dataclass_from_dict


# -- environment overrides ------------------------------------------------------

_TRUE = {"true", "1", "yes", "on", "y"}
_FALSE = {"false", "0", "no", "off", "n"}


def _infer(text: str) -> Any:
    lowered = text.lower()
    if lowered in ("true", "yes", "on"):
        return True
    if lowered in ("false", "no", "off"):
        return False
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def _convert(text: str, declared: Any) -> Any:
    if declared is bool:
        lowered = text.lower()
        if lowered in _TRUE:
            return True
        if lowered in _FALSE:
            return False
        raise ConfigError(f"无法将值 '{text}' 转换为 bool 类型")
    if declared is int:
        try:
            return int(text)
        except ValueError:
            raise ConfigError(f"无法将值 '{text}' 转换为 int 类型") from None
    if declared is float:
        try:
            return float(text)
        except ValueError:
            raise ConfigError(f"无法将值 '{text}' 转换为 float 类型") from None
    if declared is str:
        return text
    container = typing.get_origin(declared) or declared
    if (isinstance(container, type) and dataclasses.is_dataclass(container)) or container is dict:
        # A container field replaced by a scalar would break every later read.
        label = getattr(container, "__name__", str(container))
        raise ConfigError(f"无法将值 '{text}' 转换为 {label} 类型")
    return _infer(text)


def _apply_override(root: AppConfig, key: str, value: str) -> None:
    parts = key[len(ENV_PREFIX):].lower().split("__")
    node: Any = root
    for part in parts[:-1]:
        if dataclasses.is_dataclass(node) and not isinstance(node, type):
            if part not in _field_names(node):
                raise ConfigError(f"未知配置环境变量嵌套路径: {key}")
            node = getattr(node, part)
        elif isinstance(node, dict):
            if part not in node:
                node[part] = LLMModelConfig() if node is root.llm else {}
            node = node[part]
        else:
            raise ConfigError(f"无法在非容器对象上导航路径: {key}")
    last = parts[-1]
    if dataclasses.is_dataclass(node) and not isinstance(node, type):
        names = _field_names(node)
        if last == "enabled" and "enable" in names:
            last = "enable"
        if isinstance(node, LLMModelConfig) and last in ("context_limit", "output_limit"):
            node.limit = dict(node.limit or {})
            node.limit["context" if last == "context_limit" else "output"] = int(value)
        elif last in names:
            setattr(node, last, _convert(value, _field_types(type(node))[last]))
        else:
            _store_extra(node, last, _infer(value))
    elif isinstance(node, dict):
        node[last] = _infer(value)
    else:
        raise ConfigError(f"无法在非容器对象上导航路径: {key}")


def _apply_environment(config: AppConfig) -> AppConfig:
    """Applies every ``TULM_*`` variable but ``TULM_HOME`` and
    ``TULM_ACP_TOKEN``. The host passes its whole environment, so an override
    that cannot be applied is reported and skipped rather than stopping the
    kernel; it leaves nothing half-applied."""
    for key, value in list(os.environ.items()):
        if not key.startswith(ENV_PREFIX) or key in NOT_SETTINGS:
            continue
        trial = copy.deepcopy(config)
        try:
            _apply_override(trial, key, value)
        except (ConfigError, ValueError, TypeError) as e:
            logger.warning("%s", e)
            continue
        config = trial
    return config


# -- load -----------------------------------------------------------------------

def load_config(custom_home: str | os.PathLike | None = None,
                custom_toml_path: str | os.PathLike | None = None) -> AppConfig:
    """Defaults, then the TOML file, then the environment overrides. An
    unreadable or invalid file raises :class:`ConfigError`; a missing one is
    no error."""
    config = AppConfig()
    if custom_toml_path is not None:
        toml_path = Path(custom_toml_path)
    else:
        home = Path(custom_home) if custom_home is not None else get_tulm_home()
        toml_path = home / CONFIG_FILE_NAME
    if toml_path.is_file():
        try:
            with open(toml_path, "rb") as f:
                data = tomllib.load(f)
            update_dataclass_from_dict(config, data)
        except Exception as e:
            raise ConfigError(f"解析配置文件失败 {toml_path}: {e}") from e
    config = _apply_environment(config)
    if not config.llm:
        config.llm["openai"] = LLMModelConfig()
    return config


def get_active_llm_config(config: AppConfig) -> tuple[str, LLMModelConfig]:
    """The entry to use when none is named: the first enabled entry marked
    ``default = true``, else the first enabled one, else the first one."""
    for name, entry in config.llm.items():
        extras = entry.extras if isinstance(entry.extras, dict) else {}
        if entry.is_enabled and extras.get("default") is True:
            return name, entry
    for name, entry in config.llm.items():
        if entry.is_enabled:
            return name, entry
    for name, entry in config.llm.items():
        return name, entry
    entry = LLMModelConfig()
    config.llm["openai"] = entry
    return "openai", entry
