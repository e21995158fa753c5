"""Compatibility names of the client module."""

from tulm_kernel.llm.client import LLMClient, LLMUsage, StreamChunk, UsageTracker

BaseLLMClient = LLMClient

__all__ = ["BaseLLMClient", "LLMClient", "LLMUsage", "StreamChunk", "UsageTracker"]
