#!/usr/bin/env node
// Front-end budget: gzip size of the built script and style sheet, and the time until the frame is on
// screen in headless Debian Chromium. Goals: at most 120 KB gzip together; first contentful paint at most
// twice an empty page's from the same server and browser, so a busy machine slows both alike.
// Usage: (cd frontend && npm ci && npm run build) && node bench/frontend_size_and_render.mjs [runs]
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const frontend = fileURLToPath(new URL('../frontend/', import.meta.url));
const dist = join(frontend, 'dist');
const { chromium } = createRequire(join(frontend, 'package.json'))('playwright-core');
const runs = Number(process.argv[2] ?? 15);

function sizes() {
  const assets = join(dist, 'assets');
  const total = { js: [0, 0], css: [0, 0] };
  for (const name of readdirSync(assets)) {
    const kind = extname(name).slice(1);
    if (!(kind in total)) continue;
    const bytes = readFileSync(join(assets, name));
    total[kind][0] += bytes.length;
    total[kind][1] += gzipSync(bytes, { level: 9 }).length;
  }
  return total;
}

function serve() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/__empty') return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><p>Brivel</p>');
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

// A shell that answers at once, so the measure is the page's own work. Its replies are the records'
// golden files, so the overview draws a real map.
const golden = (path) => JSON.parse(readFileSync(fileURLToPath(new URL(`../src/${path}`, import.meta.url)), 'utf8'));
const shellReplies = {
  get_snapshot: golden('settings/model/testdata/snapshot.compact.json'),
  load_settings: {
    profiles: golden('profiles/testdata/profiles.compact.json'), zones: '', addresses: '',
    builtInZones: [], recovery: false, rulesError: null,
    autostart: { enabled: false, approval: false, available: true, message: '' },
  },
  list_services: [],
};

function fastShell(replies) {
  window.__BRIVEL_TRANSPORT__ = {
    invoke: async (name) => JSON.parse(JSON.stringify(replies[name] ?? null)),
    listen: async () => () => {},
    window: {
      onCloseRequested: async () => () => {}, destroy: async () => {}, close: async () => {}, setTheme: async () => {},
      startDragging: async () => {},
    },
  };
  // The frame is rendered once the sidebar and the overview's connection map are in the document.
  new MutationObserver((_, observer) => {
    if (document.querySelector('.sidebar') && document.querySelector('.page--overview .route-node')) {
      window.__rendered = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const total = sizes();
const kb = (n) => (n / 1024).toFixed(1);
console.log(`js   ${kb(total.js[0])} KB, gzip ${kb(total.js[1])} KB`);
console.log(`css  ${kb(total.css[0])} KB, gzip ${kb(total.css[1])} KB`);
console.log(`gzip together ${kb(total.js[1] + total.css[1])} KB (goal 120 KB)`);

const server = await serve();
const profile = mkdtempSync(join(tmpdir(), 'brivel-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 760, height: 560 },
});
await context.addInitScript(fastShell, shellReplies);
const url = `http://127.0.0.1:${server.address().port}/`;
const rendered = [];
const paints = [];
const busy = [];
for (let i = 0; i <= runs; i++) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(url);
  await page.waitForFunction(() => window.__rendered !== undefined);
  const [render, paint] = await page.evaluate(() => [
    window.__rendered,
    performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
  ]);
  // Main-thread work of the renderer, which a busy machine stretches far less than wall time.
  const { metrics } = await cdp.send('Performance.getMetrics');
  const task = metrics.find((m) => m.name === 'TaskDuration')?.value ?? NaN;
  await page.close();
  if (i === 0) continue; // the first load warms the disk cache
  rendered.push(render);
  paints.push(paint);
  busy.push(task * 1000);
}
// The same measure for an empty page tells how much of it is the browser and the machine.
const empty = [];
for (let i = 0; i <= runs; i++) {
  const page = await context.newPage();
  await page.goto(`${url}__empty`);
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
  await page.close();
  if (i > 0) empty.push(paint);
}
await context.close();
rmSync(profile, { recursive: true, force: true });
server.close();
console.log(`first render (frame in the document, from navigation start) median ${median(rendered).toFixed(0)} ms over ${runs} loads`);
console.log(`renderer main-thread work for the load median ${median(busy).toFixed(0)} ms`);
console.log(`an empty page's first contentful paint median ${median(empty).toFixed(0)} ms`);
console.log(`first contentful paint median ${median(paints).toFixed(0)} ms, ` +
  `${(median(paints) / median(empty)).toFixed(2)}x an empty page's (goal: at most 2x)`);
