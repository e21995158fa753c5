"""Ways into the kernel: the in-process ``Kernel``."""

from tulm_kernel.server.sdk import Kernel

__all__ = ["Kernel"]
