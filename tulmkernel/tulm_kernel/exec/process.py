"""Shell commands of the ``bash`` tool: foreground commands streamed to a
log file and to the caller, background jobs that outlive the task, and the
kill of a command's whole process group on cancel or time-out."""

import asyncio
import contextlib
import inspect
import logging
import os
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable, IO

from tulm_kernel.config import get_tulm_home
from tulm_kernel.core.files import open_private, private_dir
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.session import DEFAULT_SESSION, validate_session_id
from tulm_kernel.errors import KernelError
from tulm_kernel.exec.output import OutputCollector, UrlScanner

logger = logging.getLogger(__name__)

SHELL = "/bin/bash"
READ_BYTES = 4096
BLOCKING_TIMEOUT = 60.0
TAIL_BLOCK = 64 * 1024
# A command's output that stays unread after its group was killed (held by
# a process in another group) is abandoned after this long.
DRAIN_SECONDS = 2.0

OnOutput = Callable[[str], Awaitable[None] | None]

# Every command started and not yet seen to end, background jobs included
# (by pid, which is also its process group): a background job outlives its
# task and its manager, but never the kernel (kill_all_jobs).
_RUNNING: dict[int, Any] = {}


class ProcessTimeoutError(KernelError):
    """The command ran longer than its time-out and was killed."""

    def __init__(self, timeout: float):
        super().__init__(f"命令执行超时 ({float(timeout)}s)")
        self.timeout = timeout


@dataclass
class JobInfo:
    job_id: str
    command: str
    is_daemon: bool = False
    pid: int | None = None
    status: str = "running"
    exit_code: int | None = None
    log_path: str = ""
    started_at: float = field(default_factory=time.time)
    ended_at: float | None = None
    detected_urls: list[str] = field(default_factory=list)


def _kill_group(pid: int) -> None:
    """SIGKILL to the command's process group: the shell's children (a
    ``sleep`` it waits for) die with it. Each command leads its own session,
    so the group id is its pid, still valid after the shell itself is gone."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    except OSError:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def _returncode(proc: Any) -> int | None:
    return proc.poll() if isinstance(proc, subprocess.Popen) else proc.returncode


def kill_all_jobs() -> None:
    """Kills the process group of every command still running, background
    jobs included: the kernel is stopping, and nothing it started may
    outlive it. Safe to call more than once."""
    for pid, proc in list(_RUNNING.items()):
        if _returncode(proc) is None:
            _kill_group(pid)
        else:
            _RUNNING.pop(pid, None)


def _tail_lines(path: str, count: int) -> str:
    """The last ``count`` lines of a file, read from its end."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        end = f.tell()
        data = b""
        while end > 0 and data.count(b"\n") <= count:
            start = max(0, end - TAIL_BLOCK)
            f.seek(start)
            data = f.read(end - start) + data
            end = start
    lines = data.decode("utf-8", "replace").splitlines()
    return "\n".join(lines[-count:]) if count > 0 else ""


def _open_log(path: str) -> IO[bytes]:
    return os.fdopen(open_private(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND), "ab")


def _scan_log(path: str) -> list[str]:
    scanner = UrlScanner()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(TAIL_BLOCK), b""):
            scanner.feed(block.decode("utf-8", "ignore"))
    return scanner.close()


