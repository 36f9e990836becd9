// One side of bench/mcp_search_bench: an assistant's search through the
// bridge with the official MCP client (stdio, `search_memory`), alternated
// query by query with the same search over the daemon's HTTP route, each
// request on a connection of its own as the bridge and the desktop program
// make them. Prints one JSON object: per query kind, the milliseconds of
// every MCP call and every direct request.
//
//   node mcp_search.mjs <tarnwick_mcp> <home> <port> <token> <queries.json>
//
// queries.json: {"kind": ["query", ...], ...}. The bridge runs with HOME set
// to <home>, where the daemon keeps its api-token and effective-port.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, home, port, token, queriesFile] = process.argv.slice(2);
const kinds = JSON.parse(readFileSync(queriesFile, 'utf8'));

function direct(query) {
  const path = `/search?q=${encodeURIComponent(query).replace(/%20/g, '+')}&limit=20`;
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: Number(port), path, agent: false, headers: { Authorization: `Bearer ${token}` } },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (body += c));
        res.on('end', () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`HTTP ${res.statusCode}: ${body}`))));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

const transport = new StdioClientTransport({
  command: bridge,
  args: [],
  env: { HOME: home, PATH: '/usr/bin:/bin' },
  stderr: 'ignore',
});
const client = new Client({ name: 'tarnwick-bench', version: '1.0.0' });
await client.connect(transport);

async function viaMcp(query) {
  const r = await client.callTool({ name: 'search_memory', arguments: { query, limit: 20 } });
  if (r.isError || !r.content?.[0]?.text) throw new Error(`tool error: ${JSON.stringify(r).slice(0, 300)}`);
  return r.content[0].text;
}

async function timed(f) {
  const t0 = process.hrtime.bigint();
  await f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// Both routes once before timing: the bridge's first proof, the daemon's
// first search of each kind.
for (const list of Object.values(kinds)) {
  await viaMcp(list[0]);
  await direct(list[0]);
}

const out = {};
for (const [kind, list] of Object.entries(kinds)) {
  const mcp = [];
  const http_ms = [];
  for (let i = 0; i < list.length; ++i) {
    // Alternated: which route goes first flips with every query.
    if (i % 2 === 0) {
      mcp.push(await timed(() => viaMcp(list[i])));
      http_ms.push(await timed(() => direct(list[i])));
    } else {
      http_ms.push(await timed(() => direct(list[i])));
      mcp.push(await timed(() => viaMcp(list[i])));
    }
  }
  out[kind] = { mcp, direct: http_ms };
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
