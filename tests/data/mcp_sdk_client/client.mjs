// The official MCP SDK client starts kelvara-mcp over stdio and prints one JSON line per step.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, entryId] = process.argv.slice(2);
const say = (step, value) => console.log(JSON.stringify({ step, value }));

const transport = new StdioClientTransport({ command: binary, args: [], env: process.env, stderr: "ignore" });
const client = new Client({ name: "kelvara-e2e", version: "1.0.0" });
await client.connect(transport);
say("server", client.getServerVersion());
say("tools", (await client.listTools()).tools.map((tool) => tool.name));
say("list_entries", await client.callTool({ name: "list_entries", arguments: {} }));
say("get_password", await client.callTool({ name: "get_password", arguments: { id: entryId } }));
await client.close();
