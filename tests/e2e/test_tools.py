"""The runtime commands: bun, git, node, npm, npx and uv find their tool (or
download Bun or Node.js) and run it in the foreground, passing its exit
status through."""

import os
import signal
import stat
import subprocess

import pytest

from clitools import (FAKE_TOOL, FakeMirror, ToolEnv, bun_archive_name, node_archive_name, tar_gz_bytes, tree,
                      write_exe, zip_bytes)
from conftest import log_records, tulmpro_bin, wait_until

BUN_FOLDER = "bun-v1.3.9"
FAKE_BUN = '#!/bin/sh\necho fake-bun "$@"\n'


@pytest.fixture
def tools(tmp_path, tulm_env):
    return ToolEnv(tmp_path, tulm_env)


@pytest.fixture
def mirror(tmp_path, tools):
    m = FakeMirror(tmp_path)
    tools.env["TULM_PACKAGE_MIRROR"] = m.url
    yield m
    m.close()


@pytest.mark.parametrize("tool_env,status", [
    ({"FAKE_NODE_EXIT": "3"}, 3),
    ({"FAKE_NODE_EXIT": "0"}, 0),
    ({"FAKE_NODE_SIGNAL": "1"}, 255),
])
def test_exit_status_passes_through(tools, tool_env, status):
    tools.fake("node")
    result = tools.run(["node"], env=tool_env)
    assert result.returncode == status, result.stderr
    assert log_records(result.stderr.decode()) == [], "no record of its own"


def test_arguments_and_path_reach_the_tool_unchanged(tools):
    tools.fake("node")
    result = tools.run(["node", "--", "-h", "x"])
    assert result.returncode == 0, result.stderr
    seen = tools.record("node")
    assert seen["argv"][1:] == ["--", "-h", "x"]
    assert seen["env"]["PATH"] == f"{tools.bin}:{tools.bin}:{tools.util}", "its own directory first"
    assert seen["env"]["TULM_LOCAL_API_TOKEN"] == tools.env["TULM_LOCAL_API_TOKEN"], "the whole environment"


def test_a_node_that_is_tulmpro_is_passed_over(tools):
    (tools.bin / "node").symlink_to(tulmpro_bin())
    electron = tools.fake("electron", into=tools.root / "app")
    result = tools.run(["node", "app.js"], env={"TULM_ELECTRON_BIN": str(electron)})
    assert result.returncode == 0, result.stderr
    seen = tools.record("electron")
    assert seen["argv"][1:] == ["app.js"]
    assert seen["env"]["ELECTRON_RUN_AS_NODE"] == "1"
    assert seen["env"]["PATH"] == tools.env["PATH"], "Electron's directory is not put on PATH"


def test_git_runs_with_the_environment_unchanged(tools):
    tools.fake("git")
    result = tools.run(["git", "status", "--short"], env={"FAKE_GIT_EXIT": "1"})
    assert result.returncode == 1
    seen = tools.record("git")
    assert seen["argv"][1:] == ["status", "--short"]
    assert seen["env"]["PATH"] == tools.env["PATH"]


def test_a_tool_that_cannot_start_is_one_info_record(tools):
    write_exe(tools.bin / "node", "#!/nonexistent/interpreter\n")
    result = tools.run(["node"])
    assert result.returncode == 1
    records = log_records(result.stderr.decode())
    assert len(records) == 1 and "level=INFO" in records[0], records
    assert str(tools.bin / "node") in records[0]


def test_interrupt_of_the_group_ends_the_tool_and_tulmpro_with_255(tools):
    mark = tools.root / "started"
    write_exe(tools.bin / "node", f"#!/bin/sh\n: > '{mark}'\nexec /bin/sleep 30\n")
    proc = subprocess.Popen([tulmpro_bin(), "node"], env=tools.env, cwd=tools.cwd, process_group=0,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_until(mark.exists, timeout=10, message="the tool never started")
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=10) == 255
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def test_missing_git_and_uv_are_reported(tools, mirror):
    result = tools.run(["git", "status"])
    assert result.returncode == 1
    records = log_records(result.stderr.decode())
    assert len(records) == 1
    assert "git not found. Please install Git using 'brew install git' or from " in records[0]
    assert mirror.requests() == [], "git is never downloaded"

    result = tools.run(["uv", "--version"])
    assert result.returncode == 1
    assert 'msg="uv not found"' in result.stderr.decode()


def test_uv_runs_with_its_directory_first_and_a_debug_record(tools):
    tools.fake("uv")
    result = tools.run(["uv", "pip", "list"], env={"TULM_LOG": "-4"})
    assert result.returncode == 0, result.stderr
    assert tools.record("uv")["argv"][1:] == ["pip", "list"]
    assert any('msg="executing uv"' in r and f"path={tools.bin}/uv" in r and 'args="[pip list]"' in r
               for r in log_records(result.stderr.decode()))


def publish_bun(mirror, entries=None, digest=None):
    entries = entries if entries is not None else [("bun-linux-x64/", None, 0o755),
                                                   ("bun-linux-x64/bunx", "#!/bin/sh\necho bunx\n", 0o755),
                                                   ("bun-linux-x64/bun", FAKE_BUN, 0o644)]
    mirror.publish(BUN_FOLDER, bun_archive_name(), zip_bytes(entries), digest=digest)


