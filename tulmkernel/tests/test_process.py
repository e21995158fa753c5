"""The process manager and the bash tool with a real /bin/bash: results,
time-outs and cancels that kill the whole process group, progress, local
service addresses, background jobs and bounded memory."""

import asyncio
import os
import signal
import time
import tracemalloc
from pathlib import Path

import pytest

from conftest import wait_until
from tulm_kernel.exec.output import OutputCollector, UrlScanner
from tulm_kernel.exec.process import ProcessManager, ProcessTimeoutError, kill_all_jobs
from tulm_kernel.tools.base import ToolContext
from tulm_kernel.tools.builtin import BashTool


def running(marker):
    """Pids of live processes whose command line holds ``marker``."""
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmdline and state != "Z":
            pids.append(int(entry.name))
    return pids


async def until_running(marker, timeout=5.0):
    """Waits on the event loop (the command starts on it) until ``marker``
    runs."""
    deadline = time.monotonic() + timeout
    while not running(marker):
        assert time.monotonic() < deadline, f"{marker} did not start"
        await asyncio.sleep(0.01)


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    return root


@pytest.fixture
def manager(ws, tmp_path):
    pm = ProcessManager(ws, "s1", home=tmp_path / "home")
    yield pm
    pm.shutdown()


def bash(ctx, tool=None, **args):
    return asyncio.run((tool or BashTool()).execute("call-1", args, ctx))


@pytest.fixture
def ctx(ws, manager):
    return ToolContext(workspace_root=ws, session_id="s1", task_id="t1", process_manager=manager)


# -- results ---------------------------------------------------------------------------

HEAD = "a" * 20000
TAIL = "b" * 20000


@pytest.mark.parametrize("command,is_error,content", [
    ("echo hi; exit 3", True, "命令执行退出码 3\n输出内容:\nhi\n"),
    ("true", False, "(命令已执行，无输出)"),
    ("echo '  '", False, "(命令已执行，无输出)"),
    ("read x; echo \"rc=$?\"", False, "rc=1\n"),
    ("echo err >&2", False, "err\n"),
    ("printf 'a%.0s' $(seq 20000); printf 'c%.0s' $(seq 60000); printf 'b%.0s' $(seq 20000)", False,
     HEAD + "\n\n... [Output truncated: omitted 60000 characters] ...\n\n" + TAIL),
    ("echo 'serving on http://localhost:3000/app now'", False,
     "serving on http://localhost:3000/app now\n\n\n[Detected local service URLs: http://localhost:3000/app]"),
    ("echo 'see http://example.com:3000/app and http://10.0.0.1:8080'", False,
     "see http://example.com:3000/app and http://10.0.0.1:8080\n"),
    ("echo http://127.0.0.1:8080; echo https://0.0.0.0:443/x; echo http://127.0.0.1:8080", False,
     "http://127.0.0.1:8080\nhttps://0.0.0.0:443/x\nhttp://127.0.0.1:8080\n\n\n"
     "[Detected local service URLs: http://127.0.0.1:8080, https://0.0.0.0:443/x]"),
    ("   ", True, "错误: command 不能为空"),
    ("echo partial; kill -9 $$", True, "命令执行退出码 -9\n输出内容:\npartial\n"),
    ("printf 'ok\\377\\n'", False, "ok\ufffd\n"),
], ids=["exit code", "no output", "blank output", "stdin at EOF", "stderr merged", "truncated", "local URL",
        "other hosts", "distinct URLs", "empty command", "killed shell", "broken UTF-8"])
def test_bash_results(ctx, command, is_error, content):
    result = bash(ctx, command=command)
    assert (result.is_error, result.content) == (is_error, content)


def test_bash_environment_and_working_directory(ctx, ws):
    (ws / "sub").mkdir()
    ctx.script_env = {"TULM_ENDPOINT": "unix:///x.sock", "PYTHONPATH": "/bridge"}
    result = bash(ctx, command='echo "$TULM_TOOL_CALL_ID $TULM_ENDPOINT $PYTHONPATH"; pwd', cwd="sub")
    assert result.content == f"call-1 unix:///x.sock /bridge\n{ws / 'sub'}\n"
    assert result.metadata == {"exit_code": 0, "detected_urls": []}
    missing = bash(ctx, command="true", cwd="nope")
    assert missing.is_error and missing.content.startswith("执行出错: 命令执行失败: ")


