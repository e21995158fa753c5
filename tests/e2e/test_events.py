"""The live event stream GET /events, driven by a real broadcaster: every
PUT /providers broadcasts "providers:update"."""

import json
import re
import socket
import threading

from conftest import wait_until


def put_providers(client, models=0):
    """Replaces the provider set; `models` long model ids make the event big."""
    provider = {"name": "local", "baseUrl": "http://127.0.0.1:9/v1"}
    if models:
        provider["models"] = [{"id": f"model-{i:05d}-" + "x" * 200} for i in range(models)]
    r = client.put("/providers", json={"providers": [provider]})
    assert r.status_code == 200, r.text
    return r.json()


class Reader:
    """An /events client over a raw socket; unless told otherwise it reads
    every frame on a thread of its own."""

    def __init__(self, serve, rcvbuf=None, read=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", int(serve.port)))
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: {serve.address}\r\n"
                          f"X-Tulm-Token: {serve.token}\r\n\r\n".encode())
        raw = b""
        while b"\r\n\r\n" not in raw:
            raw += self.sock.recv(4096)
        head, self.pending = raw.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200 "), head
        self.lock = threading.Lock()
        self.partial = ""  # the text after the last complete frame
        self.frames = []   # complete frames, without their blank line
        self.done = False
        self._parse(b"")
        if read:
            self.start()

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        # A quiet stream is not a dead one (a first turn may install the
        # kernel for half a minute); the reader ends with the connection.
        self.sock.settimeout(None)
        try:
            while chunk := self.sock.recv(65536):
                self._parse(chunk)
        except OSError:
            pass

    def _parse(self, chunk):
        with self.lock:
            self.pending += chunk
            while not self.done:
                line_end = self.pending.find(b"\r\n")
                if line_end < 0:
                    break
                size = int(self.pending[:line_end], 16)
                if len(self.pending) < line_end + 4 + size:
                    break
                piece = self.pending[line_end + 2:line_end + 2 + size].decode()
                self.pending = self.pending[line_end + 4 + size:]
                self.done = size == 0
                self.partial += piece
                *complete, self.partial = self.partial.split("\n\n")
                self.frames += complete

    def events(self, kind=None):
        """The envelope ({"type", "data", "cursor"}) of every frame so far,
        of one type when given."""
        with self.lock:
            frames = list(self.frames)
        events = [json.loads(f.split("data: ", 1)[1]) for f in frames if "data: " in f]
        return [e for e in events if kind is None or e.get("type") == kind]

    def ids(self):
        with self.lock:
            frames = list(self.frames)
        return [int(m.group(1)) for f in frames if (m := re.search(r"(?m)^id: (\d+)$", f))]


def test_every_stream_gets_the_same_broadcasts_in_cursor_order(serve):
    a, b = Reader(serve), Reader(serve)
    with serve.client() as client:
        views = [put_providers(client) for _ in range(3)]
    for reader in (a, b):
        wait_until(lambda: len(reader.ids()) == 3, message=lambda: reader.frames)
        assert reader.ids() == [1, 2, 3]
        for cursor, frame in enumerate(reader.frames, start=1):
            assert frame.startswith(f"id: {cursor}\ndata: ")
            event = json.loads(frame.split("data: ", 1)[1])
            assert list(event) == ["type", "data", "cursor"]
            assert event == {"type": "providers:update", "data": views[cursor - 1], "cursor": cursor}


def test_a_client_that_never_reads_is_cut_with_the_overflow_frame(serve):
    fast = Reader(serve)
    stalled = Reader(serve, rcvbuf=4096, read=False)
    # About 25 KB per event: the stalled socket's buffers fill after a few
    # dozen, then 101 more overflow its queue.
    total = 200
    client = serve.client()
    for _ in range(total):
        put_providers(client, models=100)
    wait_until(lambda: len(fast.ids()) >= total, message=lambda: f"fast reader has {len(fast.ids())}")
    assert fast.ids() == list(range(1, total + 1)), "a client that keeps up sees every broadcast"

    stalled.start()  # now read what the server kept for it
    wait_until(lambda: stalled.done, timeout=10, message=lambda: stalled.frames[-1:])
    ids = stalled.ids()
    last = ids[-2]  # the overflow frame repeats the last cursor sent
    assert ids[:-1] == list(range(1, last + 1))
    assert last < total - 100
    assert stalled.frames[-1] == (f"event: overflow\nid: {last}\ndata: "
                                  f'{{"type":"stream_overflow","data":{{"recoverableCursor":{last}}},"cursor":{last}}}')
    assert stalled.partial == ""

    assert serve.request("GET", "/health", token=False).json() == {"status": "ok"}
    put_providers(client)
    wait_until(lambda: len(fast.ids()) == total + 1)
    client.close()
