"""The kernel package version."""

__version__ = "0.1.6"