def test_timeout_kills_the_whole_group(ctx):
    started = time.monotonic()
    result = bash(ctx, command="sleep 7.2519; echo late", timeout=1)
    assert (result.is_error, result.content) == (True, "执行超时: 命令执行超时 (1.0s)")
    assert time.monotonic() - started < 5
    # The shell waits for sleep, so only a kill of the group reaches it.
    wait_until(lambda: not running("sleep 7.2519"), timeout=3, message="sleep survived its shell")


def test_default_timeout_and_float_form(ctx):
    result = bash(ctx, BashTool(default_timeout=0.5), command="sleep 6.2519")
    assert result.content == "执行超时: 命令执行超时 (0.5s)"
    wait_until(lambda: not running("sleep 6.2519"), timeout=3)


def test_cancel_flag_terminates(ctx):
    ctx.cancel_event = asyncio.Event()

    async def scenario():
        run = asyncio.ensure_future(BashTool().execute("c", {"command": "echo started; sleep 8.2519"}, ctx))
        await until_running("sleep 8.2519")
        ctx.cancel_event.set()
        return await asyncio.wait_for(run, 5)

    result = asyncio.run(scenario())
    assert (result.is_error, result.content, result.metadata["status"]) == (True, "命令已被终止。", "terminated")
    wait_until(lambda: not running("sleep 8.2519"), timeout=3)
    assert ctx.process_manager.get_job(result.metadata["job_id"]).status == "terminated"


def test_cancelled_wait_kills_and_propagates(manager):
    async def scenario():
        run = asyncio.ensure_future(manager.async_start_process("sleep 9.2519"))
        await until_running("sleep 9.2519")
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    asyncio.run(scenario())
    wait_until(lambda: not running("sleep 9.2519"), timeout=3)
    [job] = manager.list_jobs()
    assert job.status == "terminated"


# -- progress and memory -------------------------------------------------------------------

def test_progress_reports_whole_output_so_far(ctx):
    reports = []

    async def emit(event):
        reports.append(event)

    ctx.emit_event = emit
    tool = BashTool(progress_interval=3600, progress_bytes=10000)
    result = bash(ctx, tool, command="for i in $(seq 1 3); do head -c 30000 /dev/zero | tr '\\0' x; sleep 0.05; done")
    assert not result.is_error
    assert reports, "no progress report"
    for event in reports:
        assert (event.tool_call_id, event.status, event.session_id, event.task_id) == ("c1" if False else "call-1",
                                                                                     "in_progress", "s1", "t1")
    last = reports[-1].raw_output
    # Beyond 40000 characters a report is head, one line break, marker, one line break, tail.
    assert "\n... [Output truncated: omitted " in last and "\n\n..." not in last
    assert len(last) < 40000 + 100


def test_ten_million_characters_stay_bounded(ctx, manager):
    reports = []

    async def emit(event):
        reports.append(len(event.raw_output))

    ctx.emit_event = emit
    command = "head -c 10000000 /dev/zero | tr '\\0' x"
    tracemalloc.start()
    try:
        result = bash(ctx, command=command)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * 1024 * 1024, peak
    assert result.content == ("x" * 20000 + "\n\n... [Output truncated: omitted 9960000 characters] ...\n\n"
                              + "x" * 20000)
    assert len(reports) > 100 and max(reports) < 40100
    [job] = manager.list_jobs()
    assert os.path.getsize(job.log_path) == 10_000_000


@pytest.mark.parametrize("pieces,expected", [
    ([b"\xe4\xbd", b"\xa0\xe5\xa5\xbd"], "你好"),
    ([b"ok\xff", b"!"], "ok\ufffd!"),
])
def test_collector_decodes_across_reads(pieces, expected):
    collector = OutputCollector(keep=3)
    text = "".join(collector.feed(p) for p in pieces) + collector.close()
    assert text == expected and collector.total == len(expected)


def test_collector_keeps_head_and_tail():
    collector = OutputCollector(keep=3)
    for piece in (b"abc", b"de", b"fgh"):
        collector.feed(piece)
    assert collector.text() == "abc\n\n... [Output truncated: omitted 2 characters] ...\n\nfgh"
    small = OutputCollector(keep=3)
    small.feed(b"abcdef")
    assert small.text() == "abcdef"


@pytest.mark.parametrize("pieces,urls", [
    (["see http://local", "host:3000/app now"], ["http://localhost:3000/app"]),
    (["http://localhost:30", "00", "/a/b\nhttp://127.0.0.1:80"], ["http://localhost:3000/a/b", "http://127.0.0.1:80"]),
    (["x" * 70000 + "http://localhost:5173", "/deep" + "y" * 10, " done"], ["http://localhost:5173/deep" + "y" * 10]),
    (["http://example.com:3000 http://localhost:1"], []),
])
def test_url_scanner_across_pieces(pieces, urls):
    scanner = UrlScanner()
    for piece in pieces:
        scanner.feed(piece)
    assert scanner.close() == urls


