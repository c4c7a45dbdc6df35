#!/usr/bin/env node
// The overview with a Snapshot of 1,000 routes and 1,000 checked resources in headless Debian
// Chromium: the time until every node and row is in the document, a click on the last node until its
// frame is painted, and a pushed Snapshot that changes every status until it is painted; each
// against the same measure with the golden two-route Snapshot. Also checks that what is shown is
// what was sent (one node per visible route, the last one's texts, one row per resource, the
// badges' counts), and fails when it is not; a screenshot of that page lands in
// frontend/test-results/screenshots/overview-1000-routes.png.
// Usage: (cd frontend && npm ci && npm run build) && node bench/frontend_many_routes.mjs [runs]
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = fileURLToPath(new URL('../frontend/', import.meta.url));
const dist = join(frontend, 'dist');
const { chromium } = createRequire(join(frontend, 'package.json'))('playwright-core');
const runs = Number(process.argv[2] ?? 3);
const count = 1000;

function serve() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !statSync(file, { throwIfNoEntry: false })?.isFile()) return res.writeHead(404).end();
    res.writeHead(200, {
      'Content-Type': types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'",
    });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const golden = (path) => JSON.parse(readFileSync(fileURLToPath(new URL(`../src/${path}`, import.meta.url)), 'utf8'));
const small = golden('settings/model/testdata/snapshot.compact.json');
const tones = ['green', 'amber', 'cyan'];
const states = ['available', 'unreachable', 'waitingVpn', 'dnsError'];
// Every 10th route hidden: it keeps its row and shows no node.
const large = {
  ...small,
  routes: Array.from({ length: count }, (_, i) => ({
    id: `route-${i}`, name: `Маршрут ${i + 1}`, status: `Подключено ${i + 1}`, detail: `utun${i}`,
    rule: `правило ${i + 1}`, confirmed: i % 2 === 0, visible: i % 10 !== 9, tone: tones[i % 3],
  })),
  resources: Array.from({ length: count }, (_, i) => ({
    address: `https://host-${i + 1}.corp.example:443`, route: i % 3 ? 'direct' : 'cisco', status: states[i % 4],
    checkedAt: 1765939200 + i,
  })),
};

