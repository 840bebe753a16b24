// The local host over Streamable HTTP, driven by the official MCP TypeScript SDK's HTTP client:
// every tool listed and called, each answer the same as a stdio client's over the same state
// file, and a try asked over HTTP read back over stdio.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const host = path.join(root, 'build', 'tools', 'dev-host', 'wirl-dev-host');
const scratch = mkdtempSync(path.join(os.tmpdir(), 'wirl-http-'));
const state = path.join(scratch, 'state.db');
const seed = ['--state', state, '--seed', path.join(root, 'examples', 'sample-state.json')];

let server;
let url;
let http;
let stdio;

before(async () => {
  server = spawn(host, [...seed, 'serve', '--http', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  url = await new Promise((resolve, reject) => {
    let said = '';
    const timer = setTimeout(() => reject(new Error(`the host did not say where it serves: ${said}`)), 20000);
    server.stderr.on('data', (b) => {
      said += b;
      const m = said.match(/serving MCP at (http:\/\/\S+\/mcp)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
  http = new Client({ name: 'wirl-http-test', version: '1.0.0' });
  await http.connect(new StreamableHTTPClientTransport(new URL(url)));
  stdio = new Client({ name: 'wirl-stdio-test', version: '1.0.0' });
  await stdio.connect(new StdioClientTransport({ command: host, args: ['--state', state], stderr: 'ignore' }));
});

after(async () => {
  await http?.close();
  await stdio?.close();
  server?.kill('SIGTERM');
  if (server) await new Promise((resolve) => server.once('exit', resolve));
  rmSync(scratch, { recursive: true, force: true });
});

const calls = [
  ['checker_verdicts', {}],
  ['checker_verdicts', { group: 'release/2.4' }],
  ['checker_pull', { repository: 'acme/api', number: 17 }],
  ['checker_kept', { level: 'unit' }],
  ['checker_previews', {}],
  ['checker_status', {}],
  ['checker_try_read', { id: 'try-1742981400000000000' }],
];

test('the HTTP client lists the seven tools the stdio client lists', async () => {
  const overHttp = (await http.listTools()).tools;
  assert.equal(overHttp.length, 7);
  assert.deepEqual(overHttp, (await stdio.listTools()).tools);
});

test('every tool answers over HTTP as over stdio', async () => {
  for (const [name, args] of calls) {
    const a = await http.callTool({ name, arguments: args });
    assert.equal(a.isError, undefined, `${name}: ${a.content?.[0]?.text}`);
    assert.deepEqual(a, await stdio.callTool({ name, arguments: args }), name);
  }
});

test('a try asked over HTTP reads back over stdio', async () => {
  const asked = await http.callTool({ name: 'checker_try',
    arguments: { repository: 'acme/api', head: 'c0ffee00112233445566778899aabbccddeeff00' } });
  assert.equal(asked.isError, undefined, asked.content?.[0]?.text);
  const id = JSON.parse(asked.content[0].text).id;
  assert.match(id, /^try-\d+$/);
  const read = await stdio.callTool({ name: 'checker_try_read', arguments: { id } });
  assert.equal(read.isError, undefined, read.content?.[0]?.text);
  assert.equal(JSON.parse(read.content[0].text).id, id);
});

test('the session ends with the client, and its id is unknown then', async () => {
  const transport = new StreamableHTTPClientTransport(new URL(url));
  const c = new Client({ name: 'wirl-http-end', version: '1.0.0' });
  await c.connect(transport);
  const sid = transport.sessionId;
  assert.match(sid, /^[0-9a-f]{32}$/);
  await transport.terminateSession();
  const r = await fetch(url, { method: 'POST', headers: { 'Mcp-Session-Id': sid, 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }) });
  assert.equal(r.status, 404);
  await c.close();
});

test("the README's HTTP configuration reaches the server at its port", async () => {
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const urls = [];
  for (const [, block] of readme.matchAll(/```json\n([\s\S]*?)```/g)) {
    if (!block.includes('mcpServers')) continue;
    for (const server of Object.values(JSON.parse(block).mcpServers)) if (server.url) urls.push(server.url);
  }
  assert.equal(urls.length, 1);
  const documented = new URL(urls[0]);
  assert.match(readme, new RegExp(`serve --http ${documented.port}\\b`));
  const here = new URL(url);
  documented.port = here.port;
  const c = new Client({ name: 'wirl-readme-http', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(documented);
  await c.connect(transport);
  assert.equal((await c.listTools()).tools.length, 7);
  await transport.terminateSession();
  await c.close();
});
