// An MCP server built with the official SDK, for tests of our MCP client.
// Its tool "ask" sends the client a "ping" and a "roots/list" request while
// the call runs and answers with what came back of each. Usage:
//   node mcp_sdk_server.mjs stdio|http|sse
// For http (path /mcp) and sse (GET /sse, POST /messages) it listens on a
// free 127.0.0.1 port and prints {"port": N} as its first line.
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { EmptyResultSchema, ListRootsResultSchema } from "@modelcontextprotocol/sdk/types.js";

import { serveStreamable } from "./sdk_http.mjs";

function newServer() {
  const server = new McpServer({ name: "sdk-test-server", version: "1.0.0" });
  server.registerTool("ask", { description: "Asks the client while the call runs" }, async (extra) => {
    const outcome = async (request, schema) => {
      try {
        return { result: await extra.sendRequest(request, schema) };
      } catch (e) {
        return { error: { code: e.code, message: e.message } };
      }
    };
    const asked = {
      ping: await outcome({ method: "ping" }, EmptyResultSchema),
      roots: await outcome({ method: "roots/list" }, ListRootsResultSchema),
    };
    return { content: [{ type: "text", text: JSON.stringify(asked) }] };
  });
  return server;
}

const mode = process.argv[2];
if (mode === "stdio") {
  await newServer().connect(new StdioServerTransport());
} else {
  const sessions = new Map();
  const listener = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      if (mode === "http" && url.pathname === "/mcp") {
        await serveStreamable(sessions, newServer, req, res);
      } else if (mode === "sse" && req.method === "GET" && url.pathname === "/sse") {
        const transport = new SSEServerTransport("/messages", res);
        sessions.set(transport.sessionId, transport);
        await newServer().connect(transport);
      } else if (mode === "sse" && req.method === "POST" && url.pathname === "/messages") {
        const transport = sessions.get(url.searchParams.get("sessionId"));
        if (!transport) {
          res.writeHead(404).end();
          return;
        }
        await transport.handlePostMessage(req, res);
      } else {
        res.writeHead(404).end();
      }
    } catch (e) {
      console.error(e);
      if (!res.headersSent) res.writeHead(500).end();
    }
  });
  listener.listen(0, "127.0.0.1", () => {
    process.stdout.write(JSON.stringify({ port: listener.address().port }) + "\n");
  });
}
