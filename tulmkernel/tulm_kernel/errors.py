"""The root of the kernel's own exceptions."""


class KernelError(Exception):
    """Every exception class the kernel defines derives from this one, so
    that a program embedding the kernel can tell the kernel's failures from
    Python's and its libraries' with one ``except KernelError``."""
