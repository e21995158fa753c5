"""What both HTTP clients read: the error body of a refused request and the
lines of a streamed body, each within its limits."""

import asyncio

import pytest

from tulm_kernel.httputil import read_error_body, split_lines


class Response:
    def __init__(self, pieces, fail=False):
        self.pieces = pieces
        self.fail = fail
        self.read = 0

    async def aiter_bytes(self):
        for piece in self.pieces:
            self.read += 1
            yield piece
        if self.fail:
            raise ConnectionResetError("peer went away")


@pytest.mark.parametrize("pieces,fail,limit,text,read", [
    ([b"busy"], False, 10, "busy", 1),
    # Reading stops at the limit: a long body is never held whole.
    ([b"abcdef", b"ghij", b"never"], False, 8, "abcdefgh", 2),
    # A character the limit cuts in two is dropped, not shown as a mark.
    (["ab\u00e9".encode()], False, 3, "ab", 1),
    # Invalid bytes the server sent are shown as marks.
    ([b"a\xffb"], False, 10, "a\ufffdb", 1),
    # A body that breaks off keeps what came.
    ([b"part"], True, 10, "part", 1),
    ([], True, 10, "", 0),
])
def test_read_error_body(pieces, fail, limit, text, read):
    response = Response(pieces, fail)
    assert asyncio.run(read_error_body(response, limit)) == text
    assert response.read == read


class LineTooLong(Exception):
    pass


class TooMuch(Exception):
    pass


async def _lines(pieces, max_line, max_total):
    async def chunks():
        for piece in pieces:
            yield piece

    return [line async for line in split_lines(chunks(), max_line, max_total, LineTooLong, TooMuch)]


@pytest.mark.parametrize("pieces,max_line,max_total,want", [
    # Lines split across pieces, an empty line, a last line without a feed.
    ([b"ab", b"c\n\nd", b"e\nf"], 5, 100, [b"abc", b"", b"de", b"f"]),
    ([b"12345\n"], 5, 100, [b"12345"]),
    # A whole line within one piece is measured, and so is an unfinished one.
    ([b"123456\nx\n"], 5, 100, LineTooLong),
    ([b"1234", b"56"], 5, 100, LineTooLong),
    # The body's limit counts every byte, line feeds included.
    ([b"1234\n", b"12345\n"], 5, 10, TooMuch),
])
def test_split_lines(pieces, max_line, max_total, want):
    if isinstance(want, type):
        with pytest.raises(want):
            asyncio.run(_lines(pieces, max_line, max_total))
    else:
        assert asyncio.run(_lines(pieces, max_line, max_total)) == want
