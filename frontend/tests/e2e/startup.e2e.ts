import { expect, test } from 'vitest';
import { sampleSettings, sampleSnapshot } from './fixtures';
import { eventFormatMessage, replyFormatMessage } from '../../src/bridge/validate';
import { callNames, defaultReplies, distFolder, pageErrors, settle, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);
const connectionMessage = 'Не удалось подключиться к приложению. Откройте Brivel из папки «Программы».';

test('start-up reads state, registers listeners, reads the snapshot again, then reports ready', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  const names = await callNames(page);
  const listStart = names.indexOf('invoke:list_services');
  expect(names.slice(0, 2).sort()).toEqual(['invoke:get_snapshot', 'invoke:load_settings']);
  expect(listStart).toBeGreaterThan(1);
  expect(names.filter((n) => n !== 'invoke:list_services' && n !== 'window:setTheme').slice(2)).toEqual([
    'listen:window-close-requested',
    'listen:desktop-state',
    'listen:open-journal',
    'listen:close-requested',
    'listen:quit-requested',
    'invoke:get_snapshot',
    'invoke:ui_ready',
  ]);
  // Nothing is unsaved at start, so no set_dirty is sent.
  expect(names).not.toContain('invoke:set_dirty');
  await page.locator('.nav-item--service').getByText('Автоматическая маршрутизация включена').waitFor();
  expect(pageErrors(page)).toEqual([]);
});

test('the second snapshot read replaces the first, and desktop-state replaces it again', async () => {
  const replies = defaultReplies();
  replies.get_snapshot = [
    { value: sampleSnapshot({ automation: 'Первый снимок' }) },
    { value: sampleSnapshot({ automation: 'Второй снимок' }) },
  ];
  const page = await app.open({ replies });
  await waitForCall(page, 'ui_ready');
  await page.getByText('Второй снимок').waitFor();
  await page.evaluate(
    (snapshot) => (window as any).__mock.emit('desktop-state', snapshot),
    sampleSnapshot({ power: { ...sampleSnapshot().power, monitoring: false, status: 'Служба выключена' } }),
  );
  await page.locator('.nav-item--service').getByText('Служба выключена').waitFor();
  expect(await page.locator('.nav-item--service').getAttribute('title')).toBe('Системная служба · Служба выключена');
});

test('a failed load shows the error with a retry that reloads everything; ui_ready is still sent', async () => {
  const replies = defaultReplies();
  replies.load_settings = [{ error: { message: 'Не удалось прочитать профили', field: null } }, { value: sampleSettings() }];
  const page = await app.open({ replies });
  await waitForCall(page, 'ui_ready');
  await page.getByRole('heading', { name: 'Не удалось загрузить настройки' }).waitFor();
  await page.getByText('Не удалось прочитать профили').waitFor();
  expect(await callNames(page)).not.toContain('invoke:list_services');

  await page.getByRole('button', { name: 'Повторить' }).click();
  await waitForCall(page, 'list_services');
  await page.getByRole('heading', { name: 'Не удалось загрузить настройки' }).waitFor({ state: 'detached' });
  const names = await callNames(page);
  expect(names.filter((n) => n === 'invoke:get_snapshot')).toHaveLength(3);
  expect(names.filter((n) => n === 'invoke:load_settings')).toHaveLength(2);
  // Listeners are not registered again.
  expect(names.filter((n) => n === 'listen:desktop-state')).toHaveLength(1);
});

test.each([
  ['null', null],
  ['an empty object', {}],
  ['profiles without items', { ...sampleSettings(), profiles: { version: 1, active: 0 } }],
])('a settings reply that is %s is a Russian load error, not a page stuck loading', async (_, value) => {
  const replies = defaultReplies();
  replies.load_settings = [{ value }];
  const page = await app.open({ replies });
  await waitForCall(page, 'ui_ready');
  await page.getByRole('heading', { name: 'Не удалось загрузить настройки' }).waitFor();
  await page.getByText(replyFormatMessage).waitFor();
  expect(await page.locator('.content').getAttribute('aria-busy')).toBe('false');
  expect(pageErrors(page)).toEqual([]);
});

