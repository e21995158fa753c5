"""The older-application launcher: the environment synchronised from the
desktop database and the provider file llm.json, then uv."""

import json
import os
import sqlite3
import stat

import pytest

from clitools import ToolEnv, tree

MIRROR = "http://127.0.0.1:9/mirror"


def make_db(path, meta=(), provider=None, settings=(), tables=("meta", "provider", "setting")):
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        if "meta" in tables:
            db.execute("CREATE TABLE meta (field TEXT PRIMARY KEY, value TEXT)")
            db.executemany("INSERT INTO meta VALUES (?, ?)", meta)
        if "provider" in tables:
            db.execute("CREATE TABLE provider (type TEXT, is_custom INTEGER, model TEXT, fast_model TEXT, "
                       "chat_model TEXT)")
            db.execute("INSERT INTO provider VALUES ('openai', 0, 'x', 'y', 'z')")
            if provider is not None:
                db.execute("INSERT INTO provider VALUES ('pelm', 0, ?, ?, ?)", provider)
        if "setting" in tables:
            db.execute("CREATE TABLE setting (category TEXT, field TEXT, value TEXT)")
            db.executemany("INSERT INTO setting VALUES ('runtime', ?, ?)", settings)
            db.execute("INSERT INTO setting VALUES ('ui', 'pip_index', 'https://ignored.example/simple')")
    db.close()


@pytest.fixture
def launcher(tmp_path, tulm_env):
    t = ToolEnv(tmp_path, tulm_env)
    t.fake("uv")
    (t.cwd / "desktop").mkdir()
    t.env["TULM_PACKAGE_MIRROR"] = MIRROR
    t.resources = os.path.join(os.path.realpath(t.cwd), "desktop", "resources")
    t.db = t.user_data / "tulm"
    t.llm = t.home / ".dazazuz" / "config" / "llm.json"
    return t


ZETA = {"model": "z-1", "default": True, "type": "openai", "max_tokens": 4096, "api_key": "zk",
        "enable": True, "base_url": "https://z.example/v1", "name": "Zeta"}


def test_full_sync(launcher):
    make_db(launcher.db,
            meta=[("pelmarook-api", "https://h.example/api/"), ("pelmarook-key", '"sk-1"')],
            provider=("m-main", None, ""),
            settings=[("pip_index", "https://user:s3cret@pypi.example.test/simple"),
                      ("npm_registry", "https://npm.example.test/"), ("other", "x"), ("npm_registry", "")])
    launcher.llm.parent.mkdir(parents=True)
    launcher.llm.write_text(json.dumps({"zeta": ZETA, "Pelmarook": {"enable": False, "api_key": "old"}}))
    launcher.llm.chmod(0o644)
    original_path = f"{launcher.bin}//:{launcher.util}/./::{launcher.bin}"
    launcher.env["PATH"] = original_path

    result = launcher.run(["--debug", "task"], env={"TULM_LOG": "-4", "FAKE_UV_EXIT": "7"})
    assert result.returncode == 7, result.stderr
    seen = launcher.record("uv")
    assert seen["argv"][1:] == ["run", "--directory", launcher.resources + "/dazazuz", "-m", "dazazuz",
                                "--debug", "task"]
    env = seen["env"]
    ud = str(launcher.user_data)
    venv = str(launcher.cache / "tulm-runtimes" / "venv")
    assert env["PATH"] == ":".join([
        launcher.resources + "/bin", launcher.resources + "/bin-linux", ud + "/bin", venv + "/bin", ud,
        str(launcher.cache / "tulm-runtimes" / "node" / "bin"), str(launcher.bin), str(launcher.util)])
    want = {
        "TULM_PRO_HOME": ud,
        "PYTHONPATH": launcher.resources + "/dazazuz",
        "PYTHONIOENCODING": "UTF-8",
        "PYTHONUNBUFFERED": "1",
        "UV_PYTHON": "3.12",
        "UV_MANAGED_PYTHON": "true",
        "MODEL_PROVIDER": "pelmarook",
        "PELMAROOK_API": "https://h.example/api/",
        "PELMAROOK_API_KEY": "sk-1",
        "PELMAROOK_BASE_URL": "https://h.example/api/v1",
        "PELMAROOK_MODEL": "m-main",
        "PELMAROOK_FAST_MODEL": "tulm-fast",
        "PELMAROOK_CHAT_MODEL": "tulm-chat",
        "OPENAI_FAST_MODEL": "tulm-fast",
        "OPENAI_CHAT_MODEL": "tulm-chat",
        "PIP_FIND_LINKS": "https://user:s3cret@pypi.example.test/simple",
        "PIP_INDEX_URL": "https://user:s3cret@pypi.example.test/simple",
        "UV_INDEX": "https://user:s3cret@pypi.example.test/simple",
        "UV_SYSTEM_CERTS": "true",
        "UV_PROJECT_ENVIRONMENT": venv,
        "VIRTUAL_ENV": venv,
        "UV_PYTHON_INSTALL_MIRROR": MIRROR + "/-/binary/python-build-standalone/",
        "PLAYWRIGHT_CDN_MIRRORS": MIRROR + "/-/binary/playwright",
        "NPM_CONFIG_REGISTRY": "https://npm.example.test/",
        # From the provider file's new default entry.
        "OPENAI_API_KEY": "sk-1",
        "OPENAI_BASE_URL": "https://h.example/api/v1",
        "OPENAI_MODEL": "m-main",
    }
    assert {k: env.get(k) for k in want} == want

    assert launcher.llm.read_text() == """{
  "Pelmarook": {
    "api_key": "sk-1",
    "base_url": "https://h.example/api/v1",
    "enable": true,
    "max_tokens": 12000,
    "model": "m-main",
    "type": "pelm",
    "name": "",
    "default": true
  },
  "zeta": {
    "api_key": "zk",
    "base_url": "https://z.example/v1",
    "enable": true,
    "max_tokens": 4096,
    "model": "z-1",
    "type": "openai",
    "name": "Zeta",
    "default": true
  }
}"""
    assert stat.S_IMODE(launcher.llm.stat().st_mode) == 0o600
    assert tree(launcher.llm.parent) == ["llm.json"]

    stderr = result.stderr.decode()
    assert "s3cret" not in stderr and "sk-1" not in stderr
    assert 'msg="SyncEnv: applying setting" field=pip_index value=https://pypi.example.test/simple' in stderr


