// An assistant's first use of Tarnwick's MCP server, with the official MCP
// client (installed in bench/mcp_sdk by scripts/setup): it starts the
// command it is given over stdio, lists the tools and searches the memory.
// Prints one JSON object {tools: [names], text: the search's text}.
//
//   node mcp_sdk_client.mjs <sdk folder> <command> <query>
//
// The command runs with this process's environment (HOME names the data
// folder whose daemon it reaches).
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, command, query] = process.argv.slice(2);
const from = (p) => pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(from('client/index.js'));
const { StdioClientTransport } = await import(from('client/stdio.js'));

const transport = new StdioClientTransport({ command, args: [], env: process.env, stderr: 'ignore' });
const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
await client.connect(transport);
const tools = (await client.listTools()).tools.map((t) => t.name);
const result = await client.callTool({ name: 'search_memory', arguments: { query } });
const text = (result.content ?? []).map((c) => (c.type === 'text' ? c.text : '')).join('\n');
await client.close();
console.log(JSON.stringify({ tools, text, isError: result.isError === true }));
