// The page of the checker's state, as a person's browser shows it: the built local host writes
// the page of a state, and Debian's Chromium, driven headless through playwright-core, opens it.
// Each part's rows are counted against the tools' own answers (asked through the one-shot call),
// the node bars measured against capacity and running steps; what holds the checker stands
// first, every link inside the page reaches its anchor, and a state seeded with hostile texts
// must show them as text and run nothing. A screenshot of the sample state's page is written to
// the output folder (and to WIRL_SCREENSHOT when set, as docs/checker-state.png is made).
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
const staleNote = 'the candidate no longer holds these heads';
const work = mkdtempSync(path.join(os.tmpdir(), 'wirl-browser-'));

// The host on an in-memory copy of the sample, with more snapshots loaded over it.
function runHost(args, loads = [], capacity = env.WIRL_CHECKER_CAPACITY) {
  const argv = ['--memory', '--seed', sample, ...loads.flatMap((l) => ['--load', l]), ...args];
  const r = spawnSync(host, argv, {
    env: { ...env, WIRL_CHECKER_CAPACITY: capacity }, encoding: 'utf8', timeout: 60_000, maxBuffer: 1 << 28,
  });
  assert.equal(r.status, 0, `wirl-dev-host ${argv.join(' ')}: ${r.stderr}`);
  return r;
}

// What the tools answer, through the same host: the page must show exactly these.
function answers(loads, capacity) {
  const call = (tool, ...args) => JSON.parse(runHost(['call', tool, ...args], loads, capacity).stdout);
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

// What holds the checker is the first part, at the top of the first screen.
async function assertBlockerFirst(page) {
  const first = await page.locator('main > section').first().getAttribute('id');
  assert.equal(first, 'holds');
  const box = await page.locator('#holds').boundingBox();
  assert.ok(box && box.y < 400, `what holds the checker stands at ${box?.y} px`);
}

// Every link inside the page names an anchor that exists.
async function assertLinksResolve(page) {
  const missing = await page.evaluate(() =>
    [...document.querySelectorAll('a[href^="#"]')]
      .map((a) => decodeURIComponent(a.getAttribute('href').slice(1)))
      .filter((id) => !document.getElementById(id)),
  );
  assert.deepEqual(missing, []);
  return page.locator('a[href^="#"]').count();
}

// The current verdicts of an answer, and their pull requests.
const currentOf = (verdicts) => verdicts.filter((v) => v.note !== staleNote);
const pullsOf = (verdicts) => new Set(currentOf(verdicts).flatMap((v) => Object.keys(v.reports ?? {})));

function writePage(name, loads = [], capacity = undefined) {
  const file = path.join(out, name);
  const r = runHost(['report', file], loads, capacity);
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
    assert.ok(ci1 && ci1.running > 0 && ci1.running === ci1.capacity);
    // Running exactly its capacity, a node is full, and says so.
    assert.deepEqual(await page.locator('#status tr.node.full td:first-child code').allTextContents(), ['ci-1']);

    // What holds the checker first; the plan that stops every new check named there.
    await assertBlockerFirst(page);
    assert.ok(want.status.plans_building.holds);
    for (const plan of want.status.plans_building.keys) {
      assert.ok((await page.locator('#holds').innerText()).includes(plan), `the plan ${plan} is named first`);
    }
    // The header counts current verdicts only.
    const current = currentOf(want.verdicts);
    assert.ok(current.length < want.verdicts.length, 'the sample holds a stale verdict');
    assert.equal(
      await page.locator('header .summary a[href="#verdicts"] b').innerText(),
      String(current.length),
    );
    // Each pull request of a current verdict has its row, and a link to it lands on it.
    const pulls = pullsOf(want.verdicts);
    assert.equal(await rows('#pulls tr.pull-row'), pulls.size);
    assert.ok((await assertLinksResolve(page)) > pulls.size);
    const target = await page.locator('#pulls tr.pull-row').first().getAttribute('id');
    await page.goto(`${pathToFileURL(file).href}#${target}`);
    const landed = await page.evaluate(() => {
      const t = document.querySelector(':target');
      const r = t?.getBoundingClientRect();
      return t && { id: t.id, inView: window.scrollY > 0 && r.top > -2 && r.top < window.innerHeight };
    });
    assert.deepEqual(landed, { id: target, inView: true });

    assert.deepEqual(seen.errors, []);
    assert.deepEqual(
      [...new Set(seen.requests)].map((u) => u.split('#')[0]),
      [pathToFileURL(file).href],
      'the page loads nothing but itself',
    );
    await page.goto(pathToFileURL(file).href);
    await page.screenshot({ path: path.join(out, 'sample-state.png'), fullPage: true });
    if (process.env.WIRL_SCREENSHOT) {
      await page.screenshot({ path: process.env.WIRL_SCREENSHOT, fullPage: true });
    }
  } finally {
    await close();
  }
});

