"""Per-session files in the kernel home: the append-only journal with its
sequence numbers, the session memory, and the manager that hands both out
per session id."""

import contextlib
import fcntl
import json
import logging
import os
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Iterator

from tulm_kernel.config import get_tulm_home
from tulm_kernel.core.events import Event, dumps_line
from tulm_kernel.core.files import close_up_file, private_dir
from tulm_kernel.core.id import generate_uuid7
from tulm_kernel.core.rollout import rollout_type_of
from tulm_kernel.errors import KernelError

logger = logging.getLogger(__name__)

DEFAULT_SESSION = "default"
JOURNAL_FILE = "session.jsonl"
JOURNAL_LOCK = ".session.lock"
MEMORY_FILE = "memories.json"
MEMORY_LOCK = ".memories.lock"
TAIL_CHUNK = 4096


class InvalidSessionIdError(KernelError, ValueError):
    pass


def validate_session_id(session_id: Any) -> str:
    """Session ids become folder names under ``sessions``: refuse anything that
    could name another place."""
    if (not isinstance(session_id, str) or not session_id.strip() or "/" in session_id
            or "\\" in session_id or "\0" in session_id or session_id in (".", "..")):
        raise InvalidSessionIdError(f"invalid session id: {session_id!r}")
    return session_id


def _session_folder(target: Any, session_id: str | None, home: Path | None) -> tuple[Path, str]:
    if isinstance(target, os.PathLike):
        folder = Path(target)
        return folder, session_id or folder.name
    base = (Path(home) if home is not None else get_tulm_home()) / "sessions"
    if isinstance(target, str) and not session_id:
        session_id = target
    if session_id:
        return base / validate_session_id(session_id), session_id
    return base / DEFAULT_SESSION, DEFAULT_SESSION


