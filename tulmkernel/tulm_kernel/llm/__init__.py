"""The model client: chat completions, stream recovery and the client cache."""

from tulm_kernel.llm.client import LLMClient, LLMUsage, StreamChunk, UsageTracker
from tulm_kernel.llm.manager import ClientManager

BaseLLMClient = LLMClient
OpenAIClient = LLMClient

__all__ = ["BaseLLMClient", "ClientManager", "LLMClient", "LLMUsage", "OpenAIClient", "StreamChunk",
           "UsageTracker"]