function fastShell(snapshot) {
  const settings = {
    profiles: { version: 1, active: 0, items: [{ name: 'Основной', config: { vpn_service: null, vpn_hosts: [],
      corporate_resources: [], dns_resolver: '1.1.1.1', connection_timeout_seconds: 180 } }] },
    zones: '', addresses: '', builtInZones: [], recovery: false, rulesError: null,
    autostart: { enabled: false, approval: false, available: true, message: '' },
  };
  const replies = { get_snapshot: snapshot, load_settings: settings, list_services: [] };
  const listeners = new Map();
  window.__emit = (name, payload) => listeners.get(name)?.(payload);
  window.__BRIVEL_TRANSPORT__ = {
    invoke: async (name) => JSON.parse(JSON.stringify(replies[name] ?? null)),
    listen: async (name, handler) => {
      listeners.set(name, handler);
      return () => listeners.delete(name);
    },
    window: {
      onCloseRequested: async () => () => {}, destroy: async () => {}, close: async () => {}, setTheme: async () => {},
      startDragging: async () => {},
    },
  };
  const wanted = snapshot.routes.filter((route) => route.visible).length;
  new MutationObserver((_, observer) => {
    if (document.querySelectorAll('.page--overview .route-node').length === wanted &&
        document.querySelectorAll('.resources__row').length === snapshot.resources.length) {
      window.__rendered = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

// In the page: click the last node, or push `pushed` as a desktop-state event, then wait until the
// change is in the document and the next frame is painted.
function timed(page, pushed, expected) {
  return page.evaluate(async ([snapshot, status]) => {
    const frame = () => new Promise((ready) => requestAnimationFrame(() => setTimeout(ready, 0)));
    const last = () => [...document.querySelectorAll('.route-node')].pop();
    const start = performance.now();
    if (snapshot) window.__emit('desktop-state', snapshot);
    else last().click();
    const done = () => (snapshot ? last().querySelector('.route-node__status').textContent === status
      : last().getAttribute('aria-pressed') === 'true');
    while (!done()) await frame();
    await frame();
    return performance.now() - start;
  }, [pushed, expected]);
}

async function measure(context, url, snapshot, check) {
  const page = await context.newPage();
  page.setDefaultTimeout(300_000);
  await page.addInitScript(fastShell, snapshot);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(url);
  await page.waitForFunction(() => window.__rendered !== undefined, null, { timeout: 120_000 });
  const rendered = await page.evaluate(() => window.__rendered);
  if (check) await check(page);
  const click = await timed(page, null, null);
  const pushed = { ...snapshot, routes: snapshot.routes.map((route) => ({ ...route, status: `${route.status} · обновлено` })) };
  const push = await timed(page, pushed, pushed.routes.findLast((route) => route.visible).status);
  const { metrics } = await cdp.send('Performance.getMetrics');
  const task = (metrics.find((m) => m.name === 'TaskDuration')?.value ?? NaN) * 1000;
  await page.close();
  return { rendered, click, push, task };
}

// What the page shows for the 1,000 routes is what the Snapshot said (read in one round trip: the
// page's main thread may be too busy for many).
async function checkLarge(page) {
  const shown = await page.evaluate(() => {
    const all = (selector) => [...document.querySelectorAll(selector)];
    const nodes = all('.route-node');
    const rows = all('.resources__row');
    return {
      nodes: nodes.length,
      lastName: nodes.at(-1)?.querySelector('.route-node__name')?.textContent,
      lastStatus: nodes.at(-1)?.querySelector('.route-node__status')?.textContent,
      lines: all('.route-line').length,
      confirmed: all('.route-line--confirmed').length,
      rows: rows.length,
      badges: rows.map((row) => row.querySelector('.ui-badge')?.textContent.trim()),
      lastAddress: rows.at(-1)?.querySelector('.resources__address')?.textContent,
      ciscoHint: document.body.textContent.includes('Попробуйте переподключить Cisco.'),
    };
  });
  const visible = large.routes.filter((route) => route.visible);
  // The stage shows three rows and the rest scroll beside it: lines only for the rows in view.
  const inView = large.routes.slice(0, 3).filter((route) => route.visible);
  const tally = (label) => shown.badges.filter((text) => text === label).length;
  assert.deepEqual(
    { ...shown, badges: [tally('Доступен'), tally('Нет ответа'), tally('Ожидание VPN'), tally('Ошибка DNS')] },
    {
      nodes: visible.length, lastName: visible.at(-1).name, lastStatus: visible.at(-1).status, lines: inView.length,
      confirmed: inView.filter((route) => route.confirmed).length, rows: count, badges: [250, 250, 250, 250],
      lastAddress: `https://host-${count}.corp.example:443`, ciscoHint: true,
    });
  // The streams stopped for the picture: with them running the page cannot hand over a frame in time.
  await page.screenshot({ path: join(frontend, 'test-results', 'screenshots', 'overview-1000-routes.png'),
    animations: 'disabled', timeout: 300_000 });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
mkdirSync(join(frontend, 'test-results', 'screenshots'), { recursive: true });
const server = await serve();
const profile = mkdtempSync(join(tmpdir(), 'brivel-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1120, height: 780 },
});
const url = `http://127.0.0.1:${server.address().port}/`;
try {
  const results = { small: [], large: [] };
  for (let i = 0; i <= runs; i++) {
    const warm = i === 0;
    const s = await measure(context, url, small);
    const l = await measure(context, url, large, warm ? checkLarge : undefined);
    if (warm) continue; // the first load warms the disk cache
    results.small.push(s);
    results.large.push(l);
  }
  const row = (name, key) => {
    const a = median(results.small.map((r) => r[key]));
    const b = median(results.large.map((r) => r[key]));
    console.log(`${name.padEnd(44)} ${a.toFixed(0).padStart(6)} ms  ${b.toFixed(0).padStart(6)} ms`);
  };
  console.log(`medians over ${runs} loads                       2 routes  ${count} routes + ${count} resources`);
  row('rendered (every node and row, from navigation)', 'rendered');
  row('click on the last node until painted', 'click');
  row('pushed Snapshot until painted', 'push');
  row('renderer main-thread work, whole page', 'task');
  console.log(`shown as sent: ${large.routes.filter((r) => r.visible).length} nodes, ${count} resource rows, badge counts right`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  server.close();
}
