// The local host over HTTP measured and probed in one run, each figure beside its baseline:
// a warm call over HTTP beside the same call in a served stdio session; 64 sessions making 100
// calls each at once, with their programs counted after they end; the page over 10,000 tries
// (served at / and written by report) beside a --dump of the same state; every refusal; stalled
// clients; and an address beyond loopback without a token. Prints figures; asserts nothing about time.
//   node probe.mjs    (after the build)
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const host = process.env.WIRL_DEVHOST_BIN ?? path.join(root, 'build', 'tools', 'dev-host', 'wirl-dev-host');
const sample = path.join(root, 'examples', 'sample-state.json');
const scratch = mkdtempSync(path.join(os.tmpdir(), 'wirl-probe-'));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function serve(args, env = {}) {
  const p = spawn(host, [...args, 'serve', '--http', '0'], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
  return new Promise((resolve, reject) => {
    let said = '';
    p.stderr.on('data', (b) => {
      said += b;
      const m = said.match(/serving MCP at (http:\/\/\S+)\/mcp/);
      if (m) resolve({ p, base: m[1], url: `${m[1]}/mcp` });
    });
    p.once('exit', () => reject(new Error(said)));
  });
}
const stop = (s) => new Promise((resolve) => { s.p.once('exit', resolve); s.p.kill('SIGTERM'); });
function children(pid) {
  let n = 0;
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    n += readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean).length;
  }
  return n;
}
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function warm(client, n) {
  const args = { name: 'checker_pull', arguments: { repository: 'acme/api', number: 17 } };
  for (let i = 0; i < 20; i++) await client.callTool(args);
  const each = [];
  for (let i = 0; i < n; i++) { const t = now(); await client.callTool(args); each.push(now() - t); }
  return median(each);
}

const post = (url, body, headers = {}) => fetch(url, { method: 'POST', body,
  headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers } });
const init = JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'probe', version: '1' } } });

