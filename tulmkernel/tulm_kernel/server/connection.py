"""The kernel's JSON-RPC 2.0 connection for ACP, over either transport of
``transports`` (standard streams or WebSocket): reads one message at a
time, answers malformed input, runs each request as a task of its own,
sends requests of its own and writes everything through one FIFO lock."""

import asyncio
import json
import logging
from typing import Any, Awaitable, Callable

from tulm_kernel import jsonrpc, wirejson
from tulm_kernel.errors import KernelError
from tulm_kernel.jsonrpc import INTERNAL_ERROR, INVALID_PARAMS, INVALID_REQUEST, PARSE_ERROR, RequestError
from tulm_kernel.server.transports import ConnectionClosed, Oversized, Transport

logger = logging.getLogger(__name__)

# The host ends a peer that writes a line longer than this (without its line
# end): no message the kernel sends may be longer.
MAX_LINE_BYTES = 8 * 1024 * 1024


class MessageTooLarge(KernelError):
    """A message that does not fit one line even with its texts clipped."""


def encode(message: Any) -> str:
    """Compact JSON with non-ASCII characters as they are."""
    return wirejson.dumps(message)


def _wire_size(text: str) -> int:
    return len(text.encode("utf-8", "replace"))


def _string_leaves(value: Any) -> list[tuple[Any, Any, str]]:
    """(container, key, text) of every string below ``value`` that is not a
    key; walked without recursion, so depth costs no stack."""
    leaves = []
    stack = [value]
    while stack:
        node = stack.pop()
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        for key, item in items:
            if isinstance(item, str):
                leaves.append((node, key, item))
            elif isinstance(item, (dict, list)):
                stack.append(item)
    return leaves


def _plain_copy(value: Any) -> Any:
    """A copy of the containers of a JSON value (leaves shared), made
    without recursion; anything else becomes what ``encode`` would write."""
    if not isinstance(value, (dict, list)):
        return json.loads(encode(value))
    root: Any = {} if isinstance(value, dict) else []
    stack = [(value, root)]
    while stack:
        source, target = stack.pop()
        items = source.items() if isinstance(source, dict) else enumerate(source)
        for key, item in items:
            if isinstance(item, (dict, list)):
                copy: Any = {} if isinstance(item, dict) else []
                stack.append((item, copy))
            elif item is None or isinstance(item, (str, int, float, bool)):
                copy = item
            else:
                copy = json.loads(encode(item))
            if isinstance(target, dict):
                target[key if isinstance(key, str) else encode(key)] = copy
            else:
                target.append(copy)
    return root


def clip_note(omitted: int, where: str | None = None) -> str:
    place = f"; full text in {where}" if where else ""
    return f"\n... [Clipped: omitted {omitted} characters{place}] ...\n"


def clip_message(message: Any, limit: int, where: str | None = None) -> Any | None:
    """A copy of ``message`` whose compact JSON fits ``limit`` bytes: every
    text longer than a common length keeps its beginning and end around a
    note of how much was left out, the longest texts giving up the most.
    None when even clipping every text to nothing cannot make it fit."""
    value = _plain_copy(message)
    size = _wire_size(encode(value))
    if size <= limit:
        return value
    note = _wire_size(json.dumps(clip_note(10 ** 12, where), ensure_ascii=False))
    # Each long text with what one of its characters costs on the wire
    # (escapes make it 1 to 12 bytes).
    leaves = [(container, key, text, _wire_size(json.dumps(text, ensure_ascii=False)) / len(text))
              for container, key, text in _string_leaves(value) if len(text) > 256]
    if not leaves:
        return None

    def saved(cap: int) -> float:
        return sum((len(text) - cap) * cost - note for _, _, text, cost in leaves if len(text) > cap)

    need = size - limit
    for _ in range(16):
        low, high = 0, max(len(text) for _, _, text, _ in leaves)
        while low < high:  # the longest cap that saves enough, by the estimate
            mid = (low + high + 1) // 2
            if saved(mid) >= need:
                low = mid
            else:
                high = mid - 1
        for container, key, text, _ in leaves:
            if len(text) > low:
                head = low // 2
                container[key] = text[:head] + clip_note(len(text) - low, where) + text[len(text) - (low - head):]
            else:
                container[key] = text
        excess = _wire_size(encode(value)) - limit
        if excess <= 0:
            return value
        if low == 0:
            return None
        need += excess + 64
    return None


