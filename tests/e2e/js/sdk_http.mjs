// The streamable-HTTP side of the official MCP SDK's servers in tests: one
// SDK transport per session, made by an initialize request and found again
// by its Mcp-Session-Id.
import { randomUUID } from "node:crypto";

import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

export async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

// Serves one request at the MCP path; `newServer` makes the McpServer of a
// new session, `sessions` maps session ids to their transports.
export async function serveStreamable(sessions, newServer, req, res) {
  const id = req.headers["mcp-session-id"];
  const body = req.method === "POST" ? await readBody(req) : undefined;
  let transport = id ? sessions.get(id) : undefined;
  if (!transport && !id && body?.method === "initialize") {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    await newServer().connect(transport);
  }
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res, body);
}
