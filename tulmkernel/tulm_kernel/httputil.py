"""What the kernel's HTTP clients share."""

import codecs
from typing import Any, AsyncIterator, Callable


async def read_error_body(response: Any, limit: int) -> str:
    """The body of a refused request as text, at most ``limit`` bytes of it.

    A body that breaks off is kept as far as it came: the status already
    tells the failure. A character split by the limit is dropped rather
    than shown as a replacement mark."""
    data = bytearray()
    cut = False
    try:
        async for piece in response.aiter_bytes():
            data += piece
            if len(data) >= limit:
                cut = len(data) > limit
                del data[limit:]
                break
    except Exception:
        pass
    return codecs.getincrementaldecoder("utf-8")("replace").decode(bytes(data), final=not cut)


async def split_line_batches(pieces: AsyncIterator[bytes], max_line: int, max_total: int,
                             line_too_long: Callable[[], Exception],
                             too_much: Callable[[], Exception]) -> AsyncIterator[list[bytes]]:
    """The lines of a streamed body without their line feeds, as the list
    of lines each piece completes (a streamed answer brings thousands of
    pieces, and one step per piece costs less than one per line); a last
    line without a line feed comes too. A line of more than ``max_line``
    bytes raises ``line_too_long()``, a body of more than ``max_total``
    ``too_much()``, before more than about that much is held."""
    buffer = bytearray()
    total = 0
    async for piece in pieces:
        total += len(piece)
        if total > max_total:
            raise too_much()
        buffer += piece
        start = 0
        lines = []
        while True:
            end = buffer.find(b"\n", start)
            if end < 0:
                break
            if end - start > max_line:
                raise line_too_long()
            lines.append(bytes(buffer[start:end]))
            start = end + 1
        del buffer[:start]
        if len(buffer) > max_line:
            raise line_too_long()
        if lines:
            yield lines
    if buffer:
        yield [bytes(buffer)]


async def split_lines(pieces: AsyncIterator[bytes], max_line: int, max_total: int,
                      line_too_long: Callable[[], Exception],
                      too_much: Callable[[], Exception]) -> AsyncIterator[bytes]:
    """``split_line_batches`` one line at a time."""
    async for lines in split_line_batches(pieces, max_line, max_total, line_too_long, too_much):
        for line in lines:
            yield line
