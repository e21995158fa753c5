"""The transports of the ACP connection: one message per line on the
standard streams, or one per WebSocket text frame. A transport moves whole
messages as text; what they mean is the connection's business."""

import asyncio
import contextlib
import os
import stat
from typing import Any, Protocol

from tulm_kernel import wirejson
from tulm_kernel.errors import KernelError

# A history seed alone may reach 4 MiB; a message beyond this is refused.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024


class ConnectionClosed(KernelError):
    """The transport ended before an answer came."""


class Oversized(KernelError):
    """One incoming message was longer than the transport accepts; it was
    skipped."""


class Transport(Protocol):
    async def receive(self) -> bytes | str | None:
        """The next message's raw text, None once the input has ended; raises
        ``Oversized`` for a message beyond the limit."""

    async def send(self, text: str) -> None:
        """Writes one message; raises once the peer is gone."""

    async def close(self) -> None:
        ...


# -- standard streams ---------------------------------------------------------------

def _pollable(fd: int) -> bool:
    """Pipes and sockets can be watched by the loop; files and devices (such
    as /dev/null, which epoll refuses) are read and written in a thread."""
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


class _FdLineReader:
    """Lines of a file descriptor, each up to ``limit`` bytes."""

    def __init__(self, fd: int, limit: int):
        self._fd = fd
        self._limit = limit
        self._reader: asyncio.StreamReader | None = None
        self._feeder: asyncio.Task | None = None
        self._pipe_transport: Any = None

    async def _open(self) -> asyncio.StreamReader:
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=self._limit)
        if _pollable(self._fd):
            pipe = os.fdopen(os.dup(self._fd), "rb", buffering=0)
            try:
                self._pipe_transport, _ = await loop.connect_read_pipe(
                    lambda: asyncio.StreamReaderProtocol(reader), pipe)
                return reader
            except (ValueError, OSError):
                pipe.close()
        self._feeder = asyncio.ensure_future(self._feed(reader))
        return reader

    async def _feed(self, reader: asyncio.StreamReader) -> None:
        try:
            while True:
                data = await asyncio.to_thread(os.read, self._fd, 1 << 16)
                if not data:
                    break
                reader.feed_data(data)
        except OSError as e:
            reader.set_exception(e)
            return
        reader.feed_eof()

    async def readline(self) -> bytes | None:
        """A line without its line end; None at the end of the input. A last
        line without line end counts as a line."""
        if self._reader is None:
            self._reader = await self._open()
        reader = self._reader
        try:
            line = await reader.readuntil(b"\n")
            return line[:-1]
        except asyncio.IncompleteReadError as e:
            return e.partial or None
        except asyncio.LimitOverrunError as e:
            await self._skip_line(reader, e.consumed)
            raise Oversized(f"message longer than {self._limit} bytes") from None

    @staticmethod
    async def _skip_line(reader: asyncio.StreamReader, buffered: int) -> None:
        # Drop what is buffered, then everything up to the next line end.
        await reader.readexactly(buffered)
        while True:
            try:
                await reader.readuntil(b"\n")
                return
            except asyncio.IncompleteReadError:
                return
            except asyncio.LimitOverrunError as e:
                await reader.readexactly(e.consumed)

    async def close(self) -> None:
        if self._feeder is not None:
            self._feeder.cancel()
            with contextlib.suppress(BaseException):
                await self._feeder
        if self._pipe_transport is not None:
            self._pipe_transport.close()


class _FdWriter:
    """Writes to a file descriptor. On a pipe, messages written in one turn
    of the event loop go out together in one write at the end of it: a
    streamed answer sends thousands of small lines per second, and one
    system call per line would cost more than making them."""

    # Beyond this many bytes waiting (here and in the pipe's own buffer) a
    # writer flushes at once and waits for the reader.
    FLUSH_BYTES = 256 * 1024

    def __init__(self, fd: int):
        self._fd = fd
        self._writer: asyncio.StreamWriter | None = None
        self._threaded = False
        self._pending: list[bytes] = []
        self._pending_bytes = 0
        self._flush_handle: asyncio.Handle | None = None

    async def _open(self) -> None:
        if not _pollable(self._fd):
            self._threaded = True
            return
        loop = asyncio.get_running_loop()
        pipe = os.fdopen(os.dup(self._fd), "wb", buffering=0)
        try:
            transport, protocol = await loop.connect_write_pipe(asyncio.streams.FlowControlMixin, pipe)
        except (ValueError, OSError):
            pipe.close()
            self._threaded = True
            return
        self._writer = asyncio.StreamWriter(transport, protocol, None, loop)

    async def write(self, data: bytes) -> None:
        if self._writer is None and not self._threaded:
            await self._open()
        writer = self._writer
        if writer is None:
            await asyncio.to_thread(_write_all, self._fd, data)
            return
        if writer.is_closing():
            raise ConnectionClosed("output closed")
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._pending_bytes + writer.transport.get_write_buffer_size() >= self.FLUSH_BYTES:
            self._flush()
            await writer.drain()
        elif self._flush_handle is None:
            self._flush_handle = asyncio.get_running_loop().call_soon(self._flush)

    def _flush(self) -> None:
        if self._flush_handle is not None:
            self._flush_handle.cancel()
            self._flush_handle = None
        if not self._pending:
            return
        data = self._pending[0] if len(self._pending) == 1 else b"".join(self._pending)
        self._pending.clear()
        self._pending_bytes = 0
        writer = self._writer
        if writer is not None and not writer.is_closing():
            writer.write(data)

    async def close(self) -> None:
        if self._writer is not None:
            self._flush()
            self._writer.close()
            with contextlib.suppress(Exception):
                await self._writer.wait_closed()


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class StdioTransport:
    """One message per line on the given descriptors (standard input and the
    protocol's own copy of standard output)."""

    def __init__(self, in_fd: int, out_fd: int, limit: int = MAX_MESSAGE_BYTES):
        self._reader = _FdLineReader(in_fd, limit)
        self._writer = _FdWriter(out_fd)

    async def receive(self) -> bytes | None:
        return await self._reader.readline()

    async def send(self, text: str) -> None:
        await self._writer.write(text.encode("utf-8", "replace") + b"\n")

    async def close(self) -> None:
        await self._reader.close()
        await self._writer.close()


# -- WebSocket ----------------------------------------------------------------------

class WebSocketTransport:
    """One message per text frame. A send that fails closes the transport;
    later sends are dropped."""

    def __init__(self, websocket: Any):
        self._ws = websocket
        self._closed = False

    async def send(self, message: Any) -> None:
        if self._closed:
            return
        text = message if isinstance(message, str) else wirejson.dumps(message)
        try:
            await self._ws.send(text)
        except Exception:
            self._closed = True

    async def receive(self) -> str | bytes | None:
        if self._closed:
            return None
        try:
            return await self._ws.recv()
        except Exception:
            self._closed = True
            return None

    async def close(self) -> None:
        self._closed = True
        with contextlib.suppress(Exception):
            await self._ws.close()
