// The tool server under the local host, launched with the README's MCP client configurations
// exactly as written (the project's path, the user's state folder and the install prefix in
// place of their placeholders), under the environment a client gives its servers (its default
// environment and the configuration's own, nothing of the shell), and driven by the official MCP
// TypeScript SDK client over stdio as any MCP client would drive it. Each tool's block runs only
// when tools/list offers that tool, and says "skipped" otherwise.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getDefaultEnvironment, StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const samplePath = path.join(root, 'examples', 'sample-state.json');
const sample = JSON.parse(readFileSync(samplePath, 'utf8'));

const scratch = mkdtempSync(path.join(os.tmpdir(), 'wirl-client-'));
// The user's home for every launch here, terminal and clients alike, so that nothing reaches the
// real one.
const home = path.join(scratch, 'home');
let prefix;  // where the installed configuration's program lives, once installed

// Every server configuration of the README, in its order, with the placeholders filled in: the
// user's state folder is stateHome.
function readmeServers(stateHome) {
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const servers = [];
  for (const [, block] of readme.matchAll(/```json\n([\s\S]*?)```/g)) {
    if (!block.includes('mcpServers')) continue;
    let text = block.replaceAll('/path/to/wirl-delivery-checker-tools', root)
      .replaceAll('/home/you/.local/state', stateHome);
    if (text.includes('/usr/local/')) {
      if (!prefix) {
        prefix = path.join(scratch, 'prefix');
        execFileSync('cmake', ['--install', path.join(root, 'build'), '--prefix', prefix], { stdio: 'ignore' });
      }
      text = text.replaceAll('/usr/local/', `${prefix}/`);
    }
    // A server reached by URL is not launched by its client: the HTTP test takes it.
    servers.push(...Object.values(JSON.parse(text).mcpServers).filter((server) => server.command));
  }
  if (servers.length === 0) throw new Error('the README registers no server');
  return servers;
}

// The state folder of the main client, as a first `scripts/run` in the user's shell leaves it.
const stateHome = path.join(scratch, 'state');
mkdirSync(path.join(stateHome, 'wirl-delivery-checker-tools'), { recursive: true });

// A client of a README server under a client's environment, and what its stderr says.
async function connect(name, server = readmeServers(stateHome)[0]) {
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args ?? [],
    env: { ...getDefaultEnvironment(), HOME: home, ...(server.env ?? {}) },
    stderr: 'pipe',
  });
  const said = { text: '' };
  transport.stderr?.on('data', (b) => { said.text += b; });
  const c = new Client({ name, version: '1.0.0' });
  await c.connect(transport);
  return { client: c, said };
}

