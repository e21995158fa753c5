"""Named hook points with ordered handlers. The step loop fires none itself;
embedding programs register handlers through the in-process kernel."""

import inspect
import logging
from dataclasses import dataclass
from typing import Any, Callable

logger = logging.getLogger(__name__)

HookHandler = Callable[..., Any]


@dataclass
class HookResult:
    continue_execution: bool = True
    modified_data: Any = None
    reason: str | None = None


class HookManager:
    def __init__(self) -> None:
        self._handlers: dict[str, list[HookHandler]] = {}

    def register(self, name: str, handler: HookHandler) -> None:
        self._handlers.setdefault(name, []).append(handler)

    def unregister(self, name: str, handler: HookHandler) -> None:
        handlers = self._handlers.get(name)
        if handlers and handler in handlers:
            handlers.remove(handler)

    async def trigger(self, name: str, *args: Any, **kwargs: Any) -> HookResult:
        """Runs the handlers in order; one returning ``continue_execution``
        false stops the chain. A handler's failure is skipped."""
        for handler in list(self._handlers.get(name, [])):
            try:
                result = handler(*args, **kwargs)
                if inspect.isawaitable(result):
                    result = await result
            except Exception:
                logger.debug("hook handler for %s failed", name, exc_info=True)
                continue
            if isinstance(result, HookResult) and not result.continue_execution:
                return result
        return HookResult()