test('a malformed desktop-state keeps the last good state and says so in Russian', async () => {
  const page = await app.open({ media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  const serviceLine = page.locator('.nav-item--service');
  await serviceLine.getByText('Автоматическая маршрутизация включена').waitFor();
  for (const payload of [{}, null, { ...sampleSnapshot(), routes: 'none' }]) {
    await page.evaluate((p) => (window as any).__mock.emit('desktop-state', p), payload);
    await page.getByRole('alert').getByText(eventFormatMessage).waitFor();
    await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  }
  await serviceLine.getByText('Автоматическая маршрутизация включена').waitFor();
  expect(await page.getByRole('heading', { level: 1, name: 'Обзор' }).count()).toBe(1);
  expect(pageErrors(page)).toEqual([]);
});

test('a press on a drag region asks the shell to drag the window; a press on a control does not', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  const drags = async () => (await callNames(page)).filter((n) => n === 'window:startDragging').length;
  await page.locator('.app-header__title').click();
  await page.locator('.sidebar__drag').click();
  await page.locator('.app-header').getByRole('button', { name: 'Журнал' }).click();
  await page.getByRole('dialog', { name: 'Журнал событий' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.app-header__title').click({ button: 'right' });
  await page.locator('.content').click({ position: { x: 5, y: 5 } });
  expect(await drags()).toBe(2);
});

test('a failed second snapshot read stops the start-up before ui_ready', async () => {
  const replies = defaultReplies();
  replies.get_snapshot = [{ value: sampleSnapshot() }, { error: { message: 'poisoned lock: another task failed inside', field: null } }];
  const page = await app.open({ replies });
  await waitForCall(page, 'get_snapshot', 2);
  await settle(page);
  expect(await callNames(page)).not.toContain('invoke:ui_ready');
});

test('outside the shell every command fails with the connection message and nothing listens', async () => {
  const page = await app.open({ replies: null });
  await page.getByText(connectionMessage).waitFor();
  await page.getByRole('heading', { name: 'Не удалось загрузить настройки' }).waitFor();
  // The frame stays usable and shows its waiting texts.
  await page.locator('.nav-item--service').getByText('Ожидание данных').waitFor();
  expect(await page.locator('.sidebar__version').textContent()).toBe('v0.2.44');
  await page.getByRole('button', { name: 'Основные' }).click();
  expect(await page.locator('.status-bar').innerText()).toMatch(/Получаем состояние сети\s+macOS/);
  await page.getByRole('button', { name: 'Журнал' }).click();
  await page.getByText('Событий пока нет').waitFor();
  expect(pageErrors(page)).toEqual([]);
});

test('a power error stands above every page, also above the load error', async () => {
  const replies = defaultReplies();
  replies.load_settings = [{ error: 'Сбой чтения' }];
  replies.get_snapshot = [{ value: sampleSnapshot({ power: { ...sampleSnapshot().power, error: 'Служба не отвечает' } }) }];
  const page = await app.open({ replies });
  await page.getByText('Сбой чтения').waitFor();
  const warning = page.getByRole('alert').filter({ hasText: 'Служба не отвечает' });
  await warning.waitFor();
  const [warningBox, errorBox] = await Promise.all([
    warning.boundingBox(),
    page.getByRole('heading', { name: 'Не удалось загрузить настройки' }).boundingBox(),
  ]);
  expect(warningBox!.y).toBeLessThan(errorBox!.y);
});

test('the journal renders native text as text, with times, markers and details', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  await page.evaluate(() => (window as any).__mock.emit('open-journal', null));
  const drawer = page.getByRole('dialog', { name: 'Журнал событий' });
  await drawer.waitFor();
  await drawer.getByText('Проверки подключений, изменения правил и результаты операций.').waitFor();
  const entries = drawer.locator('.journal-entry');
  expect(await entries.count()).toBe(3);
  expect(await entries.nth(0).locator('time').textContent()).toBe('17.12.2026, 04:05:06');
  expect(await entries.nth(1).locator('time').textContent()).toBe('Время не сохранено');
  expect(await entries.nth(1).locator('.journal-entry__title').textContent()).toBe('Проверка <b>соединения</b>');
  expect(await drawer.locator('img, b').count()).toBe(0);
  expect(await page.evaluate(() => (window as any).__xss)).toBeUndefined();
  // Line breaks of the body are kept; only entries with details have the section.
  expect(await entries.nth(0).locator('.journal-entry__body').innerText()).toBe('Маршруты восстановлены.\nDNS проверен.');
  expect(await entries.nth(1).locator('details').count()).toBe(0);
  await entries.nth(0).getByText('Подробности').click();
  await entries.nth(0).getByText('route add 128.0.0.0/1 utun4').waitFor();
  const markers = await entries.evaluateAll((items) =>
    items.map((item) => item.querySelector('.journal-entry__marker')!.className),
  );
  expect(markers.map((m) => m.replace('journal-entry__marker ', ''))).toEqual([
    'journal-entry__marker--success',
    'journal-entry__marker--warning',
    'journal-entry__marker--error',
  ]);
  // The close button clears the flag: the next "open-journal" opens the drawer again.
  await drawer.getByRole('button', { name: 'Закрыть' }).click();
  await drawer.waitFor({ state: 'detached' });
  await page.evaluate(() => (window as any).__mock.emit('open-journal', null));
  await drawer.waitFor();
});

test('an open journal entry stays open on its own entry when a new one arrives', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  await page.evaluate(() => (window as any).__mock.emit('open-journal', null));
  const entries = page.getByRole('dialog', { name: 'Журнал событий' }).locator('.journal-entry');
  await entries.nth(0).getByText('Подробности').click();
  const journal = [
    { title: 'Новая проверка', body: '', details: 'новые подробности', outcome: 'Success', timestamp: Date.now() },
    ...sampleSnapshot().journal,
  ];
  await page.evaluate((s) => (window as any).__mock.emit('desktop-state', s), sampleSnapshot({ journal }));
  await entries.nth(0).getByText('Новая проверка').waitFor();
  const open = await entries.evaluateAll((items) => items.map((item) => item.querySelector('details')?.open ?? null));
  expect(open).toEqual([false, true, null, null]);
});

test('the document: Russian, one script module, one style sheet, the logo as icon, only the mount element', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  const doc = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name="viewport"]')?.getAttribute('content'),
    scheme: document.querySelector('meta[name="color-scheme"]')?.getAttribute('content'),
    icon: [document.querySelector('link[rel="icon"]')?.getAttribute('href'), document.querySelector('link[rel="icon"]')?.getAttribute('type')],
    title: document.title,
    scripts: [...document.querySelectorAll('head script')].map((s) => (s as HTMLScriptElement).type),
    styles: document.querySelectorAll('link[rel="stylesheet"]').length,
    inlineScripts: [...document.querySelectorAll('script')].filter((s) => s.textContent).length,
  }));
  expect(doc).toEqual({
    lang: 'ru',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    scheme: 'dark light',
    icon: ['/brivel.svg', 'image/svg+xml'],
    title: 'Brivel',
    scripts: ['module'],
    styles: 1,
    inlineScripts: 0,
  });
  const logo = await (await fetch(`${app.url}/brivel.svg`)).text();
  expect(logo).toContain('<title id="t">Brivel — два VPN, одно соединение</title>');
  expect(logo).toContain('viewBox="0 0 1024 1024"');
});
