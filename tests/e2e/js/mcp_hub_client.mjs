// Drives tulmpro's /mcp with the official SDK's Client and
// StreamableHTTPClientTransport, which check every answer against the
// protocol's schemas and each typed tool's result against its published
// output schema. Usage: node mcp_hub_client.mjs URL TOKEN SESSION_ID
// Prints one JSON object: what the client made of each step, or
// {"error": text} when a step failed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, sessionId] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { "X-Tulm-Token": token, "X-Tulm-Session-ID": sessionId } },
});
const client = new Client({ name: "sdk-hub-client", version: "1.0.0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.sessionId = transport.sessionId;
  out.tools = (await client.listTools()).tools;
  out.groups = await client.callTool({ name: "list_group_tools", arguments: { groupName: "session" } });
  out.list = await client.callTool({
    name: "call_group_tool",
    arguments: { groupName: "session", toolName: "session_list" },
  });
  // A group tool whose result is text alone.
  out.textOnly = await client.callTool({
    name: "call_group_tool",
    arguments: { groupName: "session", toolName: "session_get", params: { session_id: "nosuch" } },
  });
  await transport.terminateSession();
  out.terminated = transport.sessionId === undefined;
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
