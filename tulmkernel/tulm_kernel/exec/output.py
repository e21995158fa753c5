"""Output of a running command, gathered as it streams: decoded without
splitting characters, scanned for local service addresses, and (when
bounded) kept as its head and a rolling tail so that a command printing
gigabytes costs no more memory than one printing a page."""

import codecs
import re

# http(s), a local host, a port of 2 to 5 digits, optionally a path up to
# the next white space.
LOCAL_URL = re.compile(r"https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0):\d{2,5}(?:/\S*)?")
_SPACES = " \t\n\r\x0b\x0c"
# Longest unbroken run kept for a match that may go on in the next piece.
MAX_PENDING_CHARS = 64 * 1024


def truncation_marker(omitted: int) -> str:
    return f"... [Output truncated: omitted {omitted} characters] ..."


class UrlScanner:
    """Finds distinct local service addresses in text fed piece by piece; an
    address split between two pieces is still found once."""

    def __init__(self) -> None:
        self.urls: list[str] = []
        self._seen: set[str] = set()
        self._pending = ""

    def _scan(self, text: str) -> None:
        for match in LOCAL_URL.finditer(text):
            url = match.group(0)
            if url not in self._seen:
                self._seen.add(url)
                self.urls.append(url)

    def feed(self, text: str) -> None:
        text = self._pending + text
        # An address holds no white space: everything up to the last white
        # space is final, the rest may continue in the next piece.
        cut = max(text.rfind(c) for c in _SPACES) + 1
        if cut:
            self._scan(text[:cut])
            text = text[cut:]
        if len(text) > MAX_PENDING_CHARS:
            start = text.rfind("http")
            if start < 0 or len(text) - start > MAX_PENDING_CHARS:
                start = len(text) - 8  # keeps a scheme cut in half
            self._scan(text[:start])
            text = text[start:]
        self._pending = text

    def close(self) -> list[str]:
        self._scan(self._pending)
        self._pending = ""
        return self.urls


class OutputCollector:
    """Decoded output of one command. With ``keep`` set, only the first and
    the last ``keep`` characters are held, with the total count."""

    def __init__(self, keep: int | None = None):
        self.keep = keep
        self.total = 0
        self.scanner = UrlScanner()
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._parts: list[str] = []
        self._head = ""
        self._tail = ""

    def feed(self, data: bytes) -> str:
        """Adds raw bytes; returns the text they complete."""
        return self._add(self._decoder.decode(data))

    def close(self) -> str:
        return self._add(self._decoder.decode(b"", final=True))

    def _add(self, text: str) -> str:
        if not text:
            return text
        self.total += len(text)
        self.scanner.feed(text)
        if self.keep is None:
            self._parts.append(text)
            return text
        room = self.keep - len(self._head)
        if room > 0:
            self._head += text[:room]
            rest = text[room:]
        else:
            rest = text
        if rest:
            self._tail = (self._tail + rest)[-self.keep:]
        return text

    @property
    def urls(self) -> list[str]:
        return self.scanner.urls

    def text(self, separator: str = "\n\n") -> str:
        """The output; beyond twice ``keep`` characters its head, the
        truncation line between two separators, and its tail."""
        if self.keep is None:
            if len(self._parts) > 1:
                self._parts = ["".join(self._parts)]
            return self._parts[0] if self._parts else ""
        if self.total <= 2 * self.keep:
            return self._head + self._tail
        return self._head + separator + truncation_marker(self.total - 2 * self.keep) + separator + self._tail
