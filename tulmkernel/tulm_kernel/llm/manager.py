"""The per-session cache of LLM clients by provider entry name."""

from tulm_kernel.config import AppConfig, get_active_llm_config
from tulm_kernel.llm.client import LLMClient


class ClientManager:
    def __init__(self, config: AppConfig):
        self.config = config
        self._clients: dict[str, LLMClient] = {}

    def get_client(self, name: str | None = None) -> LLMClient:
        """The client of the named entry; any other name, or none, selects the
        active entry."""
        if name is not None and name in self.config.llm:
            entry = self.config.llm[name]
        else:
            name, entry = get_active_llm_config(self.config)
        client = self._clients.get(name)
        if client is None:
            client = LLMClient(entry, name)
            self._clients[name] = client
        return client

    def invalidate(self, name: str | None = None) -> None:
        if name is None:
            self._clients.clear()
        else:
            self._clients.pop(name, None)
