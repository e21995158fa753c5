"""Atomic file writes for the writing tools, with a unified diff per write
and an undo history that spans every task of a session runtime."""

import contextlib
import difflib
import os
import secrets
import stat
import time
from dataclasses import dataclass
from pathlib import Path

from tulm_kernel.errors import KernelError

MAX_FILE_SIZE_BYTES = 10 * 1024 * 1024


@dataclass
class FileChangeRecord:
    path: str
    timestamp: float
    existed_before: bool
    before_content: str | None
    after_content: str
    diff: str


def _umask() -> int:
    """The process umask without changing it: reading it through os.umask
    would briefly change it for every thread."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class FileTooLarge(KernelError, ValueError):
    pass


def read_bounded(path: Path, limit: int = MAX_FILE_SIZE_BYTES) -> bytes:
    """The whole file, refused once it passes ``limit`` bytes: a file that
    grew after its size was checked is never read whole."""
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise FileTooLarge(f"file larger than {limit} bytes: {path}")
    return data


def _lf(text: str) -> str:
    return text.replace("\r\n", "\n").replace("\r", "\n")


def unified_diff(path: str, before: str | None, after: str) -> str:
    """The diff with 3 lines of context, compared in line-feed form."""
    old = _lf(before).splitlines(keepends=True) if before is not None else []
    new = _lf(after).splitlines(keepends=True)
    return "".join(difflib.unified_diff(old, new, fromfile=f"{path} (before)", tofile=f"{path} (after)", n=3))


def replace_file(target: Path, data: bytes, mode: int) -> None:
    """Writes ``data`` to a new file beside ``target`` and moves it into
    place in one step. The temporary file is the owner's alone until it
    holds all of the data and gets ``mode``; it never survives a failure."""
    tmp = target.parent / f".{target.name}.{secrets.token_hex(6)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    with contextlib.suppress(OSError):
        dir_fd = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def _target_mode(target: Path) -> int:
    """An existing file keeps its permission bits (an edited script stays
    executable); a new one gets what any newly created file would."""
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return 0o666 & ~_umask()
    return stat.S_IMODE(st.st_mode)


class ChangeTracker:
    def __init__(self, workspace_root: str | os.PathLike):
        self.workspace_root = Path(workspace_root).resolve()
        self._history: list[FileChangeRecord] = []

    def _resolve(self, target_path: str | os.PathLike) -> Path:
        path = Path(target_path)
        if not path.is_absolute():
            path = self.workspace_root / path
        return path.resolve()

    def atomic_write(self, target_path: str | os.PathLike, new_content: str) -> FileChangeRecord:
        target = self._resolve(target_path)
        data = new_content.encode("utf-8", "surrogatepass")
        if len(data) > MAX_FILE_SIZE_BYTES:
            raise ValueError(f"写入内容大小超过 10MB 限制: {len(data)} 字节")
        data = new_content.encode("utf-8")  # a lone surrogate is refused, not written
        existed = target.is_file()
        before: str | None = None
        if existed:
            if target.stat().st_size > MAX_FILE_SIZE_BYTES:
                raise ValueError(f"目标文件已有大小超过 10MB: {target}")
            try:
                # Kept as it is on disk so that an undo restores every byte.
                before = read_bounded(target).decode("utf-8")
            except FileTooLarge:
                raise ValueError(f"目标文件已有大小超过 10MB: {target}") from None
            except UnicodeDecodeError:
                raise ValueError(f"目标文件不是有效的 UTF-8 文本文件: {target}") from None
        target.parent.mkdir(parents=True, exist_ok=True)
        replace_file(target, data, _target_mode(target))
        record = FileChangeRecord(path=str(target), timestamp=time.time(), existed_before=existed,
                                  before_content=before, after_content=new_content,
                                  diff=unified_diff(str(target), before, new_content))
        self._history.append(record)
        return record

    def undo_last(self) -> FileChangeRecord | None:
        if not self._history:
            return None
        record = self._history.pop()
        target = Path(record.path)
        if not record.existed_before:
            with contextlib.suppress(FileNotFoundError):
                target.unlink()
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            replace_file(target, (record.before_content or "").encode("utf-8"), _target_mode(target))
        return record

    def get_history(self) -> list[FileChangeRecord]:
        return list(self._history)
