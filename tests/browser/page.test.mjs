// The page of the checker's state, as a person's browser shows it: the built local host writes
// the page of a state, and Debian's Chromium, driven headless through playwright-core, opens it.
// Each part's rows are counted against the tools' own answers (asked through the one-shot call),
// the node bars measured against capacity and running steps, and a state seeded with hostile
// texts must show them as text and run nothing. A screenshot of the sample state's page is
// written to the output folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const host = process.env.WIRL_DEVHOST_BIN ?? path.join(root, 'build', 'tools', 'dev-host', 'wirl-dev-host');
const browserPath = process.env.WIRL_CHROMIUM ?? '/usr/bin/chromium';
const out = process.env.WIRL_BROWSER_OUT ?? path.join(root, 'build', 'browser-test');
const sample = path.join(root, 'examples', 'sample-state.json');
const env = { ...process.env, WIRL_CHECKER_CAPACITY: 'ci-1=2,ci-2=2,ci-3=0' };
const work = mkdtempSync(path.join(os.tmpdir(), 'wirl-browser-'));

// The host on an in-memory copy of the sample, with more snapshots loaded over it.
function runHost(args, loads = []) {
  const argv = ['--memory', '--seed', sample, ...loads.flatMap((l) => ['--load', l]), ...args];
  const r = spawnSync(host, argv, { env, encoding: 'utf8', timeout: 60_000, maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, `wirl-dev-host ${argv.join(' ')}: ${r.stderr}`);
  return r;
}

// What the tools answer, through the same host: the page must show exactly these.
function answers(loads) {
  const call = (tool, ...args) => JSON.parse(runHost(['call', tool, ...args], loads).stdout);
  const tries = Object.keys(JSON.parse(runHost(['--dump'], loads).stdout).tries ?? {});
  return {
    verdicts: call('checker_verdicts').verdicts ?? [],
    kept: call('checker_kept').kept,
    previews: call('checker_previews'),
    status: call('checker_status'),
    tries,
  };
}

let browser;
before(async () => {
  mkdirSync(out, { recursive: true });
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'], timeout: 60_000 });
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

// Opens the page of a state and gives the page, with every console error, page error and
// request that the page made.
async function open(file) {
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const seen = { errors: [], requests: [] };
  page.on('console', (m) => m.type() === 'error' && seen.errors.push(m.text()));
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => seen.requests.push(r.url()));
  await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
  return { page, seen, close: () => context.close() };
}

function writePage(name, loads = []) {
  const file = path.join(out, name);
  const r = runHost(['report', file], loads);
  assert.match(r.stderr, /wrote the page of the checker's state to /);
  return file;
}

test('the page of the sample state shows every answer of the tools', { timeout: 120_000 }, async () => {
  const file = writePage('sample-state.html');
  const want = answers();
  const { page, seen, close } = await open(file);
  try {
    const rows = (selector) => page.locator(selector).count();
    assert.equal(await rows('#verdicts tr.verdict'), want.verdicts.length);
    assert.equal(
      await rows('#verdicts li.report'),
      want.verdicts.reduce((n, v) => n + Object.keys(v.reports ?? {}).length, 0),
    );
    assert.equal(await rows('#kept tr.row'), Object.keys(want.kept).length);
    assert.equal(await rows('#previews tr.row'), want.previews.previews.length);
    assert.equal(await rows('#previews ul.unreadable li'), (want.previews.unreadable ?? []).length);
    assert.equal(await rows('#status tr.step'), want.status.running_steps.length);
    assert.equal(await rows('#status li.status-note'), want.status.notes.length);
    assert.equal(await rows('#tries tr.try'), want.tries.length);
    assert.ok(want.verdicts.length > 0 && want.tries.length > 0 && want.status.running_steps.length > 0);

    // Each node's bars: capacity and running steps, on one scale across nodes.
    const { capacity, running_by_node: running, default_per_node: perNode } = want.status;
    const nodes = [...new Set([...Object.keys(capacity), ...Object.keys(running)])].sort();
    const bars = await page.locator('#status tr.node').evaluateAll((trs) =>
      trs.map((tr) => ({
        node: tr.querySelector('code').textContent,
        unit: Number(tr.querySelector('svg').dataset.unit),
        capacity: tr.querySelector('rect.capacity').getBBox().width,
        running: tr.querySelector('rect.running').getBBox().width,
      })),
    );
    assert.deepEqual(bars.map((b) => b.node), nodes);
    const unit = bars[0].unit;
    assert.ok(unit > 0);
    for (const b of bars) {
      assert.equal(b.unit, unit, `${b.node}: one scale for every node`);
      assert.equal(b.capacity, unit * (capacity[b.node] ?? perNode), `${b.node}: capacity bar`);
      assert.equal(b.running, unit * (running[b.node] ?? 0), `${b.node}: running bar`);
    }
    const ci1 = bars.find((b) => b.node === 'ci-1');
    assert.ok(ci1 && ci1.running > 0 && ci1.running <= ci1.capacity);

    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.requests, [pathToFileURL(file).href], 'the page loads nothing but itself');
    await page.screenshot({ path: path.join(out, 'sample-state.png'), fullPage: true });
  } finally {
    await close();
  }
});

// Bytes a key part may not hold, escaped as the delivery keys escape them.
const escapeName = (s) =>
  [...Buffer.from(s, 'utf8')].map((b) => (/[A-Za-z0-9/_-]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `=${b.toString(16).padStart(2, '0')}`)).join('');

test('hostile texts in the state show as text and run nothing', { timeout: 120_000 }, async () => {
  const hostile = [
    '<script>window.__ran = 1</script>',
    '"><img src=x onerror="window.__ran = 1">',
    "'><svg onload=\"window.__ran = 1\">",
    '</code></td></tr></table><script>window.__ran = 1</script>',
  ].join(' ');
  const group = `team ${hostile}`;
  const heads = '0123456789ab';
  const snapshot = {
    'wirl-delivery-indexer.candidates': {
      [escapeName(group)]: {
        v: 1, group, base: 1, heads,
        pulls: [{ repository: 'acme/api', number: 99, head: 'a'.repeat(40), modules: ['x'] }],
      },
    },
    verdicts: {
      [`${escapeName(group)}.${heads}`]: {
        v: 1, group, heads, trunk: { 'acme/api': 'b'.repeat(40) }, state: 'fail',
        failed: { test: hostile, machine: 'ci-1', words: hostile },
      },
    },
    kept: { 'unit.abcdef': { package: hostile, toolchain: 'bell \u0007 here, and \ufffd' } },
    previews: { 'acme/api.cafe123.beef456': { merge: hostile } },
    'wirl-controller.plans-building': { [hostile]: { v: 1 } },
    tries: {
      'try-1': {
        v: 1, id: 'try-1', repository: 'acme/api', head: 'c'.repeat(40), trunk: 'd'.repeat(40),
        state: 'error', said: hostile, asked: '2025-03-26T10:00:00Z',
      },
    },
  };
  const load = path.join(work, 'hostile.json');
  writeFileSync(load, JSON.stringify(snapshot));
  const file = writePage('hostile-state.html', [load]);
  const { page, seen, close } = await open(file);
  try {
    assert.equal(await page.evaluate(() => window.__ran), undefined, 'no script of the state ran');
    assert.equal(await page.locator('script, img, main svg:not(.bar)').count(), 0);
    // Each part shows the whole text as it was stored: the group, the kept package, the preview's
    // merge, the plan key, what the try said.
    for (const where of ['#verdicts', '#kept', '#previews', '#status', '#tries']) {
      assert.ok((await page.locator(where).innerText()).includes(hostile), `${where} shows the text as text`);
    }
    // A control character and U+FFFD are shown, each marked.
    assert.deepEqual(await page.locator('#kept .esc').allTextContents(), ['\\u0007']);
    assert.deepEqual(await page.locator('#kept .bad').allTextContents(), ['\ufffd']);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.requests, [pathToFileURL(file).href]);
    await page.screenshot({ path: path.join(out, 'hostile-state.png'), fullPage: true });
  } finally {
    await close();
  }
});