@contextlib.contextmanager
def file_lock(lock_path: str | os.PathLike, timeout: float = 10.0) -> Iterator[None]:
    """An exclusive advisory lock on the whole file for the scope; on POSIX it
    waits without limit, so ``timeout`` is unused here."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC
    try:
        try:
            fd = os.open(lock_path, flags, 0o600)
        except FileNotFoundError:
            private_dir(Path(lock_path).parent)
            fd = os.open(lock_path, flags, 0o600)
    except OSError as e:
        raise TimeoutError(f"获取文件锁超时或失败: {lock_path}") from e
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError as e:
            raise TimeoutError(f"获取文件锁超时或失败: {lock_path}") from e
        try:
            yield
        finally:
            with contextlib.suppress(OSError):
                fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        os.close(fd)


def _positive_seq(row: Any) -> int:
    if not isinstance(row, dict) or row.get("v") != 4:
        return 0
    seq = row.get("seq")
    if isinstance(seq, int) and not isinstance(seq, bool) and seq > 0:
        return seq
    return 0


def _tail_seq(fd: int, size: int) -> int:
    """The last positive seq of a version-4 line, reading only the tail and
    doubling the window while nothing valid is found."""
    chunk = TAIL_CHUNK
    while size > 0:
        start = max(0, size - chunk)
        data = os.pread(fd, size - start, start)
        lines = data.decode("utf-8", "ignore").split("\n")
        if start > 0:
            lines = lines[1:]  # begins mid-line; read whole with the next window
        for line in reversed(lines):
            if not line.strip():
                continue
            try:
                seq = _positive_seq(json.loads(line))
            except (ValueError, RecursionError):
                continue
            if seq:
                return seq
        if start == 0:
            return 0
        chunk *= 2
    return 0


def _sort_key(event: Event) -> tuple[int, float]:
    return (event.seq if event.seq > 0 else 0, event.timestamp)


class SessionJournal:
    """The append-only JSON-lines journal of one session."""

    def __init__(self, target: Any = None, session_id: str | None = None, home: str | os.PathLike | None = None):
        folder, self.session_id = _session_folder(target, session_id, Path(home) if home is not None else None)
        self.session_dir = folder
        self.journal_path = folder / JOURNAL_FILE
        self.lock_path = folder / JOURNAL_LOCK
        self._counter: int | None = None
        # (device, inode, size) of the file after this object's last append,
        # and the seq of that append.
        self._end: tuple[int, int, int] | None = None
        self._tail = 0
        private_dir(folder)
        close_up_file(self.journal_path)
        close_up_file(self.lock_path)

    def append_event(self, event: Event, fsync: bool = True) -> None:
        """Numbers and appends a stored event; chunk kinds are not written and
        keep seq 0. The number is set on the event in place."""
        if rollout_type_of(event.session_update) is None:
            return
        with file_lock(self.lock_path):
            fd = os.open(self.journal_path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
            try:
                st = os.fstat(fd)
                size = st.st_size
                # Unchanged since this object's last append: its tail is known,
                # however long the last line (a tool result of megabytes).
                known = self._end == (st.st_dev, st.st_ino, size)
                tail = self._tail if known else _tail_seq(fd, size)
                if self._counter is None:
                    self._counter = tail
                if event.seq == 0:
                    event.seq = max(self._counter, tail) + 1
                    self._counter = event.seq
                else:
                    self._counter = max(self._counter, tail, event.seq)
                data = dumps_line(event.to_dict())
                # A line torn by a crash must not fuse with this record.
                if not known and size > 0 and os.pread(fd, 1, size - 1) != b"\n":
                    data = b"\n" + data
                view = memoryview(data)
                while view:
                    written = os.write(fd, view)
                    view = view[written:]
                self._end = (st.st_dev, st.st_ino, size + len(data))
                self._tail = event.seq
                if fsync:
                    os.fsync(fd)
            except BaseException:
                self._end = None
                raise
            finally:
                os.close(fd)

    def sync(self) -> None:
        """Forces what was appended without a sync to disk."""
        try:
            fd = os.open(self.journal_path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def _rows(self) -> Iterator[Any]:
        with open(self.journal_path, "rb") as f:
            for raw in f:
                line = raw.decode("utf-8", "replace").strip()
                if not line:
                    continue
                try:
                    yield json.loads(line)
                except (ValueError, RecursionError):
                    continue

    def read_events(self, session_id: str | None = None, task_id: str | None = None) -> list[Event]:
        if not self.journal_path.exists():
            return []
        events: list[Event] = []
        seen: set[str] = set()
        with file_lock(self.lock_path):
            for row in self._rows():
                if not isinstance(row, dict):
                    continue
                if isinstance(row.get("id"), str) and row["id"] in seen:
                    continue
                if session_id is not None and row.get("sessionId") != session_id:
                    continue
                meta = row.get("_meta")
                if task_id is not None and (not isinstance(meta, dict) or meta.get("taskId") != task_id):
                    continue
                try:
                    event = Event.from_dict(row)
                except Exception:
                    continue
                seen.add(event.id)
                events.append(event)
        events.sort(key=_sort_key)
        return events

    def get_max_seq(self, session_id: str | None = None) -> int:
        if not self.journal_path.exists():
            return 0
        with file_lock(self.lock_path):
            if session_id is None:
                fd = os.open(self.journal_path, os.O_RDONLY | os.O_CLOEXEC)
                try:
                    return _tail_seq(fd, os.fstat(fd).st_size)
                finally:
                    os.close(fd)
            best = 0
            for row in self._rows():
                if isinstance(row, dict) and row.get("sessionId") == session_id:
                    best = max(best, _positive_seq(row))
            return best


# -- memory -------------------------------------------------------------------------

def _now_iso() -> str:
    return datetime.now(timezone.utc).isoformat()


@dataclass
class WorkspaceMemory:
    schema_version: int = 1
    revision: int = 0
    updated_at: str = field(default_factory=_now_iso)
    memory: dict = field(default_factory=dict)
    user: dict = field(default_factory=dict)

    def to_dict(self) -> dict:
        return {"schema_version": self.schema_version, "revision": self.revision, "updated_at": self.updated_at,
                "memory": self.memory, "user": self.user}

    @classmethod
    def from_dict(cls, data: Any) -> "WorkspaceMemory":
        if not isinstance(data, dict):
            return cls()
        mem = cls()
        if isinstance(data.get("schema_version"), int):
            mem.schema_version = data["schema_version"]
        if isinstance(data.get("revision"), int) and not isinstance(data.get("revision"), bool):
            mem.revision = data["revision"]
        if isinstance(data.get("updated_at"), str):
            mem.updated_at = data["updated_at"]
        for key in ("memory", "user"):
            if key in data:
                value = data[key]
                setattr(mem, key, value if isinstance(value, dict) else {"content": str(value)})
        return mem


class MemoryManager:
    """The session memory file: workspace facts and user preferences."""

    def __init__(self, target: Any = None, session_id: str | None = None, home: str | os.PathLike | None = None):
        folder, self.session_id = _session_folder(target, session_id, Path(home) if home is not None else None)
        self.session_dir = folder
        self.memory_path = folder / MEMORY_FILE
        self.lock_path = folder / MEMORY_LOCK
        close_up_file(self.memory_path)
        close_up_file(self.lock_path)

    def _read(self) -> WorkspaceMemory:
        try:
            with open(self.memory_path, "rb") as f:
                return WorkspaceMemory.from_dict(json.loads(f.read().decode("utf-8", "replace")))
        except (OSError, ValueError, RecursionError):
            return WorkspaceMemory()

    def load(self) -> WorkspaceMemory:
        if not self.memory_path.exists():
            return WorkspaceMemory()
        with file_lock(self.lock_path):
            return self._read()

    def update(self, memory_updates: dict | None = None, user_updates: dict | None = None) -> WorkspaceMemory:
        with file_lock(self.lock_path):
            mem = self._read()
            mem.memory.update(memory_updates or {})
            mem.user.update(user_updates or {})
            mem.revision += 1
            mem.updated_at = _now_iso()
            data = json.dumps(mem.to_dict(), ensure_ascii=False, indent=2).encode("utf-8", "replace")
            private_dir(self.session_dir)
            fd, tmp = tempfile.mkstemp(prefix=".memories.", suffix=".tmp", dir=self.session_dir)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self.memory_path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
                raise
            return mem

    def get_prompt_summary(self) -> str:
        mem = self.load()
        lines: list[str] = []
        if mem.memory:
            lines.append("Workspace Facts:")
            lines.extend(f"- {k}: {v}" for k, v in mem.memory.items())
        if mem.user:
            lines.append("User Preferences:")
            lines.extend(f"- {k}: {v}" for k, v in mem.user.items())
        return "\n".join(lines)


# -- sessions -------------------------------------------------------------------------

@dataclass
class Session:
    session_id: str
    workspace_root: Path
    session_dir: Path
    created_at: float = field(default_factory=time.time)
    metadata: dict = field(default_factory=dict)
    active_task_id: str | None = None


class SessionJournalProxy:
    """The manager's journal view: appends go to the event's session."""

    def __init__(self, manager: "SessionManager"):
        self._manager = manager

    def append_event(self, event: Event, fsync: bool = True) -> None:
        self._manager.append_event(event, fsync)

    def read_events(self, session_id: str | None = None, task_id: str | None = None) -> list[Event]:
        return self._manager.read_events(session_id, task_id)

    def get_max_seq(self, session_id: str | None = None) -> int:
        if session_id:
            return self._manager.get_journal(session_id).get_max_seq(session_id)
        return self._manager.get_journal(DEFAULT_SESSION).get_max_seq()

    @property
    def journal_path(self) -> Path:
        return self._manager.get_journal(self._manager._last_session_id).journal_path

    @property
    def lock_path(self) -> Path:
        return self._manager.get_journal(self._manager._last_session_id).lock_path


class SessionManager:
    """Journals, memories and session records per session id, under
    ``sessions`` of the kernel home."""

    def __init__(self, workspace_root: str | os.PathLike | None = None, home: str | os.PathLike | None = None):
        self.workspace_root = Path(workspace_root or os.getcwd()).resolve()
        self.home = Path(home) if home is not None else get_tulm_home()
        self.sessions_dir = self.home / "sessions"
        private_dir(self.home)
        private_dir(self.sessions_dir)
        self._journals: dict[str, SessionJournal] = {}
        self._memories: dict[str, MemoryManager] = {}
        self._sessions: dict[str, Session] = {}
        self._last_session_id = DEFAULT_SESSION
        self.journal = SessionJournalProxy(self)

    def get_session_dir(self, session_id: str) -> Path:
        return self.sessions_dir / validate_session_id(session_id)

    def get_journal(self, session_id: str) -> SessionJournal:
        journal = self._journals.get(session_id)
        if journal is None:
            journal = SessionJournal(session_id=validate_session_id(session_id), home=self.home)
            self._journals[session_id] = journal
        return journal

    def get_memory_manager(self, session_id: str) -> MemoryManager:
        mgr = self._memories.get(session_id)
        if mgr is None:
            mgr = MemoryManager(session_id=validate_session_id(session_id), home=self.home)
            self._memories[session_id] = mgr
        return mgr

    @property
    def memory_mgr(self) -> MemoryManager:
        return self.get_memory_manager(self._last_session_id)

    def create_session(self, session_id: str | None = None, metadata: dict | None = None) -> Session:
        session_id = validate_session_id(session_id) if session_id is not None else generate_uuid7()
        journal = self.get_journal(session_id)
        session = Session(session_id, self.workspace_root, journal.session_dir, metadata=dict(metadata or {}))
        self._sessions[session_id] = session
        self._last_session_id = session_id
        return session

    def get_session(self, session_id: str) -> Session | None:
        return self._sessions.get(session_id)

    def load_session(self, session_id: str) -> Session:
        session = self._sessions.get(session_id)
        if session is not None:
            return session
        journal = self.get_journal(session_id)
        events = journal.read_events()
        session = Session(session_id, self.workspace_root, journal.session_dir,
                          created_at=events[0].timestamp if events else time.time())
        for event in events:
            if event.session_update == "_session_new" and not event.parent_task_id:
                session.active_task_id = event.task_id
            elif (event.session_update == "_state_update" and getattr(event, "state", None) == "idle"
                  and event.task_id == session.active_task_id):
                session.active_task_id = None
        self._sessions[session_id] = session
        self._last_session_id = session_id
        return session

    def append_event(self, event: Event, fsync: bool = True) -> None:
        self.get_journal(event.session_id or DEFAULT_SESSION).append_event(event, fsync)

    def sync(self, session_id: str | None) -> None:
        self.get_journal(session_id or DEFAULT_SESSION).sync()

    def read_events(self, session_id: str | None = None, task_id: str | None = None) -> list[Event]:
        if session_id is not None:
            return self.get_journal(session_id).read_events(session_id, task_id)
        events: list[Event] = []
        if self.sessions_dir.is_dir():
            for folder in sorted(self.sessions_dir.iterdir()):
                if (folder / JOURNAL_FILE).is_file():
                    events.extend(SessionJournal(folder, home=self.home).read_events(None, task_id))
        events.sort(key=_sort_key)
        return events
