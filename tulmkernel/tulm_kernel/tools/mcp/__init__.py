"""Outside tools over the Model Context Protocol (Streamable HTTP): the
transport, the client, the tool wrapper and the bridge that feeds a
session's tool registry. httpx is loaded only when a server is reached."""
