// The live page: the local host serving HTTP, and Chromium opening its page through it. The page
// loads with no console error and makes no request but its own, and every "#" link on it leads
// to an element of the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const host = process.env.WIRL_DEVHOST_BIN ?? path.join(root, 'build', 'tools', 'dev-host', 'wirl-dev-host');
const browserPath = process.env.WIRL_CHROMIUM ?? '/usr/bin/chromium';
const sample = path.join(root, 'examples', 'sample-state.json');

let server;
let base;
let browser;

before(async () => {
  server = spawn(host, ['--memory', '--seed', sample, 'serve', '--http', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  base = await new Promise((resolve, reject) => {
    let said = '';
    const timer = setTimeout(() => reject(new Error(`the host did not say where it serves: ${said}`)), 20000);
    server.stderr.on('data', (b) => {
      said += b;
      const m = said.match(/serving MCP at (http:\/\/\S+)\/mcp/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
  browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'], timeout: 60_000 });
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  if (server) await new Promise((resolve) => server.once('exit', resolve));
});

test('the live page loads alone, without an error, and its anchors resolve', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const errors = [];
  const requests = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requests.push(r.url()));
  const response = await page.goto(`${base}/`, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'none'/);
  assert.equal(await page.title(), 'Checker state');
  assert.deepEqual(errors, []);
  assert.deepEqual(requests, [`${base}/`]);
  const unresolved = await page.$$eval('a[href^="#"]', (links) =>
    links.map((a) => a.getAttribute('href')).filter((h) => h.length > 1 && !document.getElementById(decodeURIComponent(h.slice(1)))));
  assert.deepEqual(unresolved, []);
  await context.close();
});
