"""The kernel's own files (journals, memories, logs, sockets) hold whole
conversations and tool output: they are the user's alone, folders 0700 and
files 0600, whatever the process umask, and folders or files left more open
by an older kernel are closed when the kernel next uses them."""

import contextlib
import os
import stat
from pathlib import Path

DIR_MODE = 0o700
FILE_MODE = 0o600


def _close_up(path: Path) -> None:
    """Takes group and other access away from an existing entry of ours."""
    with contextlib.suppress(OSError):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode) or st.st_uid != os.getuid():
            return
        if stat.S_IMODE(st.st_mode) & 0o077:
            os.chmod(path, stat.S_IMODE(st.st_mode) & 0o700)


def private_dir(path: str | os.PathLike) -> Path:
    """The folder, made (with its missing parents) 0700, or closed when it
    exists with more access."""
    path = Path(path)
    missing = []
    probe = path
    while not probe.exists():
        missing.append(probe)
        if probe.parent == probe:
            break
        probe = probe.parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, DIR_MODE)
        except FileExistsError:
            pass
    if not missing:
        _close_up(path)
    elif not path.is_dir():
        raise NotADirectoryError(f"not a directory: {path}")
    return path


def close_up_file(path: str | os.PathLike) -> None:
    """A file an older kernel made readable by others becomes 0600."""
    _close_up(Path(path))


def open_private(path: str | os.PathLike, flags: int) -> int:
    """``os.open`` that creates the file 0600 and closes up an existing one."""
    fd = os.open(path, flags | os.O_CLOEXEC, FILE_MODE)
    try:
        st = os.fstat(fd)
        if stat.S_IMODE(st.st_mode) & 0o077 and stat.S_ISREG(st.st_mode) and st.st_uid == os.getuid():
            os.fchmod(fd, stat.S_IMODE(st.st_mode) & 0o700)
    except OSError:
        os.close(fd)
        raise
    return fd


def write_private(path: str | os.PathLike, data: bytes) -> None:
    """Writes a new file of ours (0600) whole."""
    fd = open_private(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
