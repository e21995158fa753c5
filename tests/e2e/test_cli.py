"""The entry point: root help, and every other command line handed to the
older application through uv."""

import json
import os
import stat
from pathlib import Path

import pytest

from conftest import log_records, run_tulmpro

GOLDEN_HELP = (Path(__file__).parent / "golden" / "root_help.txt").read_bytes()

FAKE_UV = """#!/usr/bin/python3
import json, os, signal, sys
with open(os.environ["FAKE_UV_OUT"], "w") as f:
    json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, f)
if os.environ.get("FAKE_UV_SIGNAL"):
    os.kill(os.getpid(), signal.SIGTERM)
sys.exit(int(os.environ.get("FAKE_UV_EXIT", "0")))
"""


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--help", "serve"], ["-h", "nonsense", "--x"]])
def test_root_help_is_byte_exact(tulm_env, args):
    env = dict(tulm_env, HOME="/tulm-test-home")  # never created: help reads nothing there
    result = run_tulmpro(args, env)
    assert result.returncode == 0
    assert result.stdout == GOLDEN_HELP
    assert result.stderr == b""


@pytest.fixture
def fake_uv(tmp_path, tulm_env):
    """A fake uv on PATH; returns (env, cwd, read) where read() gives what uv saw."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    uv = bin_dir / "uv"
    uv.write_text(FAKE_UV)
    uv.chmod(uv.stat().st_mode | stat.S_IXUSR)
    cwd = tmp_path / "cwd"
    (cwd / "desktop").mkdir(parents=True)  # makes ResourcesDir cwd/desktop/resources
    out = tmp_path / "uv.json"
    env = dict(tulm_env, PATH=f"{bin_dir}:/usr/bin:/bin", FAKE_UV_OUT=str(out))

    def read():
        return json.loads(out.read_text())

    return env, cwd, read


@pytest.mark.parametrize("args,forwarded", [
    (["foo", "bar"], ["foo", "bar"]),
    ([], []),
    (["-help"], ["-help"]),
    (["help"], ["help"]),
    (["Serve", "-listen", "x"], ["Serve", "-listen", "x"]),
    (["-c", "/x", "--debug"], ["-c", "/x", "--debug"]),
    (["run", "a", "b"], ["run", "a", "b"]),
])
def test_other_command_lines_run_the_older_application(fake_uv, args, forwarded):
    env, cwd, read = fake_uv
    env["PYTHONIOENCODING"] = "latin-1"
    result = run_tulmpro(args, env, cwd=cwd)
    assert result.returncode == 0, result.stderr
    seen = read()
    resources = os.path.join(os.path.realpath(cwd), "desktop", "resources")
    assert seen["argv"] == ["run", "--directory", resources + "/dazazuz", "-m", "dazazuz", *forwarded]
    assert seen["env"]["PYTHONIOENCODING"] == "UTF-8"
    assert seen["env"]["PYTHONUNBUFFERED"] == "1"
    assert seen["env"]["TULM_LOCAL_API_TOKEN"] == env["TULM_LOCAL_API_TOKEN"], "the whole environment is inherited"


@pytest.mark.parametrize("uv_env,status", [
    ({"FAKE_UV_EXIT": "3"}, 3),
    ({"FAKE_UV_EXIT": "0"}, 0),
    ({"FAKE_UV_SIGNAL": "1"}, 255),
])
def test_exit_status_follows_uv(fake_uv, uv_env, status):
    env, cwd, _ = fake_uv
    result = run_tulmpro(["foo"], dict(env, **uv_env), cwd=cwd)
    assert result.returncode == status


def test_missing_uv_is_reported(fake_uv, tmp_path):
    env, cwd, _ = fake_uv
    env["PATH"] = str(tmp_path / "no-such-dir")
    result = run_tulmpro(["foo"], env, cwd=cwd)
    assert result.returncode == 1
    assert result.stderr.startswith(b"cmd run error: "), result.stderr
    assert b"uv" in result.stderr


def test_log_level_comes_from_the_default_config_dir(tulm_env, tmp_path):
    # TULM_HOME names a directory whose app file asks for debug records; the
    # default one (under HOME) asks for errors only. An unknown command
    # writes a debug record before it fails for want of uv.
    home_conf = Path(tulm_env["HOME"]) / ".dazazuz"
    home_conf.mkdir()
    (home_conf / "tulmpro.toml").write_text('schema_version = 1\n[log]\nlevel = "error"\n')
    (Path(tulm_env["TULM_HOME"]) / "tulmpro.toml").write_text('schema_version = 1\n[log]\nlevel = "debug"\n')
    env = dict(tulm_env, PATH=str(tmp_path / "nowhere"))
    quiet = run_tulmpro(["serve", "-listen", "0.0.0.0:1"], env)
    assert quiet.returncode == 1
    assert log_records(quiet.stderr.decode()) == [], "the error report is an info record, hidden at error level"

    loud = run_tulmpro(["foo"], dict(env, TULM_LOG="-4"))
    records = log_records(loud.stderr.decode())
    assert any("level=DEBUG msg=\"Command not found, defaulting to tulmapp\" args=[foo]" in r for r in records), records