// scripts/run from a terminal whose shell sets XDG_STATE_HOME, as a user's may: its answer.
function terminal(stateFolder, args) {
  const env = { ...process.env, HOME: home, XDG_STATE_HOME: stateFolder };
  for (const k of Object.keys(env)) if (k.startsWith('WIRL_')) delete env[k];
  return JSON.parse(execFileSync(path.join(root, 'scripts', 'run'), args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
}

const catalogue = ['checker_verdicts', 'checker_pull', 'checker_kept', 'checker_previews', 'checker_status',
  'checker_try', 'checker_try_read'];

let client;
let listed = [];
let said;
let askedHere;  // the first try asked here: { id, head }

before(async () => {
  ({ client, said } = await connect('wirl-client-test'));
  listed = (await client.listTools()).tools;
});

after(async () => {
  await client?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// Runs fn when the catalogue offers every named tool; otherwise skips the block visibly.
function toolTest(name, tools, fn) {
  test(name, async (t) => {
    const missing = tools.filter((n) => !listed.some((tool) => tool.name === n));
    if (missing.length > 0) {
      const why = `skipped: tools/list does not list ${missing.join(', ')}`;
      console.log(`${name}: ${why}`);
      t.skip(why);
      return;
    }
    await fn(t);
  });
}

// The value a successful call answers (its one text content, as JSON).
async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, undefined, `${name} failed: ${r.content?.[0]?.text}`);
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return JSON.parse(r.content[0].text);
}

// The text of a failed call.
async function failure(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} did not fail: ${r.content?.[0]?.text}`);
  return r.content[0].text;
}

const passLine = 'pass a1b2c3d4e5f6 on 0f1e2d3c4b5a | unit 412 run, 380 kept | integration 37 run, 0 kept, 2 skipped'
  + ' | queue 2.3s, clone 850ms, unit 95s, int setup 12s, int run 62s | composition passed with 3f9a0c1d2e4b';
const failLine = 'failed: TestMergeQueue/rebase: timeout after 30s | 9e8d7c6b5a4f on 77aa88bb99cc'
  + ' | unit 120 run, 118 kept | clone 10.0s, unit 10s | over bound: integration'
  + ' | acme/web#4 in group release/2.4 | composition not yet run';
const hq = 'hq: judged by merge-check until issue 1296';

test('the host serves the program: initialize and tools/list', () => {
  const info = client.getServerVersion();
  assert.equal(info.name, 'wirl-delivery-checker-tools');
  // Whatever part of the catalogue is built, it comes in the catalogue's order, each with an
  // object schema.
  const names = listed.map((t) => t.name);
  assert.deepEqual(names, catalogue.filter((n) => names.includes(n)));
  for (const t of listed) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.ok(t.description.length > 0, t.name);
  }
  if (names.length < catalogue.length) {
    console.log(`not yet listed: ${catalogue.filter((n) => !names.includes(n)).join(', ')}`);
  }
});

toolTest('checker_verdicts: every verdict as stored, with its reports or a note', ['checker_verdicts'], async () => {
  const { verdicts } = await call('checker_verdicts');
  const byKey = Object.fromEntries(verdicts.map((r) => [r.key, r]));
  assert.deepEqual(verdicts.map((r) => r.key), Object.keys(sample.verdicts).sort());
  for (const r of verdicts) assert.deepEqual(r.verdict, sample.verdicts[r.key], r.key);

  assert.deepEqual(byKey['feature/login.45c438c4605e'].reports, { 'acme/api#17': passLine });
  // An earlier push of the same pull request: its candidate holds other heads now.
  assert.equal(byKey['feature/login.cb3cdb6a0e25'].note, 'the candidate no longer holds these heads');
  assert.equal(byKey['feature/login.cb3cdb6a0e25'].reports, undefined);
  assert.equal(byKey['release/2=2e4.565876b8e52b'].reports['acme/web#4'], failLine);
  assert.deepEqual(byKey['payments/retry.cbdeec54c371'].reports, {
    'acme/web#33': 'checking 0246b702dd57 on 77aa88bb99cc | unit 40 run, 12 kept',
    'brimble/hq#412': hq,
  });
  assert.equal(byKey['docs-refresh.3e359377207d'].reports['acme/tools#7'], 'the trunk head of acme/tools is not known');

  // The group filter takes the name, not its escaped key form.
  const one = await call('checker_verdicts', { group: 'release/2.4' });
  assert.deepEqual(one.verdicts.map((r) => r.key), ['release/2=2e4.565876b8e52b']);
  assert.deepEqual(await call('checker_verdicts', { group: 'release/2=2e4' }), { verdicts: null });
});

toolTest('checker_pull: the verdict of one pull request, or a note', ['checker_pull'], async () => {
  const row = await call('checker_pull', { repository: 'acme/api', number: 17 });
  assert.equal(row.key, 'feature/login.45c438c4605e');
  assert.deepEqual(row.verdict, sample.verdicts['feature/login.45c438c4605e']);
  assert.deepEqual(row.reports, { 'acme/api#17': passLine });
  assert.equal(row.note, undefined);

  assert.deepEqual(await call('checker_pull', { repository: 'acme/web', number: 51 }), {
    key: 'search-index.a45a4d16f425', verdict: null, note: 'no verdict yet for the heads of its candidate',
  });
  assert.deepEqual(await call('checker_pull', { repository: 'brimble/hq', number: 412 }), {
    key: 'payments/retry', verdict: null, note: hq,
  });
  assert.equal(await failure('checker_pull', { repository: 'acme/api', number: 999 }), 'no candidate holds acme/api#999');
});

toolTest('checker_kept: kept verdicts by level and digest', ['checker_kept'], async () => {
  assert.deepEqual(await call('checker_kept'), { kept: sample.kept });
  const integration = await call('checker_kept', { level: 'integration' });
  assert.deepEqual(Object.keys(integration.kept), Object.keys(sample.kept).filter((k) => k.startsWith('integration.')));
  const [key] = Object.keys(sample.kept).filter((k) => k.startsWith('unit.'));
  assert.deepEqual(await call('checker_kept', { level: 'unit', digest: key.slice('unit.'.length) }),
    { kept: { [key]: sample.kept[key] } });
  assert.equal(await failure('checker_kept', { level: 'unit', digest: '0a1b2c3d' }), 'no kept verdict unit.0a1b2c3d');
});

toolTest('checker_previews: preview rows and the keys that are no preview key', ['checker_previews'], async () => {
  const all = await call('checker_previews');
  assert.deepEqual(all.unreadable, ['acme/api.stale']);
  assert.equal(all.previews.length, Object.keys(sample.previews).length - 1);
  for (const p of all.previews) assert.deepEqual(p.preview, sample.previews[p.key], p.key);

  const escaped = await call('checker_previews', { repository: 'acme.io/web_app' });
  assert.equal(escaped.previews.length, 1);
  assert.equal(escaped.previews[0].repository, 'acme.io/web_app');
  assert.ok(escaped.previews[0].key.startsWith('acme=2eio/web_app.'));

  const byHead = await call('checker_previews', { head: '9e8d7c6' });
  assert.deepEqual(byHead.previews.map((p) => [p.repository, p.head, p.trunk]), [
    ['acme/web', '9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a291807', '77aa88bb99cc00dd11ee22ff33aa44bb55cc66dd'],
  ]);
  assert.equal(await failure('checker_previews', { head: '9e8d7c' }),
    'the head "9e8d7c" is too short: give at least 7 characters');
});

toolTest('checker_status: capacity, plans, running steps and unjudged candidates', ['checker_status'], async () => {
  const s = await call('checker_status');
  assert.deepEqual(s.capacity, { 'ci-1': 2, 'ci-2': 2, 'ci-3': 0 });
  assert.equal(s.capacity_note, undefined);
  assert.equal(s.default_per_node, 1);
  assert.deepEqual(s.plans_building, { readable: true, keys: ['delivery-4812'], holds: true });
  assert.deepEqual(s.running_steps, [
    { module: 'wirl-build-go', node: 'ci-1', id: 's4812a', tool: 'go-test', since: '2025-03-26T09:14:02Z' },
    { module: 'wirl-build-go', node: 'ci-2', id: 's4812b', tool: 'go-vet', since: '2025-03-26T09:14:05Z' },
    { module: 'wirl-build-node', node: 'ci-1', id: 'n4815a', tool: 'npm-test', since: '2025-03-26T09:15:31Z' },
  ]);
  assert.deepEqual(s.running_by_node, { 'ci-1': 2, 'ci-2': 1 });
  assert.deepEqual(s.unjudged_candidates, ['search-index']);
  assert.match(s.notes.at(-1), /^the steps the checker holds waiting for a place are in its process and in no bucket/);
});

toolTest('checker_try: asks are normalised, repeated asks answered, hq refused', ['checker_try'], async () => {
  const head = 'C0FFEE00112233445566778899AABBCCDDEEFF00';
  const { id } = await call('checker_try', { repository: ' Acme/API.git ', head });
  askedHere = { id, head: head.toLowerCase() };
  assert.match(id, /^try-\d{19}$/);
  // The same ask again is answered by the try that waits.
  assert.deepEqual(await call('checker_try', { repository: 'acme/api', head: head.toLowerCase() }), { id });
  // So is an ask of the sample's queued try.
  const queued = sample.tries['try-1742984100000000000'];
  assert.deepEqual(await call('checker_try', { repository: queued.repository, head: queued.head, level: 'integration' }),
    { id: queued.id });
  assert.equal(await failure('checker_try', { repository: 'brimble/hq', head }),
    'no level of brimble/hq is checked by the checker');
  assert.equal(await failure('checker_try', { repository: 'acme/api', head: 'abc123' }),
    'the head "abc123" is not a full commit, 40 or 64 hex digits');
});

toolTest('checker_try_read: a try asked here and read back, and a stored one', ['checker_try', 'checker_try_read'], async () => {
  const head = '0123456789abcdef0123456789abcdef01234567';
  const { id } = await call('checker_try', { repository: 'acme/web', head, trunk: 'main', tests: 'TestCart' });
  const got = await call('checker_try_read', { id });
  assert.deepEqual(Object.keys(got), ['v', 'id', 'repository', 'head', 'trunk', 'branch', 'tests', 'state', 'asked']);
  assert.equal(got.v, 1);
  assert.equal(got.id, id);
  assert.equal(got.repository, 'acme/web');
  assert.equal(got.head, head);
  // The branch is recorded; the trunk commit is the gate's head of the repository's trunk.
  assert.equal(got.trunk, sample['wirl-delivery-gate.source'].main.heads['acme/web']);
  assert.equal(got.branch, 'main');
  assert.equal(got.tests, 'TestCart');
  assert.equal(got.state, 'queued');
  // The id is the moment of the ask in nanoseconds.
  assert.equal(BigInt(Math.floor(Date.parse(got.asked) / 1000)), BigInt(id.slice(4)) / 1000000000n);
});

toolTest('checker_try_read: stored tries as stored, and the id faults', ['checker_try_read'], async () => {
  const stored = sample.tries['try-1742981400000000000'];
  assert.deepEqual(await call('checker_try_read', { id: stored.id }), stored);
  assert.equal(await failure('checker_try_read', { id: 'try-1x' }), '"try-1x" is not a try\'s id, try-<digits>');
  assert.equal(await failure('checker_try_read', { id: 'try-1' }),
    'no try try-1: it was never asked, or it ended more than 168h0m0s ago and was removed');
});

// A client that launches the server for each use (as the MCP Inspector's CLI does) finds a try
// asked in an earlier launch.
toolTest('a second launch reads back a try asked in the first', ['checker_try', 'checker_try_read'], async () => {
  assert.ok(askedHere, 'the checker_try block asked no try');
  const { id, head } = askedHere;
  const second = await connect('wirl-client-test-second');
  try {
    const r = await second.client.callTool({ name: 'checker_try_read', arguments: { id } });
    assert.equal(r.isError, undefined, r.content?.[0]?.text);
    const got = JSON.parse(r.content[0].text);
    assert.equal(got.head, head);
    assert.equal(got.state, 'queued');
  } finally {
    await second.client.close();
  }
});

// A try asked from a terminal reads back in a client launched with each README configuration,
// and the client sees the terminal's status: one state, one capacity.
test('every README configuration serves the state and the status of the terminal', async () => {
  const servers = readmeServers('/placeholder');
  for (let i = 0; i < servers.length; i++) {
    const folder = path.join(scratch, `terminal-${i}`);
    const head = `${String(i).repeat(8)}89abcdef0123456789abcdef01234567`;
    const { id } = terminal(folder, ['call', 'checker_try', 'repository=acme/web', `head=${head}`]);
    const { capacity } = terminal(folder, ['call', 'checker_status']);
    const server = readmeServers(folder)[i];
    const c = await connect(`wirl-client-test-config-${i}`, server);
    try {
      const r = await c.client.callTool({ name: 'checker_try_read', arguments: { id } });
      assert.equal(r.isError, undefined, `${server.command}: ${r.content?.[0]?.text}`);
      const got = JSON.parse(r.content[0].text);
      assert.equal(got.head, head, server.command);
      assert.equal(got.state, 'queued', server.command);
      const s = await c.client.callTool({ name: 'checker_status', arguments: {} });
      assert.deepEqual(JSON.parse(s.content[0].text).capacity, capacity, server.command);
      assert.deepEqual(capacity, { 'ci-1': 2, 'ci-2': 2, 'ci-3': 0 });
      assert.match(c.said.text, new RegExp(`^wirl-dev-host: state ${folder}/wirl-delivery-checker-tools/state\\.db \\(buckets: `, 'm'));
    } finally {
      await c.client.close();
    }
  }
});

test('the host said which state it serves, and nothing else was said', () => {
  // One line for each launch: the state file and its buckets.
  const state = path.join(stateHome, 'wirl-delivery-checker-tools', 'state.db');
  const lines = said.text.split('\n').filter((l) => l !== '');
  assert.ok(lines.length > 0);
  for (const l of lines) assert.ok(l.startsWith(`wirl-dev-host: state ${state} (buckets: `), l);
});