def scratch_left(tools):
    return [p for d in (tools.user_data, tools.tmp) if d.exists() for p in os.listdir(d) if p.startswith("bun-extract")]


def test_bun_is_downloaded_once_and_run(tools, mirror):
    publish_bun(mirror)
    result = tools.run(["bun", "--version"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (f"Bun not found. Downloading v1.3.9 from 127.0.0.1:{mirror.port}...\n"
                                      "fake-bun --version\n")
    bun = tools.user_data / "bin" / "bun"
    assert stat.S_IMODE(bun.stat().st_mode) == 0o755
    assert mirror.requests() == [f"/-/binary/bun/{BUN_FOLDER}/{bun_archive_name()}",
                                 f"/-/binary/bun/{BUN_FOLDER}/SHASUMS256.txt"]
    assert scratch_left(tools) == []

    again = tools.run(["bun", "x", "y"])
    assert again.returncode == 0
    assert again.stdout.decode() == "fake-bun x y\n"
    assert len(mirror.requests()) == 2


def test_bun_on_path_wins(tools, mirror):
    tools.fake("bun")
    assert tools.run(["bun", "run"]).returncode == 0
    assert tools.record("bun")["argv"][1:] == ["run"]
    assert mirror.requests() == []


@pytest.mark.parametrize("case,message", [
    ("digest", f"checksum mismatch for {bun_archive_name()}"),
    ("404", "failed to download Bun: 404 Not Found"),
    ("no list", f"SHASUMS256.txt for {bun_archive_name()}: 404 Not Found"),
    ("no bun", "could not find bun binary in zip"),
    ("folder named bun", "could not find bun binary in zip"),
])
def test_bun_install_failures_leave_nothing(tools, mirror, case, message):
    if case == "digest":
        publish_bun(mirror, digest="ab" * 32)
    elif case == "no list":
        publish_bun(mirror)
        (mirror.root / BUN_FOLDER / "SHASUMS256.txt").unlink()
    elif case == "no bun":
        publish_bun(mirror, [("bun-linux-x64/bunx", FAKE_BUN, 0o755), ("bun-linux-x64/bun.exe", FAKE_BUN, 0o755)])
    elif case == "folder named bun":
        publish_bun(mirror, [("bun/", None, 0o755), ("bun/README", "x", 0o644)])
    result = tools.run(["bun", "--version"])
    assert result.returncode == 1
    assert message in result.stderr.decode(), result.stderr
    assert not (tools.user_data / "bin" / "bun").exists()
    assert scratch_left(tools) == []


def test_bun_without_a_home_installs_nothing_relative(tools, mirror):
    publish_bun(mirror)
    result = tools.run(["bun", "--version"], env={"HOME": None, "XDG_CONFIG_HOME": None})
    assert result.returncode == 1
    assert "no user data directory to install it into" in result.stderr.decode(), result.stderr
    assert os.listdir(tools.cwd) == []
    assert mirror.requests() == []


def test_two_first_runs_at_once_both_succeed(tmp_path, tools):
    slow = FakeMirror(tmp_path / "slow", delay=1.0)
    try:
        publish_bun(slow)
        env = dict(tools.env, TULM_PACKAGE_MIRROR=slow.url)
        procs = [subprocess.Popen([tulmpro_bin(), "bun", "--version"], env=env, cwd=tools.cwd,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(2)]
        outs = [p.communicate(timeout=30) for p in procs]
        assert [p.returncode for p in procs] == [0, 0], outs
        assert all(out.endswith(b"fake-bun --version\n") for out, _ in outs)
        assert tree(tools.user_data / "bin") == ["bun"]
        assert stat.S_IMODE((tools.user_data / "bin" / "bun").stat().st_mode) == 0o755
        assert scratch_left(tools) == []
    finally:
        slow.close()


def publish_node(mirror, with_npx=True):
    top = node_archive_name()[:-len(".tar.gz")]
    entries = [(f"{top}/bin/node", "#!/bin/sh\necho v22.22.1\n", 0o755)]
    if with_npx:
        entries.append((f"{top}/bin/npx", FAKE_TOOL, 0o755))
    mirror.publish("v22.22.1", node_archive_name(), tar_gz_bytes(entries))


def test_npx_without_node_downloads_it(tools, mirror):
    publish_node(mirror)
    result = tools.run(["npx", "cowsay", "hi"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == f"Node.js not found. Downloading v22.22.1 from 127.0.0.1:{mirror.port}...\n"
    seen = tools.record("npx")
    managed_bin = tools.cache / "tulm-runtimes" / "node" / "bin"
    assert seen["argv"] == [str(managed_bin / "npx"), "cowsay", "hi"]
    assert seen["env"]["PATH"].split(":")[0] == str(managed_bin)


def test_npx_missing_from_the_managed_node(tools, mirror):
    publish_node(mirror, with_npx=False)
    result = tools.run(["npx", "x"])
    assert result.returncode == 1
    npx = tools.cache / "tulm-runtimes" / "node" / "bin" / "npx"
    assert f"npx not found in managed Node.js: stat {npx}: no such file or directory" in result.stderr.decode()
