// The page in Debian's Chromium against the real command layer on the loopback host
// (brivel-loopback-host, the first argument) over a simulated Mac made by brivel-sim (the second):
// the page starts, calls its start-up commands and `ui_ready`; the profile editor, changed as a user
// would, saves through the real commands into the data folder on the simulated Mac; a file changed
// behind the page's back, or swapped for a pipe, a link to a device or a 50 MB file, is refused and
// left as it is; a Snapshot pushed natively redraws the map; the window closes through the page's
// close hooks; a tab without the key and a page of another origin get no command through; a second
// run that finds the list damaged keeps the damaged bytes aside at its first save.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { lstat, mkdtemp, readFile, rm, symlink, truncate, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const screenshots = here('../../test-results/screenshots');
const snapshotGolden = here('../../../src/settings/model/testdata/snapshot.compact.json');
const profilesGolden = here('../../../src/profiles/testdata/profiles.pretty.json');
const editedGolden = here('testdata/profiles-after-edit.json');
const [hostProgram, simProgram] = process.argv.slice(2);

const texts = {
  saved: 'Профили сохранены',
  conflict: 'Профиль изменён другим приложением. Закройте настройки без сохранения и откройте снова, чтобы загрузить актуальную версию.',
  unreadable: 'Не удалось прочитать профиль. Проверьте доступ к файлу',
};

// The simulated Mac and the user's data folder in it, as the product finds it from HOME and the uid.
const work = await mkdtemp(join(tmpdir(), 'brivel-host-'));
const mac = join(work, 'mac');
execFileSync(simProgram, ['install', mac]);
const dataFolder = join(mac, 'Users', userInfo().username, 'Library', 'Application Support', 'Pathmere');
const store = join(dataFolder, 'profiles.json');
mkdirSync(dataFolder, { recursive: true });
await writeFile(store, await readFile(profilesGolden));

const profile = join(work, 'chromium');
// One run of the host; `lines` is what the current one printed.
let host;
let lines = [];
let changed = () => {};
async function waitForLine(wanted, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = lines.find((line) => line === wanted || (wanted instanceof RegExp && wanted.test(line)));
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`no line ${wanted} in:\n${lines.join('\n')}`);
    await new Promise((wake) => {
      changed = wake;
      setTimeout(wake, 100);
    });
  }
}
function startHost() {
  host = spawn(hostProgram, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, BRIVEL_SYSROOT: mac, HOME: join(work, 'home') },
  });
  const own = [];
  lines = own;
  createInterface({ input: host.stdout }).on('line', (line) => {
    own.push(line);
    changed();
  });
  return waitForLine(/^http:\/\/127\.0\.0\.1:\d+\/index\.html#key=[0-9a-f]{64}$/);
}
// The close button: the window's handlers let it go, the page's close hook prevents and destroys.
async function closeHost() {
  host.stdin.write('close\n');
  await waitForLine('destroyed main');
  host.stdin.end();
  const code = await new Promise((done) => (host.exitCode !== null ? done(host.exitCode) : host.on('exit', done)));
  assert.equal(code, 0);
}
const lineCount = (wanted) => lines.filter((line) => line === wanted).length;
const commandCount = (name) => lineCount(`command ${name}`);
async function waitForLineCount(wanted, count, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (lineCount(wanted) < count) {
    if (Date.now() > deadline) throw new Error(`"${wanted}" came ${lineCount(wanted)} times, not ${count}`);
    await new Promise((wake) => {
      changed = wake;
      setTimeout(wake, 100);
    });
  }
}
const waitForCount = (name, count, ms) => waitForLineCount(`command ${name}`, count, ms);
// The page tells the host it has nothing unsaved only after a save's answer, and the host says
// "update-ready" when it hears so: a close before that would still count the changes as unsaved.
const waitForClean = (before) => waitForLineCount('action update-ready', before + 1);

