"""Ways into the kernel: the in-process ``Kernel`` and the ACP server
``ACPServer``, which is loaded only on first access."""

from tulm_kernel.server.sdk import Kernel

__all__ = ["ACPServer", "Kernel"]


def __getattr__(name: str):
    if name == "ACPServer":
        from tulm_kernel.server.acp import ACPServer

        globals()[name] = ACPServer
        return ACPServer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