// A state as a person with a waiting pull request meets it: the sample's candidates with 200
// verdicts among them, all but the sample's current ones stale and most of those failed, 30
// tries asked out of key order, and a node running beyond its capacity.
test('a large state leads with its blocker and counts only current verdicts', { timeout: 120_000 }, async () => {
  const groups = ['docs-refresh', 'feature/login', 'payments/retry', 'release/2.4', 'search-index'];
  const verdicts = {};
  for (let i = 0; i < 195; i++) {
    const group = groups[i % groups.length];
    const heads = (0x100000000000 + i).toString(16);
    const state = i % 4 === 0 ? 'pass' : 'fail';
    verdicts[`${escapeName(group)}.${heads}`] = {
      v: 1, group, heads, state, levels: { unit: { run: 10, kept: 10 }, integration: { run: 2, kept: 2 } },
      ...(state === 'fail' ? { failed: { test: `TestStale${i}`, words: 'boom' } } : {}),
    };
  }
  const tries = {};
  for (let i = 0; i < 26; i++) {
    const id = `try-${1742990000000000000n + BigInt(i)}`;
    const minute = String((i * 11) % 26).padStart(2, '0');
    tries[id] = {
      v: 1, id, repository: 'acme/api', head: 'e'.repeat(40), trunk: '0f1e2d3c4b5a69788796a5b4c3d2e1f001234567',
      state: 'pass', asked: `2025-03-26T11:${minute}:00Z`,
    };
  }
  const load = path.join(work, 'large.json');
  writeFileSync(load, JSON.stringify({ verdicts, tries }));
  const capacity = 'ci-1=1,ci-2=2,ci-3=0';
  const file = writePage('large-state.html', [load], capacity);
  const want = answers([load], capacity);
  const stored = JSON.parse(runHost(['--dump'], [load]).stdout).tries;
  const { page, seen, close } = await open(file);
  try {
    await assertBlockerFirst(page);
    const holds = await page.locator('#holds').innerText();
    assert.match(holds, /Node ci-1 is over its capacity: it runs 2 steps of 1/);
    // Its bar runs past the capacity by the steps beyond it, drawn whole.
    const over = await page.locator('#status tr.node.over').evaluateAll((trs) =>
      trs.map((tr) => ({
        node: tr.querySelector('code').textContent,
        svg: tr.querySelector('svg').getBoundingClientRect().width,
        capacity: tr.querySelector('rect.capacity').getBBox().width,
        running: tr.querySelector('rect.running').getBBox().width,
        beyond: tr.querySelector('rect.beyond').getBBox().width,
      })),
    );
    assert.equal(over.length, 1);
    assert.equal(over[0].node, 'ci-1');
    assert.equal(over[0].running, 2 * over[0].capacity);
    assert.equal(over[0].beyond, over[0].capacity);
    assert.ok(over[0].svg >= over[0].running, 'the bar is not cut at the capacity');
    assert.equal(want.verdicts.length, 200);
    const current = currentOf(want.verdicts);
    const stale = want.verdicts.length - current.length;
    assert.equal(await page.locator('#verdicts tr.verdict').count(), 200);
    assert.equal(await page.locator('#verdicts table.current tr.verdict').count(), current.length);
    assert.equal(await page.locator('header .summary a[href="#verdicts"] b').innerText(), String(current.length));
    assert.match(await page.locator('header .summary a[href="#verdicts"]').innerText(), new RegExp(`${stale} stale, not counted`));
    // The current verdicts are in view at once; the stale ones wait, folded, beneath them.
    assert.equal(await page.locator('#verdicts details.stale').evaluate((d) => d.open), false);
    assert.ok(await page.locator('#verdicts table.current').isVisible());
    assert.equal(await page.locator('#pulls tr.pull-row').count(), pullsOf(want.verdicts).size);
    // Tries newest first, by when each was asked.
    assert.equal(want.tries.length, 30);
    const newest = [...want.tries].sort((a, b) => Date.parse(stored[b].asked) - Date.parse(stored[a].asked));
    assert.deepEqual(await page.locator('#tries tr.try > td:first-child code').allTextContents(), newest);
    await assertLinksResolve(page);
    assert.deepEqual(seen.errors, []);
    assert.deepEqual(seen.requests, [pathToFileURL(file).href]);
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
    for (const where of ['#holds', '#verdicts', '#kept', '#previews', '#status', '#tries']) {
      assert.ok((await page.locator(where).textContent()).includes(hostile), `${where} shows the text as text`);
    }
    await assertLinksResolve(page);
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
