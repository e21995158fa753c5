// Drives an MCP server over streamable HTTP with the official SDK's Client
// and StreamableHTTPClientTransport, whose schemas are strict about what a
// server answers. Usage: node mcp_sdk_client.mjs URL
// Prints one JSON object: what the client made of each step, or
// {"error": text} when a step failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.argv[2]), {
  requestInit: { headers: { "X-Test": "from-sdk" } },
});
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.sessionId = transport.sessionId;
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  out.echo = await client.callTool({ name: "echo", arguments: { text: "hi" } });
  out.typed = await client.callTool({ name: "typed", arguments: {} });
  try {
    await client.callTool({ name: "nosuch", arguments: {} });
    out.unknown = "no error";
  } catch (e) {
    out.unknown = { code: e.code, message: e.message };
  }
  await transport.terminateSession();
  out.terminated = transport.sessionId === undefined;
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