# -- the connection -----------------------------------------------------------------

RequestHandler = Callable[[str, dict], Awaitable[Any]]
NotificationHandler = Callable[[str, dict], Awaitable[None]]
# Keeps the whole of a message that is about to be clipped; returns where.
OversizeHandler = Callable[[dict, str], Awaitable[str | None]]


class Connection:
    """One JSON-RPC peer. ``on_request`` answers a request (its result, or a
    raised ``RequestError``; an unknown method raises ``METHOD_NOT_FOUND``),
    ``on_notification`` takes a notification. Both run as tasks of their own,
    so a long request never holds up the reader."""

    def __init__(self, transport: Transport, on_request: RequestHandler, on_notification: NotificationHandler,
                 max_line_bytes: int | None = None, on_oversize: OversizeHandler | None = None):
        self._transport = transport
        self._on_request = on_request
        self._on_notification = on_notification
        self._max_line = max_line_bytes
        self._on_oversize = on_oversize
        self._write_lock = asyncio.Lock()
        self._next_id = 1
        self._pending: dict[int, asyncio.Future] = {}
        self._tasks: set[asyncio.Task] = set()
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    # -- sending ---------------------------------------------------------------------
    async def _send(self, message: dict) -> None:
        if self._closed:
            raise ConnectionClosed("connection closed")
        text = encode(message)
        limit = self._max_line
        # Four bytes at most per character: only long texts need measuring.
        oversized = limit is not None and len(text) > limit // 4 and _wire_size(text) > limit
        async with self._write_lock:
            if oversized:
                text = await self._fit(message, text)
            await self._transport.send(text)

    async def _fit(self, message: dict, text: str) -> str:
        """The message clipped to one line; under the write lock, so that
        it keeps its place among the messages sent after it."""
        assert self._max_line is not None
        where = None
        if self._on_oversize is not None:
            try:
                where = await self._on_oversize(message, text)
            except Exception:
                logger.warning("keeping an oversized message failed", exc_info=True)
        clipped = clip_message(message, self._max_line, where)
        name = message.get("method") or f"answer {message.get('id')!r}"
        if clipped is None:
            raise MessageTooLarge(f"{name}: {_wire_size(text)} bytes do not fit one line")
        logger.warning("%s: a message of %d bytes was clipped to fit one line", name, _wire_size(text))
        return encode(clipped)

    async def send_notification(self, method: str, params: dict | None = None) -> None:
        await self._send(jsonrpc.notification(method, params))

    async def send_request(self, method: str, params: dict | None = None) -> Any:
        """The peer's result; its error answer raises ``RequestError``, the end
        of the transport ``ConnectionClosed``."""
        if self._closed:
            raise ConnectionClosed("connection closed")
        request_id = self._next_id
        self._next_id += 1
        future = asyncio.get_running_loop().create_future()
        self._pending[request_id] = future
        try:
            await self._send(jsonrpc.request(request_id, method, params))
            return await future
        finally:
            self._pending.pop(request_id, None)

    async def _reply(self, message: dict) -> None:
        try:
            await self._send(message)
        except MessageTooLarge as e:
            # An answer must arrive, or the peer waits for ever.
            logger.warning("%s", e)
            await self._reply(jsonrpc.error(message.get("id"), INTERNAL_ERROR, "answer too large to send"))
        except Exception as e:
            logger.debug("reply not sent: %s", e)

    # -- receiving -------------------------------------------------------------------
    async def run(self) -> None:
        """Serves until the input ends; then cancels the requests still being
        handled and fails the requests still waiting for an answer."""
        try:
            while True:
                try:
                    raw = await self._transport.receive()
                except Oversized as e:
                    await self._reply(jsonrpc.error(None, INVALID_REQUEST, "Invalid Request", str(e)))
                    continue
                except Exception as e:
                    # An input that can no longer be read ends like one that ended.
                    logger.warning("ACP input failed: %s", e)
                    break
                if raw is None:
                    break
                try:
                    await self._handle_raw(raw)
                except Exception:
                    logger.warning("ACP message dropped", exc_info=True)
        finally:
            self._closed = True
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            if tasks:
                await asyncio.gather(*tasks, return_exceptions=True)
            for future in self._pending.values():
                if not future.done():
                    future.set_exception(ConnectionClosed("connection closed"))
            self._pending.clear()

    async def _handle_raw(self, raw: bytes | str) -> None:
        if isinstance(raw, bytes):
            text = raw.decode("utf-8", "replace")
        else:
            text = raw
        if not text.strip():
            return
        try:
            message = json.loads(text)
        except (ValueError, RecursionError):
            await self._reply(jsonrpc.error(None, PARSE_ERROR, "Parse error"))
            return
        if not isinstance(message, dict):
            await self._reply(jsonrpc.error(None, INVALID_REQUEST, "Invalid Request"))
            return
        has_id = "id" in message
        id_ = message.get("id")
        if "method" in message:
            method = message["method"]
            if not isinstance(method, str):
                if has_id:
                    await self._reply(jsonrpc.error(id_, INVALID_REQUEST, "Invalid Request"))
                return
            params = message["params"] if "params" in message else {}
            if not isinstance(params, dict):
                if has_id:
                    await self._reply(jsonrpc.error(id_, INVALID_PARAMS, "Invalid params",
                                                     "params must be an object"))
                return
            if has_id:
                self._spawn(self._serve_request(id_, method, params))
            else:
                self._spawn(self._serve_notification(method, params))
            return
        if has_id and ("result" in message or "error" in message):
            self._take_answer(message)
            return
        await self._reply(jsonrpc.error(id_ if has_id else None, INVALID_REQUEST, "Invalid Request"))

    def _spawn(self, coro: Awaitable[None]) -> None:
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _take_answer(self, message: dict) -> None:
        id_ = message.get("id")
        if isinstance(id_, str) and id_.isdigit():
            id_ = int(id_)
        future = self._pending.get(id_) if isinstance(id_, int) and not isinstance(id_, bool) else None
        if future is None or future.done():
            logger.debug("answer without a waiting request: %r", id_)
            return
        error = message.get("error")
        if error is not None:
            if isinstance(error, dict):
                code = error.get("code")
                text = error.get("message")
                future.set_exception(RequestError(code if isinstance(code, int) else INTERNAL_ERROR,
                                                  text if isinstance(text, str) else str(error),
                                                  error.get("data")))
            else:
                future.set_exception(RequestError(INTERNAL_ERROR, str(error)))
            return
        future.set_result(message.get("result"))

    async def _serve_request(self, id_: Any, method: str, params: dict) -> None:
        try:
            result = await self._on_request(method, params)
            answer = jsonrpc.result(id_, result)
        except RequestError as e:
            answer = jsonrpc.error(id_, e.code, e.message, e.data)
        except asyncio.CancelledError:
            raise
        except Exception as e:
            logger.debug("request %s failed", method, exc_info=True)
            answer = jsonrpc.error(id_, INTERNAL_ERROR, str(e) or type(e).__name__)
        await self._reply(answer)

    async def _serve_notification(self, method: str, params: dict) -> None:
        try:
            await self._on_notification(method, params)
        except asyncio.CancelledError:
            raise
        except Exception:
            logger.debug("notification %s failed", method, exc_info=True)