class ProcessManager:
    def __init__(self, workspace_root: str | os.PathLike | None = None, session_id: str | None = None,
                 home: str | os.PathLike | None = None, log_dir: str | os.PathLike | None = None):
        self.workspace_root = Path(workspace_root or os.getcwd()).resolve()
        self.session_id = session_id or ""
        if log_dir is None:
            base = Path(home) if home is not None else get_tulm_home()
            log_dir = base / "sessions" / validate_session_id(session_id or DEFAULT_SESSION) / "logs"
        self.log_dir = private_dir(log_dir)
        self.jobs: dict[str, JobInfo] = {}
        self.processes: dict[str, Any] = {}
        self.log_files: dict[str, IO[bytes]] = {}

    # -- helpers -------------------------------------------------------------------
    def _new_job(self, command: str, is_daemon: bool) -> JobInfo:
        job_id = generate_uuid7()
        job = JobInfo(job_id=job_id, command=command, is_daemon=is_daemon,
                      log_path=str(self.log_dir / f"{job_id}.log"))
        self.jobs[job_id] = job
        return job

    def _cwd(self, cwd: str | os.PathLike | None) -> str:
        if not cwd:
            return str(self.workspace_root)
        path = Path(cwd)
        return str((path if path.is_absolute() else self.workspace_root / path).resolve())

    @staticmethod
    def _env(env: dict[str, str] | None) -> dict[str, str]:
        merged = dict(os.environ)
        merged.update({k: str(v) for k, v in (env or {}).items()})
        return merged

    def _close_log(self, job_id: str) -> None:
        log = self.log_files.pop(job_id, None)
        if log is not None:
            with contextlib.suppress(OSError):
                log.close()

    def _finish(self, job: JobInfo, status: str, exit_code: int | None = None) -> None:
        job.status = status
        if exit_code is not None:
            job.exit_code = exit_code
        job.ended_at = time.time()
        self._close_log(job.job_id)

    def _start_daemon(self, job: JobInfo, command: str, cwd: str, env: dict[str, str]) -> str:
        try:
            log = _open_log(job.log_path)
            self.log_files[job.job_id] = log
            proc = subprocess.Popen([SHELL, "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        except Exception as e:
            self._finish(job, "failed")
            raise RuntimeError(f"启动后台子进程失败: {e}") from e
        job.pid = proc.pid
        self.processes[job.job_id] = proc
        _RUNNING[proc.pid] = proc
        return f"后台任务已启动 (job_id: {job.job_id}, PID: {job.pid}, 日志: {job.log_path})"

    # -- the asynchronous start --------------------------------------------------------
    async def async_start_process(self, command: str, is_daemon: bool = False, cwd: str | os.PathLike | None = None,
                                  env: dict[str, str] | None = None, timeout: float | None = None,
                                  cancel_event: asyncio.Event | None = None, on_output: OnOutput | None = None,
                                  collector: OutputCollector | None = None) -> tuple[JobInfo, str]:
        """Runs ``command`` with ``/bin/bash -c``. A background job returns at
        once with its start text; a foreground one returns its output when
        it ends or is cancelled, and raises ``ProcessTimeoutError`` after its
        time-out. ``collector`` decides how much output is kept (all of it by
        default); the log file always gets every byte."""
        job = self._new_job(command, is_daemon)
        workdir = self._cwd(cwd)
        full_env = self._env(env)
        if is_daemon:
            return job, self._start_daemon(job, command, workdir, full_env)
        output = collector if collector is not None else OutputCollector()
        try:
            log = _open_log(job.log_path)
            self.log_files[job.job_id] = log
            proc = await self._spawn(job, command, workdir, full_env)
        except Exception as e:
            self._finish(job, "failed")
            raise RuntimeError(f"命令执行失败: {e}") from e
        job.pid = proc.pid
        self.processes[job.job_id] = proc
        _RUNNING[proc.pid] = proc

        async def pump() -> int:
            assert proc.stdout is not None
            while True:
                data = await proc.stdout.read(READ_BYTES)
                if not data:
                    break
                log.write(data)
                log.flush()
                text = output.feed(data)
                if text and on_output is not None:
                    await _deliver(on_output, text)
            rest = output.close()
            if rest and on_output is not None:
                await _deliver(on_output, rest)
            return await proc.wait()

        reader = asyncio.ensure_future(pump())
        waiters = {reader}
        cancelled = None
        if cancel_event is not None:
            cancelled = asyncio.ensure_future(cancel_event.wait())
            waiters.add(cancelled)
        try:
            done, _ = await asyncio.wait(waiters, timeout=timeout if timeout and timeout > 0 else None,
                                         return_when=asyncio.FIRST_COMPLETED)
            if reader in done:
                exit_code = reader.result()
                job.detected_urls = list(output.urls)
                self._finish(job, "completed" if exit_code == 0 else "failed", exit_code or 0)
                return job, output.text()
            await self._stop_foreground(job, proc, reader)
            if cancelled is not None and cancelled in done:
                job.status = "terminated"
                output.close()
                job.detected_urls = list(output.urls)
                return job, output.text()
            job.status = "failed"
            raise ProcessTimeoutError(timeout or 0)
        except asyncio.CancelledError:
            await asyncio.shield(self._stop_foreground(job, proc, reader))
            job.status = "terminated"
            raise
        except ProcessTimeoutError:
            raise
        except Exception as e:
            if job.status == "running":
                await self._stop_foreground(job, proc, reader)
                job.status = "failed"
            raise RuntimeError(f"命令执行失败: {e}") from e
        finally:
            if cancelled is not None:
                cancelled.cancel()
                with contextlib.suppress(BaseException):
                    await cancelled
            self._close_log(job.job_id)
            if proc.returncode is not None:
                _RUNNING.pop(proc.pid, None)

    async def _spawn(self, job: JobInfo, command: str, cwd: str, env: dict[str, str]) -> Any:
        """Starts the shell. A cancel that arrives while it starts still
        waits for the start, so that the new group can be killed rather
        than left running unseen."""
        spawn = asyncio.ensure_future(asyncio.create_subprocess_exec(
            SHELL, "-c", command, cwd=cwd, env=env, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, start_new_session=True))
        try:
            return await asyncio.shield(spawn)
        except asyncio.CancelledError:
            with contextlib.suppress(BaseException):
                proc = await spawn
                _kill_group(proc.pid)
                job.pid = proc.pid
                await asyncio.wait_for(proc.wait(), DRAIN_SECONDS)
            self._finish(job, "terminated")
            raise

    async def _stop_foreground(self, job: JobInfo, proc: Any, reader: asyncio.Future) -> None:
        """Kills the group, gives the reader a moment to drain what is left,
        and reaps the shell."""
        _kill_group(proc.pid)
        job.ended_at = time.time()
        if not reader.done():
            with contextlib.suppress(asyncio.TimeoutError, Exception):
                await asyncio.wait_for(asyncio.shield(reader), DRAIN_SECONDS)
        if not reader.done():
            reader.cancel()
            with contextlib.suppress(BaseException):
                await reader
        elif not reader.cancelled():
            reader.exception()  # retrieved, so asyncio does not report it
        with contextlib.suppress(asyncio.TimeoutError, ProcessLookupError):
            await asyncio.wait_for(proc.wait(), DRAIN_SECONDS)
        if proc.returncode is not None:
            job.exit_code = proc.returncode

    # -- the blocking start -----------------------------------------------------------
    def start_process(self, command: str, is_daemon: bool = False, cwd: str | os.PathLike | None = None,
                      env: dict[str, str] | None = None, timeout: float | None = BLOCKING_TIMEOUT
                      ) -> tuple[JobInfo, str]:
        """The blocking variant for embedding programs: no progress and no
        cancel flag."""
        job = self._new_job(command, is_daemon)
        workdir = self._cwd(cwd)
        full_env = self._env(env)
        if is_daemon:
            return job, self._start_daemon(job, command, workdir, full_env)
        try:
            proc = subprocess.Popen([SHELL, "-c", command], cwd=workdir, env=full_env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        except Exception as e:
            self._finish(job, "failed")
            raise RuntimeError(f"命令执行失败: {e}") from e
        job.pid = proc.pid
        self.processes[job.job_id] = proc
        try:
            out, _ = proc.communicate(timeout=timeout if timeout and timeout > 0 else None)
        except subprocess.TimeoutExpired:
            _kill_group(proc.pid)
            try:
                out, _ = proc.communicate(timeout=DRAIN_SECONDS)
            except subprocess.TimeoutExpired:
                proc.kill()
                out = b""
            self._write_log(job, out)
            self._finish(job, "failed", -1)
            raise ProcessTimeoutError(timeout or 0) from None
        self._write_log(job, out)
        text = out.decode("utf-8", "replace")
        scanner = UrlScanner()
        scanner.feed(text)
        job.detected_urls = scanner.close()
        code = proc.returncode or 0
        self._finish(job, "completed" if code == 0 else "failed", code)
        return job, text

    @staticmethod
    def _write_log(job: JobInfo, data: bytes) -> None:
        with contextlib.suppress(OSError):
            with _open_log(job.log_path) as f:
                f.write(data)

    # -- jobs ----------------------------------------------------------------------------
    def _refresh(self, job: JobInfo) -> None:
        if job.status != "running":
            return
        proc = self.processes.get(job.job_id)
        if proc is None:
            return
        code = _returncode(proc)
        if code is None:
            return
        _RUNNING.pop(proc.pid, None)
        self._finish(job, "completed" if code == 0 else "failed", code)
        with contextlib.suppress(OSError):
            job.detected_urls = _scan_log(job.log_path)

    def get_job(self, job_id: str) -> JobInfo | None:
        job = self.jobs.get(job_id)
        if job is not None:
            self._refresh(job)
        return job

    def read_job_log(self, job_id: str, tail_lines: int = 100) -> str:
        job = self.jobs.get(job_id)
        if job is None or not job.log_path or not os.path.exists(job.log_path):
            return "无可用日志"
        try:
            return _tail_lines(job.log_path, tail_lines)
        except Exception as e:
            return f"读取日志错误: {e}"

    def terminate_job(self, job_id: str) -> bool:
        job = self.jobs.get(job_id)
        if job is None:
            return False
        self._close_log(job_id)
        proc = self.processes.get(job_id)
        code = None
        if proc is not None:
            code = proc.poll() if isinstance(proc, subprocess.Popen) else proc.returncode
        if proc is None or code is not None:
            if job.status == "running":
                job.status = "terminated"
            return False
        _kill_group(proc.pid)
        if isinstance(proc, subprocess.Popen):
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(timeout=DRAIN_SECONDS)
        if _returncode(proc) is not None:
            _RUNNING.pop(proc.pid, None)
        job.status = "terminated"
        job.ended_at = time.time()
        return True

    def list_jobs(self) -> list[JobInfo]:
        for job in self.jobs.values():
            self._refresh(job)
        return list(self.jobs.values())

    def list_active_daemon_jobs(self) -> list[JobInfo]:
        return [job for job in self.list_jobs() if job.is_daemon and job.status == "running"]

    def shutdown(self) -> None:
        for job_id in list(self.jobs):
            self.terminate_job(job_id)


async def _deliver(on_output: OnOutput, text: str) -> None:
    """Hands a piece to the caller; its failures never stop the command."""
    try:
        result = on_output(text)
        if inspect.isawaitable(result):
            await result
    except asyncio.CancelledError:
        raise
    except Exception:
        logger.debug("output callback failed", exc_info=True)
