// A node extension package's server built with the official MCP SDK: a
// streamable-HTTP endpoint at /mcp on a free 127.0.0.1 port, announced as
// the line {"type":"http_start","port":N} on standard output. A package's
// entry file imports this module. Tool "greet" answers "hello <name>" and
// names the process; every start appends {"event":"start","pid","argv"} to
// the file named by FAKE_EXT_LOG when set.
import fs from "node:fs";
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { z } from "zod";

import { serveStreamable } from "../js/sdk_http.mjs";

function newServer() {
  const server = new McpServer({ name: "fake-node-extension", version: "1.0.0" });
  server.registerTool(
    "greet",
    { description: "Greets someone", inputSchema: { name: z.string() } },
    async ({ name }) => ({ content: [{ type: "text", text: `hello ${name} from pid ${process.pid}` }] }),
  );
  return server;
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
    await serveStreamable(sessions, newServer, req, res);
  } catch (e) {
    console.error(e);
    if (!res.headersSent) res.writeHead(500).end();
  }
});
listener.listen(0, "127.0.0.1", () => {
  console.error("fake node extension listening");  // a line that announces nothing
  process.stdout.write(JSON.stringify({ type: "http_start", port: listener.address().port }) + "\n");
});
