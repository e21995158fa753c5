"""Compatibility names of the client module."""

from tulm_kernel.llm.client import LLMClient, LLMUsage, StreamChunk, UsageTracker

OpenAIClient = LLMClient

__all__ = ["LLMClient", "LLMUsage", "OpenAIClient", "StreamChunk", "UsageTracker"]