const foreign = createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end('<html><body>foreign</body></html>');
});
let context;
try {
  const address = await startHost();
  const origin = new URL(address).origin;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.BRIVEL_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: flags,
    viewport: { width: 1120, height: 780 }, locale: 'ru-RU', timezoneId: 'UTC', reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  mkdirSync(screenshots, { recursive: true });
  const shot = (name, on = page) => on.screenshot({ path: join(screenshots, `loopback-host-${name}.png`) });

  // Start-up reached the real commands, and the key left the address bar.
  await waitForLine('command ui_ready');
  for (const name of ['get_snapshot', 'load_settings', 'list_services']) assert.ok(commandCount(name) > 0, name);
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => typeof window.__BRIVEL_TRANSPORT__), 'object');

  // A Snapshot pushed by the native side redraws the page and its map (the golden one with its hidden
  // second route shown).
  const snapshot = JSON.parse(await readFile(snapshotGolden, 'utf8'));
  snapshot.version = '7.7.7';
  snapshot.busy = false;
  const map = page.getByRole('group', { name: 'Схема маршрутизации' });
  snapshot.routes[1] = { ...snapshot.routes[1], visible: true, confirmed: true, status: 'Подключено к офису' };
  host.stdin.write(`snapshot ${JSON.stringify(snapshot)}\n`);
  await page.getByText('v7.7.7').waitFor({ timeout: 10_000 });
  await map.getByText('Подключено к офису').waitFor();
  assert.deepEqual(await map.locator('.route-node__name').allTextContents(), ['Amnezia', 'Cisco']);
  assert.equal(await map.locator('.route-line--confirmed').count(), 2);
  await shot('1120x780');

  // The profile editor, changed with clicks and typing, saved through the real commands: the file on
  // the simulated Mac is exactly the list the user made, normalised as the native side does.
  const field = (label) => page.getByLabel(label, { exact: true });
  async function typeInto(label, text, { replace = true } = {}) {
    await field(label).click();
    await page.keyboard.press(replace ? 'Control+A' : 'Control+End');
    if (replace) await page.keyboard.press('Delete');
    await page.keyboard.type(text);
  }
  const save = () => page.getByRole('button', { name: 'Сохранить' }).click();
  const watchToasts = (on) => on.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const shown = document.querySelector('.toast')?.textContent?.trim();
      if (shown && window.__toasts.at(-1) !== shown) window.__toasts.push(shown);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await watchToasts(page);
  async function toast(text, on = page) {
    try {
      await on.locator('.toast').getByText(text, { exact: true }).waitFor({ timeout: 15_000 });
    } catch (error) {
      const seen = await on.evaluate(() => window.__toasts.join(' | '));
      throw new Error(`no toast "${text}"; toasts: ${seen}; host said:\n${lines.slice(-5).join('\n')}`, { cause: error });
    }
  }
  async function dismissToast(on = page) {
    const shown = on.locator('.toast');
    // It may go by itself between the look and the click; gone is all that counts.
    if (await shown.count()) await shown.getByRole('button', { name: 'Закрыть уведомление' }).click({ timeout: 5_000 }).catch(() => {});
    await shown.waitFor({ state: 'detached' });
  }
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  await page.getByRole('heading', { level: 1, name: 'Профили' }).waitFor();
  assert.equal(await field('Имя профиля').inputValue(), 'Запасной');
  await field('Выбранный профиль').selectOption({ label: 'Основной' });
  await typeInto('Имя профиля', 'Основной офис  ');
  await typeInto('Серверы входа', '\nVPN-2.Corp.LAN\nvpn.corp.lan', { replace: false });
  await page.getByRole('tab', { name: 'Рабочие ресурсы' }).click();
  await typeInto('Дополнительные рабочие домены', 'corp.lan');
  await typeInto('Проверка доступности', 'https://portal.corp.lan');
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await typeInto('DNS для поиска VPN-серверов', '9.9.9.9');
  await typeInto('Время ожидания подключения', '240');
  await page.getByText('Есть несохранённые изменения').waitFor();
  await save();
  await toast(texts.saved);
  await page.getByText('Все изменения сохранены').waitFor();
  const edited = await readFile(editedGolden, 'utf8');
  assert.equal(await readFile(store, 'utf8'), edited);
  assert.equal((await lstat(store)).mode & 0o777, 0o600);
  assert.equal(await field('Время ожидания подключения').inputValue(), '240');
  await page.getByRole('tab', { name: 'Подключение' }).click();
  assert.equal(await field('Серверы входа').inputValue(), 'vpn.corp.lan\nvpn-2.corp.lan');
  assert.equal(await field('Имя профиля').inputValue(), 'Основной офис');
  await shot('profiles-saved');

  // A refusal of the real commands says why, in Russian, and the page marks and focuses its field.
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await typeInto('DNS для поиска VPN-серверов', 'dns.corp.lan');
  await page.getByRole('tab', { name: 'Подключение' }).click();
  await field('Имя профиля').focus();
  await page.keyboard.press('Control+s');
  await toast('Профиль «Основной офис»: DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-field') === 'dns');
  assert.equal(await field('DNS для поиска VPN-серверов').getAttribute('aria-invalid'), 'true');
  assert.equal(await readFile(store, 'utf8'), edited);
  await typeInto('DNS для поиска VPN-серверов', '9.9.9.9');
  await page.getByText('Все изменения сохранены').waitFor();

  // Another program rewrites the file after the load: the save is refused with the conflict message,
  // the page keeps its draft, and the other program's bytes stay.
  const theirs = edited.replace('"connection_timeout_seconds": 240', '"connection_timeout_seconds": 241');
  await writeFile(store, theirs);
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await typeInto('Время ожидания подключения', '300');
  await save();
  await toast(texts.conflict);
  await page.getByText('Есть несохранённые изменения').waitFor();
  assert.equal(await readFile(store, 'utf8'), theirs);
  await shot('profiles-conflict');

  // The file swapped for what a reader must not block on or swallow: refused, left in place. A link
  // resolves inside the simulated Mac, so the host's /dev/zero is not there: the file counts as gone.
  // Only root may make the device; without root that case is left out and said so.
  const zero = join(dataFolder, 'zero');
  const root = process.getuid() === 0;
  if (root) execFileSync('mknod', [zero, 'c', '1', '5']);
  else console.log('loopback host: not root, so no device is made and the link-to-a-device case is skipped');
  const swaps = [
    ['a pipe', texts.unreadable, () => execFileSync('mkfifo', [store]), (s) => s.isFIFO()],
    ...(root ? [['a link to a device', texts.unreadable, () => symlink('zero', store), (s) => s.isSymbolicLink()]] : []),
    ['a 50 MB file', texts.unreadable, async () => { await writeFile(store, ''); await truncate(store, 50 * 1024 * 1024); },
      (s) => s.isFile() && s.size === 50 * 1024 * 1024],
    ["a link to the host's /dev/zero", texts.conflict, () => symlink('/dev/zero', store), (s) => s.isSymbolicLink()],
  ];
  // Rows in a row may expect the same toast: each closes the one before and waits for its own save to
  // reach the host before it looks for the answer.
  for (const [what, message, plant, unchanged] of swaps) {
    await rm(store);
    await plant();
    await dismissToast();
    const before = commandCount('save_profiles');
    await save();
    await waitForCount('save_profiles', before + 1);
    await toast(message);
    assert.equal(commandCount('save_profiles'), before + 1, what);
    assert.ok(unchanged(await lstat(store)), what);
  }
  if (root) assert.ok((await lstat(zero)).isCharacterDevice());

  // A link to a file holding exactly what the page saved: the check passes, and the save replaces
  // the link itself, never writing through it.
  const copy = join(dataFolder, 'copy.json');
  await writeFile(copy, edited);
  await rm(store);
  await symlink('copy.json', store);
  const cleanBefore = lineCount('action update-ready');
  await save();
  await toast(texts.saved);
  await waitForClean(cleanBefore);
  assert.equal(await readFile(copy, 'utf8'), edited);
  assert.ok((await lstat(store)).isFile());
  const final = edited.replace('"connection_timeout_seconds": 240', '"connection_timeout_seconds": 300');
  assert.equal(await readFile(store, 'utf8'), final);

  // A second tab of the host's own origin opened without the key: it gets no transport, and neither
  // a keyless nor a guessed key's save reaches a command.
  const second = await context.newPage();
  await second.goto(`${origin}/index.html`);
  assert.equal(await second.evaluate(() => typeof window.__BRIVEL_TRANSPORT__), 'undefined');
  const saves = commandCount('save_profiles');
  const statuses = await second.evaluate(async () => {
    const body = JSON.stringify({ profiles: { version: 1, active: 0, items: [] } });
    const out = [];
    for (const headers of [{ 'Content-Type': 'application/json' },
      { 'Content-Type': 'application/json', 'X-Brivel-Key': '0'.repeat(64) }]) {
      out.push((await fetch('/__brivel/invoke/save_profiles', { method: 'POST', headers, body })).status);
    }
    return out;
  });
  assert.deepEqual(statuses, [403, 403]);
  assert.equal(commandCount('save_profiles'), saves);
  assert.equal(await readFile(store, 'utf8'), final);
  await shot('second-tab', second);
  await second.close();

  // A page of another origin: the transport script gives it no key, and no request reaches a command.
  await new Promise((done) => foreign.listen(0, '127.0.0.1', done));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const before = lines.filter((line) => line.startsWith('command ')).length;
  const outcome = await other.evaluate(async (target) => {
    const script = document.createElement('script');
    script.src = `${target}/__brivel/transport.js`;
    const loaded = new Promise((done) => { script.onload = done; script.onerror = done; });
    document.head.append(script);
    await loaded;
    const tries = [];
    for (const init of [
      { method: 'POST', body: '{}' },
      { method: 'POST', body: '{}', mode: 'no-cors' },
      { method: 'POST', body: '{}', headers: { 'X-Brivel-Key': 'a'.repeat(64), 'Content-Type': 'application/json' } },
    ]) {
      try {
        const response = await fetch(`${target}/__brivel/invoke/run_action`, init);
        tries.push(response.status);
      } catch {
        tries.push('blocked');
      }
    }
    return { transport: typeof window.__BRIVEL_TRANSPORT__, tries };
  }, origin);
  assert.equal(outcome.transport, 'undefined');
  assert.equal(lines.filter((line) => line.startsWith('command ')).length, before, JSON.stringify(outcome));
  // The page's policy lets it reach only its own channel: another loopback port is refused.
  const reached = await page.evaluate(async (target) => {
    try {
      // no-cors: an opaque answer would count, so only the policy can stop it.
      await fetch(target, { mode: 'no-cors' });
      return 'reached';
    } catch {
      return 'blocked';
    }
  }, `http://127.0.0.1:${foreign.address().port}/`);
  assert.equal(reached, 'blocked');

  await closeHost();
  assert.deepEqual(errors, []);

  // A damaged list on disk when a new run loads: the page warns, and the first save keeps the damaged
  // bytes aside (owner-only, under a new name) before it writes the list the user made of the defaults.
  const damaged = '{"version": 2, "active": 0, "items": []}';
  await writeFile(store, damaged);
  const fresh = await context.newPage();
  fresh.on('pageerror', (error) => errors.push(String(error)));
  await fresh.goto(await startHost());
  await waitForLine('command ui_ready');
  await watchToasts(fresh);
  await fresh.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  const warning = fresh.getByText('Исходный файл повреждён. При сохранении будет создана резервная копия.');
  await warning.waitFor();
  await fresh.getByLabel('Имя профиля', { exact: true }).fill('Восстановленный');
  await fresh.getByRole('button', { name: 'Сохранить' }).click();
  await toast(texts.saved, fresh);
  await waitForClean(0);
  await warning.waitFor({ state: 'detached' });
  const kept = readdirSync(dataFolder).filter((name) => name.startsWith('profile-damaged-'));
  assert.equal(kept.length, 1, kept.join());
  assert.match(kept[0], /^profile-damaged-[A-Za-z0-9]{6}\.json$/);
  assert.equal(await readFile(join(dataFolder, kept[0]), 'utf8'), damaged);
  assert.equal((await lstat(join(dataFolder, kept[0]))).mode & 0o777, 0o600);
  assert.deepEqual(JSON.parse(await readFile(store, 'utf8')), {
    version: 1, active: 0, items: [{ name: 'Восстановленный', config: { vpn_service: null, vpn_hosts: [],
      corporate_resources: [], dns_resolver: '1.1.1.1', connection_timeout_seconds: 180 } }],
  });
  await closeHost();
  assert.deepEqual(errors, []);
  console.log('loopback host: page, profile saves, conflicts and recovery, events, close, second tab and foreign origin checked');
} finally {
  host?.kill();
  foreign.close();
  await context?.close();
  await rm(work, { recursive: true, force: true });
}