// 1. A warm call.
{
  const s = await serve(['--memory', '--seed', sample]);
  const http = new Client({ name: 'probe', version: '1' });
  const httpTransport = new StreamableHTTPClientTransport(new URL(s.url));
  await http.connect(httpTransport);
  const stdio = new Client({ name: 'probe', version: '1' });
  await stdio.connect(new StdioClientTransport({ command: host, args: ['--memory', '--seed', sample], stderr: 'ignore' }));
  const a = await warm(stdio, 300);
  const b = await warm(http, 300);
  console.log(`warm call (checker_pull, median of 300): stdio ${a.toFixed(3)} ms, HTTP ${b.toFixed(3)} ms, ratio ${(b / a).toFixed(2)}x`);
  const t = now();
  const c = new Client({ name: 'probe', version: '1' });
  const tr = new StreamableHTTPClientTransport(new URL(s.url));
  await c.connect(tr);
  console.log(`a session's start over HTTP (the program launched, the handshake made): ${(now() - t).toFixed(1)} ms`);
  await tr.terminateSession();
  await httpTransport.terminateSession();
  await http.close();
  await stdio.close();

  // 2. 64 sessions, 100 calls each, at once.
  const sessions = 64, calls = 100;
  const t0 = now();
  const results = await Promise.all(Array.from({ length: sessions }, async () => {
    let right = 0, refused = 0;
    const r = await post(s.url, init);
    if (r.status !== 200) return { right, refused: calls };
    const sid = r.headers.get('mcp-session-id');
    await r.text();
    await post(s.url, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }), { 'Mcp-Session-Id': sid });
    for (let k = 1; k <= calls; k++) {
      const q = await post(s.url, JSON.stringify({ jsonrpc: '2.0', id: k, method: 'tools/call',
        params: { name: 'checker_pull', arguments: { repository: 'acme/api', number: 17 } } }), { 'Mcp-Session-Id': sid });
      if (q.status !== 200) { refused++; await q.text(); continue; }
      const a2 = await q.json();
      if (a2.id === k && a2.result && !a2.result.isError && JSON.parse(a2.result.content[0].text).key === 'feature/login.45c438c4605e') right++;
    }
    const d = await fetch(s.url, { method: 'DELETE', headers: { 'Mcp-Session-Id': sid } });
    return { right, refused, deleted: d.status === 200 };
  }));
  const right = results.reduce((n, r) => n + r.right, 0);
  const refused = results.reduce((n, r) => n + r.refused, 0);
  console.log(`${sessions} sessions x ${calls} calls at once: ${right} of ${sessions * calls} answers right, ${refused} refused, ` +
    `${results.filter((r) => r.deleted).length} sessions deleted, ${(now() - t0).toFixed(0)} ms; programs left after: ${children(s.p.pid)}`);

  // 4. Every refusal.
  const r0 = await post(s.url, init);
  const sid = r0.headers.get('mcp-session-id');
  const list = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
  const port = new URL(s.url).port;
  const probes = [
    ['foreign Origin', () => post(s.url, list, { 'Mcp-Session-Id': sid, Origin: 'http://example.com' }), 403],
    ['no session', () => post(s.url, list), 400],
    ['unknown session', () => post(s.url, list, { 'Mcp-Session-Id': 'f'.repeat(32) }), 404],
    ['body over 16 MiB', () => post(s.url, ' '.repeat((16 << 20) + 1), { 'Mcp-Session-Id': sid }), 413],
    ['body not JSON', () => post(s.url, '{', { 'Mcp-Session-Id': sid }), 400],
    ['GET /mcp', () => fetch(s.url, { headers: { 'Mcp-Session-Id': sid } }), 405],
  ];
  for (const [name, probe, want] of probes) {
    const r = await probe();
    await r.text();
    console.log(`refusal, ${name}: ${r.status} (want ${want}) ${r.status === want ? 'holds' : 'FAILS'}`);
  }
  // A rebound name: fetch sets Host itself, so curl sends it.
  const wrongHost = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', `Host: rebound.example:${port}`,
    '-H', `Mcp-Session-Id: ${sid}`, '-d', list, s.url], { encoding: 'utf8' });
  console.log(`refusal, wrong Host: ${wrongHost} (want 403) ${wrongHost === '403' ? 'holds' : 'FAILS'}`);
  // A client that stops halfway through its headers, and one that never sends its body: how long
  // each keeps its connection, while a call of another client is answered meanwhile.
  const stalled = (bytes) => new Promise((resolve) => {
    const t = now();
    const sock = net.connect(Number(port), '127.0.0.1', () => sock.write(bytes));
    sock.on('error', () => {});
    sock.resume();  // read what comes, so that the server's end is seen
    sock.on('close', () => resolve(now() - t));
  });
  const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
  const cut = Promise.all([stalled(head), stalled(`${head}Content-Length: 100\r\n\r\n{`)]);
  const t1 = now();
  const meanwhile = await post(s.url, list, { 'Mcp-Session-Id': sid });
  await meanwhile.text();
  const took = now() - t1;
  const [a1, a2] = await cut;
  console.log(`stalled clients cut off after ${(a1 / 1000).toFixed(1)} s (headers) and ${(a2 / 1000).toFixed(1)} s (body); ` +
    `another client's call meanwhile: ${meanwhile.status} in ${took.toFixed(1)} ms`);
  await stop(s);
}
{
  const t = await serve(['--memory'], { WIRL_DEV_HOST_TOKEN: 'probe-token' });
  const r = await post(t.url, init);
  const r2 = await post(t.url, init, { Authorization: 'Bearer probe-token' });
  console.log(`refusal, missing token: ${r.status} (want 401) ${r.status === 401 ? 'holds' : 'FAILS'}; with it: ${r2.status}`);
  await stop(t);
  let status = 0;
  try {
    execFileSync(host, ['--memory', 'serve', '--http', '0.0.0.0:0'], { stdio: 'ignore', timeout: 10000,
      env: { ...process.env, WIRL_DEV_HOST_TOKEN: '' } });
  } catch (e) { status = e.status; }
  console.log(`0.0.0.0 without a token: exit ${status} (want 2) ${status === 2 ? 'refused' : 'FAILS'}`);
}

// 3. The page over 10,000 tries beside a --dump.
{
  const snap = JSON.parse(readFileSync(sample, 'utf8'));
  const one = Object.values(snap.tries)[0];
  const tries = {};
  for (let i = 0; i < 10000; i++) {
    const id = `try-${1742979600000000000n + BigInt(i)}`;
    tries[id] = { ...one, id };
  }
  snap.tries = tries;
  const file = path.join(scratch, 'big.json');
  writeFileSync(file, JSON.stringify(snap));
  const state = path.join(scratch, 'big.db');
  execFileSync(host, ['--state', state, '--seed', file, '--dump'], { stdio: 'ignore' });
  const time = (args) => { const t = now(); execFileSync(host, ['--state', state, ...args], { stdio: 'ignore', maxBuffer: 1 << 28 }); return now() - t; };
  const dump = Math.min(time(['--dump']), time(['--dump']), time(['--dump']));
  const report = Math.min(time(['report', path.join(scratch, 'page.html')]), time(['report', path.join(scratch, 'page.html')]));
  const s = await serve(['--state', state]);
  let live = Infinity;
  for (let i = 0; i < 2; i++) { const t = now(); const r = await fetch(`${s.base}/`); await r.text(); live = Math.min(live, now() - t); }
  await stop(s);
  console.log(`10,000 tries: --dump ${dump.toFixed(0)} ms, report ${report.toFixed(0)} ms (${(report / dump).toFixed(1)}x), ` +
    `the live page ${live.toFixed(0)} ms (${(live / dump).toFixed(1)}x)`);
}
rmSync(scratch, { recursive: true, force: true });
