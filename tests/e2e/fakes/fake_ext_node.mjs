// A node extension package's server built with the official MCP SDK: a
// streamable-HTTP endpoint at /mcp on a free 127.0.0.1 port, announced as
// the line {"type":"http_start","port":N} on standard output. A package's
// entry file imports this module. Tool "greet" answers "hello <name>" and
// names the process; every start appends {"event":"start","pid","argv"} to
// the file named by FAKE_EXT_LOG when set.
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

function newServer() {
  const server = new McpServer({ name: "fake-node-extension", version: "1.0.0" });
  server.registerTool(
    "greet",
    { description: "Greets someone", inputSchema: { name: z.string() } },
    async ({ name }) => ({ content: [{ type: "text", text: `hello ${name} from pid ${process.pid}` }] }),
  );
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

if (process.env.FAKE_EXT_LOG) {
  fs.appendFileSync(process.env.FAKE_EXT_LOG,
    JSON.stringify({ event: "start", pid: process.pid, argv: process.argv }) + "\n");
}

const sessions = new Map();
const listener = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/mcp") {
      res.writeHead(404).end();
      return;
    }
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
  } catch (e) {
    console.error(e);
    if (!res.headersSent) res.writeHead(500).end();
  }
});
listener.listen(0, "127.0.0.1", () => {
  console.error("booting: not the announcement");
  process.stdout.write(JSON.stringify({ type: "http_start", port: listener.address().port }) + "\n");
});