def run_env(launcher, **kwargs):
    result = launcher.run(["task"], **kwargs)
    assert result.returncode == 0, result.stderr
    return result, launcher.record("uv")["env"]


def test_uv_python_of_the_user_is_kept(launcher):
    _, env = run_env(launcher, env={"UV_PYTHON": "3.11", "UV_MANAGED_PYTHON": ""})
    assert env["UV_PYTHON"] == "3.11"
    assert env["UV_MANAGED_PYTHON"] == "true"


def test_no_database(launcher):
    _, env = run_env(launcher, env={"PELMAROOK_API": None})
    assert not any(k.startswith("PELMAROOK_") or k.startswith("OPENAI_") for k in env)
    assert "MODEL_PROVIDER" not in env
    assert not launcher.llm.exists(), "nothing to add without an address"


def test_garbage_database(launcher):
    launcher.db.parent.mkdir(parents=True)
    launcher.db.write_bytes(b"this is not a database" * 100)
    result, env = run_env(launcher)
    assert result.stderr.decode().startswith("syncEnv err: ")
    assert "PATH" in env and env["PYTHONIOENCODING"] == "UTF-8", "the base environment is still set"


@pytest.mark.parametrize("tables", [("meta",), ("provider",), ()])
def test_missing_tables_are_no_error(launcher, tables):
    make_db(launcher.db, meta=[("pelmarook-api", "https://h.example")], provider=("m", "f", "c"), tables=tables)
    result, env = run_env(launcher)
    assert b"syncEnv err" not in result.stderr
    assert ("MODEL_PROVIDER" in env) == ("provider" in tables)


def test_null_setting_is_an_error(launcher):
    make_db(launcher.db, settings=[("npm_registry", "https://npm.example.test/"), ("pip_index", None)])
    result, env = run_env(launcher)
    assert result.stderr.decode().startswith("syncEnv err: scan runtime setting: ")
    assert env["NPM_CONFIG_REGISTRY"] == "https://npm.example.test/", "what came before the failure stays"


def test_invalid_provider_file_is_left_alone(launcher):
    make_db(launcher.db, meta=[("pelmarook-api", "https://h.example")], provider=("m", "f", "c"))
    launcher.llm.parent.mkdir(parents=True)
    launcher.llm.write_text('{"pelmarook": ')
    result, env = run_env(launcher)
    assert result.stderr.decode().startswith("syncConfig err: parse llm config: ")
    assert launcher.llm.read_text() == '{"pelmarook": '
    assert env["OPENAI_BASE_URL"] == "https://h.example/v1", "from the database, not the file"


@pytest.mark.parametrize("key,api,want_key,want_base", [
    ("plain-key", "https://h.example/", "plain-key", "https://h.example/v1"),
    ('"quoted"', "https://h.example/v1/", "quoted", "https://h.example/v1"),
    ("", "", "", ""),
])
def test_hosted_service_values(launcher, key, api, want_key, want_base):
    make_db(launcher.db, meta=[("pelmarook-api", api), ("pelmarook-key", key)], provider=(None, "f", None))
    _, env = run_env(launcher)
    assert env["PELMAROOK_API_KEY"] == want_key
    assert env["PELMAROOK_BASE_URL"] == want_base
    assert env["PELMAROOK_MODEL"] == "auto"
    assert env["PELMAROOK_FAST_MODEL"] == "f"
    assert env["PELMAROOK_CHAT_MODEL"] == "tulm-chat"


def test_enabled_hosted_entry_is_not_rewritten(launcher):
    make_db(launcher.db, meta=[("pelmarook-api", "https://h.example")], provider=("m", "f", "c"))
    launcher.llm.parent.mkdir(parents=True)
    text = json.dumps({"PELMAROOK": {"enable": True, "default": True, "api_key": "mine",
                                     "base_url": "https://mine.example/v1", "model": "my-model"}})
    launcher.llm.write_text(text)
    _, env = run_env(launcher)
    assert launcher.llm.read_text() == text
    assert (env["OPENAI_API_KEY"], env["OPENAI_BASE_URL"], env["OPENAI_MODEL"]) == (
        "mine", "https://mine.example/v1", "my-model")


def test_index_on_the_official_host_needs_no_mirror(launcher):
    make_db(launcher.db, settings=[("pip_index", "https://files.pythonhosted.org/simple")])
    _, env = run_env(launcher)
    assert env["PIP_INDEX_URL"] == "https://files.pythonhosted.org/simple"
    assert "UV_PYTHON_INSTALL_MIRROR" not in env and "PLAYWRIGHT_CDN_MIRRORS" not in env


def test_no_home_puts_nothing_relative_anywhere(launcher):
    result, env = run_env(launcher, env={"HOME": None, "XDG_CACHE_HOME": None,
                                         "PELMAROOK_API": "https://h.example"})
    assert env["PATH"].split(":") == [launcher.resources + "/bin", launcher.resources + "/bin-linux",
                                      str(launcher.bin), str(launcher.util)]
    assert result.stderr.decode().startswith("syncConfig err: mkdir config dir: ")
    assert os.listdir(launcher.cwd) == ["desktop"]
