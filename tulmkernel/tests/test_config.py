"""Settings: the kernel home, the layered load and the active entry."""

import logging
from pathlib import Path

import pytest

from tulm_kernel.config import (
    AppConfig,
    ConfigError,
    LLMModelConfig,
    get_active_llm_config,
    get_tulm_home,
    load_config,
    update_dataclass_from_dict,
)


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    """A user home at a known place, and no TULM_HOME."""
    monkeypatch.delenv("TULM_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    return monkeypatch


@pytest.mark.parametrize("raw,expected", [
    ('"{tmp}/quoted home"', "{tmp}/quoted home"),
    ("  '{tmp}/single'  ", "{tmp}/single"),
    ("$KHOME_BASE/expanded", "{tmp}/expanded"),
    ("   ", "{tmp}/user/.dazazuz"),
    ("", "{tmp}/user/.dazazuz"),
])
def test_kernel_home(clean_env, tmp_path, raw, expected):
    clean_env.setenv("KHOME_BASE", str(tmp_path))
    clean_env.setenv("TULM_HOME", raw.format(tmp=tmp_path))
    assert get_tulm_home() == Path(expected.format(tmp=tmp_path)).resolve()


def test_defaults_without_file_or_variables(clean_env, tmp_path):
    config = load_config(custom_home=tmp_path)
    assert list(config.llm) == ["openai"]
    entry = config.llm["openai"]
    assert entry == LLMModelConfig()
    assert (entry.model, entry.base_url, entry.max_tokens, entry.temperature) == \
        ("gpt-4o", "https://api.openai.com/v1", 8192, 0.1)
    assert (entry.context_limit, entry.output_limit) == (128000, 8192)
    assert config.max_context_compaction_retries == 6
    assert config.context_manager.max_tokens == 100000
    assert config.script_bridge.deny_tools == "finish"
    # A custom file that does not exist is ignored the same way.
    assert load_config(custom_toml_path=tmp_path / "missing.toml") == config


@pytest.mark.parametrize("variables,check", [
    ({"TULM_LLM__GATEWAY__BASE_URL": "http://127.0.0.1:1/v1"},
     lambda c: c.llm["gateway"].base_url == "http://127.0.0.1:1/v1" and c.llm["gateway"].model == "gpt-4o"
     and list(c.llm) == ["gateway"]),
    ({"TULM_SKILLS__ENABLED": "n"}, lambda c: c.skills.enabled is False),
    ({"TULM_SKILLS__ENABLED": "y"}, lambda c: c.skills.enabled is True),
    ({"TULM_EXTRAS__FLAG": "y"}, lambda c: c.extras == {"flag": "y"}),
    ({"TULM_LOG": "-4", "TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS": "on"},
     lambda c: c.extras == {"log": -4, "orchestrator_max_active_runs": True}),
    ({"TULM_WORKDIR": "/w"}, lambda c: c.workdir == "/w"),
    ({"TULM_LLM__X__ENABLED": "false", "TULM_LLM__X__CONTEXT_LIMIT": "32000"},
     lambda c: c.llm["x"].enable is False and c.llm["x"].limit == {"context": 32000, "output": 8192}),
    ({"TULM_BASH__DEFAULT_TIMEOUT": "2.5", "TULM_CONTEXT_MANAGER__MAX_TOKENS": "5000"},
     lambda c: c.bash.default_timeout == 2.5 and c.context_manager.max_tokens == 5000),
    ({"TULM_SUBTASK__X": "1.5"}, lambda c: c.subtask.extras == {"x": 1.5}),
])
def test_environment_overrides(clean_env, tmp_path, variables, check):
    for key, value in variables.items():
        clean_env.setenv(key, value)
    assert check(load_config(custom_home=tmp_path))


@pytest.mark.parametrize("key,value,message", [
    ("TULM_FOO__BAR", "1", "未知配置环境变量嵌套路径: TULM_FOO__BAR"),
    ("TULM_WORKDIR__X__Y", "1", "无法在非容器对象上导航路径: TULM_WORKDIR__X__Y"),
    ("TULM_BASH__DEFAULT_TIMEOUT", "abc", "无法将值 'abc' 转换为 float 类型"),
    ("TULM_SKILLS__ENABLED", "maybe", "无法将值 'maybe' 转换为 bool 类型"),
    ("TULM_SUBTASK__MAX_DEPTH", "2.5", "无法将值 '2.5' 转换为 int 类型"),
    ("TULM_LLM__BAD__NOPE__X", "1", "未知配置环境变量嵌套路径: TULM_LLM__BAD__NOPE__X"),
    ("TULM_SKILLS", "1", "无法将值 '1' 转换为 SkillsConfig 类型"),
])
def test_failing_override_warns_and_is_skipped(clean_env, tmp_path, caplog, key, value, message):
    """The host passes its whole environment: one bad variable must not stop
    the kernel, and must leave nothing half-applied."""
    clean_env.setenv(key, value)
    with caplog.at_level(logging.WARNING):
        config = load_config(custom_home=tmp_path)
    assert message in [r.getMessage() for r in caplog.records]
    default = AppConfig()
    default.llm["openai"] = LLMModelConfig()
    assert config == default


def test_file_then_environment(clean_env, tmp_path):
    (tmp_path / "dazazuz.toml").write_text("""
workdir = "from-file"
unknown_top = 3

[llm.x]
model = "mx"
context_limit = 32000
api_base = "http://127.0.0.1:2/v1"
default = true

[llm.off]
enabled = false

[context_manager]
max_tokens = 777
""")
    clean_env.setenv("TULM_LLM__X__MODEL", "from-env")
    config = load_config(custom_home=tmp_path)
    assert config.workdir == "from-file" and config.extras == {"unknown_top": 3}
    assert config.llm["x"].limit == {"context": 32000, "output": 8192}
    assert config.llm["x"].base_url == "http://127.0.0.1:2/v1"
    assert config.llm["x"].model == "from-env"
    assert config.llm["off"].enable is False
    assert config.context_manager.max_tokens == 777
    assert get_active_llm_config(config)[0] == "x"


def test_invalid_file_stops_the_load(clean_env, tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text("this is = = not toml")
    with pytest.raises(ConfigError, match=f"解析配置文件失败 {path}: "):
        load_config(custom_toml_path=path)


@pytest.mark.parametrize("entries,expected", [
    ({"a": {}, "b": {"default": True}}, "b"),
    ({"a": {"enabled": False}, "b": {}}, "b"),
    ({"a": {"enabled": False, "default": True}, "b": {}}, "b"),
    ({"a": {"enabled": False}, "b": {"enable": False}}, "a"),
    ({}, "openai"),
])
def test_active_entry(entries, expected):
    config = AppConfig()
    update_dataclass_from_dict(config, {"llm": entries})
    name, entry = get_active_llm_config(config)
    assert name == expected and config.llm[name] is entry


def test_update_keeps_the_other_limit():
    entry = LLMModelConfig(limit={"context": 1000, "output": 50})
    update_dataclass_from_dict(entry, {"output_limit": 99, "colour": "red"})
    assert entry.limit == {"context": 1000, "output": 99}
    assert entry.extras == {"colour": "red"}
