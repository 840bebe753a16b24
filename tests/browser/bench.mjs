// The page of a large state: 10,000 verdicts (2,000 groups of five, the newest of each judging its
// candidate's heads, with a report per pull request), written by the built local host and opened
// in Debian's Chromium. One run prints, side by side, how long the tools took to answer, how long
// the page took to write (both as the host measured them in that run) and how long the browser
// took to open it. `node bench.mjs [VERDICTS]`.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const host = process.env.WIRL_DEVHOST_BIN ?? path.join(root, 'build', 'tools', 'dev-host', 'wirl-dev-host');
const verdictCount = Number(process.argv[2] ?? 10000);
const perGroup = 5;
const work = mkdtempSync(path.join(os.tmpdir(), 'wirl-bench-page-'));

const hex = (n, width) => n.toString(16).padStart(width, '0').slice(-width);
const trunk = '0f1e2d3c4b5a69788796a5b4c3d2e1f001234567';
const state = { verdicts: {}, 'wirl-delivery-indexer.candidates': {} };
for (let g = 0; g * perGroup < verdictCount; g++) {
  const group = `team-${g}/change`;
  for (let k = 0; k < perGroup && g * perGroup + k < verdictCount; k++) {
    const heads = hex(g * perGroup + k + 0x100000, 12);
    const fail = (g + k) % 3 === 0;
    state.verdicts[`${group}.${heads}`] = {
      v: 1, group, heads, trunk: { 'acme/api': trunk }, state: fail ? 'fail' : 'pass',
      ...(fail ? { failed: { test: `TestCase${k}/sub`, machine: 'ci-1', words: 'want 1, got 2' } } : {}),
      levels: { unit: { run: 400 + k, kept: 300 }, ...(fail ? {} : { integration: { run: 30, kept: 0 } }) },
      took: { queue: 1200, clone: 800, unit: 90000, 'integration-setup': 0, 'integration-run': 0, composition: 0 },
      machines: ['ci-1'],
    };
    if (k === perGroup - 1) {
      state['wirl-delivery-indexer.candidates'][group] = {
        v: 1, group, base: g, heads,
        pulls: [1, 2].map((p) => ({ repository: 'acme/api', number: g * 2 + p, head: hex(g * 2 + p, 40), modules: ['m'] })),
      };
    }
  }
}
const snapshot = path.join(work, 'large.json');
writeFileSync(snapshot, JSON.stringify(state));
const page = path.join(work, 'large.html');

const r = spawnSync(host, ['--memory', '--seed', snapshot, 'report', page], { encoding: 'utf8', timeout: 600_000 });
if (r.status !== 0) throw new Error(`wirl-dev-host report: ${r.stderr}`);
const m = r.stderr.match(/\((\d+) verdicts.*the tools answered in (\d+) ms, the page was written in (\d+) ms/);
if (!m) throw new Error(`unexpected report line: ${r.stderr}`);

const browser = await chromium.launch({ executablePath: process.env.WIRL_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
const tab = await browser.newPage({ viewport: { width: 1300, height: 900 } });
const opened = Date.now();
await tab.goto(pathToFileURL(page).href, { waitUntil: 'load', timeout: 120_000 });
const openMillis = Date.now() - opened;
const rows = await tab.locator('#verdicts tr.verdict').count();
await browser.close();
const size = statSync(page).size;
if (!process.env.WIRL_BENCH_KEEP) rmSync(work, { recursive: true, force: true });
else console.log(work);

console.log(`verdicts on the page:   ${rows} (the tools gave ${m[1]})`);
console.log(`page size:              ${(size / 1024 / 1024).toFixed(1)} MiB`);
console.log(`tools answered:         ${m[2]} ms`);
console.log(`page written:           ${m[3]} ms  (${(Number(m[3]) / Math.max(1, Number(m[2]))).toFixed(3)} of the tools' time)`);
console.log(`page opened (Chromium): ${openMillis} ms`);