# -- background jobs -------------------------------------------------------------------------

def test_daemon_returns_at_once_and_outlives_the_call(ctx, manager):
    started = time.monotonic()
    result = bash(ctx, command="echo up http://localhost:4321/; exec sleep 30.2519", is_daemon=True)
    assert time.monotonic() - started < 3
    job_id, pid = result.metadata["job_id"], result.metadata["pid"]
    assert result.metadata["is_daemon"] is True
    assert result.content == f"后台任务已启动 (job_id: {job_id}, PID: {pid}, 日志: {manager.log_dir / (job_id + '.log')})"
    assert [j.job_id for j in manager.list_active_daemon_jobs()] == [job_id]
    wait_until(lambda: manager.read_job_log(job_id) == "up http://localhost:4321/", timeout=5)
    assert manager.terminate_job(job_id) is True
    wait_until(lambda: not running("sleep 30.2519"), timeout=3)
    assert manager.get_job(job_id).status == "terminated" and manager.list_active_daemon_jobs() == []
    assert manager.terminate_job(job_id) is False


def test_finished_daemon_is_refreshed(manager):
    job, _ = asyncio.run(manager.async_start_process("echo at http://localhost:9000/x; exit 4", is_daemon=True))
    wait_until(lambda: manager.get_job(job.job_id).status != "running", timeout=5)
    refreshed = manager.get_job(job.job_id)
    assert (refreshed.status, refreshed.exit_code, refreshed.detected_urls) == (
        "failed", 4, ["http://localhost:9000/x"])
    assert manager.read_job_log("unknown") == "无可用日志"


def test_log_folder_and_tail(tmp_path):
    manager = ProcessManager(tmp_path, None, home=tmp_path / "home")
    assert manager.log_dir == tmp_path / "home" / "sessions" / "default" / "logs" and manager.log_dir.is_dir()
    job, text = manager.start_process("seq 1 500")
    assert text.endswith("499\n500\n") and job.exit_code == 0
    assert manager.read_job_log(job.job_id, 3) == "498\n499\n500"


def test_blocking_start_kills_its_group_on_timeout(manager):
    with pytest.raises(ProcessTimeoutError, match=r"命令执行超时 \(0.5s\)"):
        manager.start_process("echo before; sleep 5.2519", timeout=0.5)
    wait_until(lambda: not running("sleep 5.2519"), timeout=3)
    [job] = manager.list_jobs()
    assert (job.status, job.exit_code) == ("failed", -1)
    assert Path(job.log_path).read_text() == "before\n"


def test_start_failure_is_reported(manager, monkeypatch):
    def refuse(*args, **kwargs):
        raise OSError("no fork today")

    monkeypatch.setattr("subprocess.Popen", refuse)
    with pytest.raises(RuntimeError, match="启动后台子进程失败: no fork today"):
        asyncio.run(manager.async_start_process("true", is_daemon=True))
    assert manager.list_jobs()[0].status == "failed"


def test_kill_reaches_a_group_whose_shell_is_gone(manager):
    # The shell exits at once, its background child keeps the group alive.
    job, _ = asyncio.run(manager.async_start_process("(sleep 11.2519 &) ; exit 0", is_daemon=True))
    wait_until(lambda: running("sleep 11.2519"), timeout=5)
    wait_until(lambda: manager.get_job(job.job_id).status != "running", timeout=5)
    os.killpg(job.pid, signal.SIGKILL)
    wait_until(lambda: not running("sleep 11.2519"), timeout=3)


def test_kill_all_jobs_reaches_jobs_whose_manager_is_gone(ws, tmp_path):
    # A background job outlives its task and its manager, but not the kernel:
    # a stopping kernel kills its whole group, and a job that ended already
    # is let be.
    manager = ProcessManager(ws, "s1", home=tmp_path / "home")
    asyncio.run(manager.async_start_process("(sleep 12.2519; true) & sleep 12.2519", is_daemon=True))
    done, _ = asyncio.run(manager.async_start_process("exit 0", is_daemon=True))
    wait_until(lambda: len(running("sleep 12.2519")) >= 2, timeout=5)
    wait_until(lambda: manager.get_job(done.job_id).status != "running", timeout=5)
    del manager
    kill_all_jobs()
    wait_until(lambda: not running("sleep 12.2519"), timeout=3)
    kill_all_jobs()  # again: nothing left to do
