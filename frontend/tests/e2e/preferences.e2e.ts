// The preferences tabs and the about page with its update card, against the mock bridge.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import type { Snapshot } from '../../src/bridge/types';
import { sampleSettings, sampleSnapshot } from './fixtures';
import type { ScriptedReply } from './mockBridge';
import { callNames, defaultReplies, distFolder, mockCalls, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);

async function openTab(tab: string, extra: Record<string, ScriptedReply[]> = {}): Promise<Page> {
  const page = await app.open({ replies: { ...defaultReplies(), ...extra }, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'Основные' }).click();
  await page.getByRole('tablist', { name: 'Основные настройки' }).getByRole('tab', { name: tab }).click();
  return page;
}

async function emit(page: Page, snapshot: Snapshot): Promise<void> {
  await page.evaluate((s) => (window as any).__mock.emit('desktop-state', s), snapshot);
}

async function actions(page: Page): Promise<string[]> {
  return (await mockCalls(page)).filter((c) => c.name === 'run_action').map((c) => (c.args as any).action);
}

const autostartSwitch = (page: Page) => page.getByRole('switch', { name: 'Автозапуск Brivel при входе в macOS' });

test('start at login follows the reply, not the click; a failure leaves it and says why', async () => {
  const off = { enabled: false, approval: true, available: true, message: 'Brivel не запускается при входе' };
  const page = await openTab('Приложение', {
    set_autostart: [{ hold: true }, { error: { message: 'Не удалось изменить автозапуск: Operation not permitted (os error 1)', field: null } }],
  });
  expect(await autostartSwitch(page).getAttribute('aria-checked')).toBe('true');
  await autostartSwitch(page).click();
  await waitForCall(page, 'set_autostart');
  // Still on and disabled while the request runs.
  expect(await autostartSwitch(page).getAttribute('aria-checked')).toBe('true');
  expect(await autostartSwitch(page).isDisabled()).toBe(true);
  await page.evaluate((v) => (window as any).__mock.release('set_autostart', { value: v }), off);
  await page.getByRole('status').getByText('Автозапуск выключен').waitFor();
  expect(await autostartSwitch(page).getAttribute('aria-checked')).toBe('false');
  await page.getByText('Brivel не запускается при входе').waitFor();
  await page.getByText('macOS ожидает разрешения на автозапуск.').waitFor();
  await page.getByRole('button', { name: 'Открыть настройки входа' }).click();
  expect(await actions(page)).toEqual(['login-settings']);

  await autostartSwitch(page).click();
  await page.getByRole('alert').getByText('Не удалось изменить автозапуск: Operation not permitted (os error 1)').waitFor();
  expect(await autostartSwitch(page).getAttribute('aria-checked')).toBe('false');
  expect((await mockCalls(page)).filter((c) => c.name === 'set_autostart').map((c) => c.args)).toEqual([
    { enabled: false },
    { enabled: true },
  ]);
});

test('start at login unavailable: the switch is disabled and the native message explains', async () => {
  const settings = sampleSettings({
    autostart: { enabled: false, approval: false, available: false, message: 'Запустите Brivel из установленного приложения Brivel.app.' },
  });
  const page = await openTab('Приложение', { load_settings: [{ value: settings }] });
  await page.getByText('Запустите Brivel из установленного приложения Brivel.app.').waitFor();
  expect(await autostartSwitch(page).isDisabled()).toBe(true);
});

test('appearance tiles show the current choice pressed and set it', async () => {
  const page = await openTab('Приложение');
  const tile = (name: string) => page.locator('.theme-tile').filter({ hasText: name });
  expect(await tile('Системная').getAttribute('aria-pressed')).toBe('true');
  await tile('Светлая').click();
  expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');
  expect(await tile('Светлая').getAttribute('aria-pressed')).toBe('true');
  expect(await page.evaluate(() => localStorage.getItem('brivel.appearance'))).toBe('light');
  // The sidebar's switch shows the same choice.
  expect(await page.getByRole('button', { name: 'Светлая тема' }).getAttribute('aria-pressed')).toBe('true');
});

test('rules: the counter per kind, saving replaces both texts with the normalised ones', async () => {
  const page = await openTab('Доменные правила', { save_rules: [{ value: ['.corp.ru\n.new.ru', 'site.example.ru\n203.0.113.7'] }] });
  await page.getByText('Общие для всех профилей').waitFor();
  expect(await page.locator('.chip').allTextContents()).toEqual(sampleSettings().builtInZones);
  const text = page.getByLabel('Свои доменные зоны, по одной в строке');
  await text.fill('  .new.ru\n\n   \n.corp.ru\n');
  await page.getByText('2 / 128').waitFor();
  await page.getByRole('tab', { name: 'Сайты и IP' }).click();
  await page.getByText('1 / 128').waitFor();
  await page.getByLabel('Точные сайты и IPv4, по одному в строке').fill('203.0.113.7\nsite.example.ru');
  await page.getByText('Есть несохранённые изменения').waitFor();
  await page.getByRole('button', { name: 'Сохранить правила' }).click();
  await page.getByRole('status').getByText('Правила сохранены. Служба применит изменения автоматически.').waitFor();
  await page.getByText('Правила сохранены', { exact: true }).waitFor();
  expect(await page.getByLabel('Точные сайты и IPv4, по одному в строке').inputValue()).toBe('site.example.ru\n203.0.113.7');
  await page.getByRole('tab', { name: 'Доменные зоны' }).click();
  expect(await text.inputValue()).toBe('.corp.ru\n.new.ru');
  expect((await mockCalls(page)).find((c) => c.name === 'save_rules')?.args).toEqual({
    zones: '  .new.ru\n\n   \n.corp.ru\n',
    addresses: '203.0.113.7\nsite.example.ru',
  });
});

test('rules: Command-S saves even while busy; a broken rules file disables the editor and names the reason', async () => {
  const page = await openTab('Доменные правила', { save_rules: [{ value: ['.x.ru', '203.0.113.7'] }] });
  await page.getByLabel('Свои доменные зоны, по одной в строке').fill('.x.ru');
  await emit(page, sampleSnapshot({ busy: true, rulesEnabled: false }));
  expect(await page.getByRole('button', { name: 'Сохранить правила' }).isDisabled()).toBe(true);
  await page.getByText('Сохранены локально').waitFor();
  await page.keyboard.press('Meta+s');
  await waitForCall(page, 'save_rules');

  const broken = sampleSettings({ rulesError: 'строка 3: недопустимое имя «a..b»' });
  const second = await openTab('Доменные правила', { load_settings: [{ value: broken }] });
  await second.getByRole('alert').getByText(
    'Не удалось прочитать правила: строка 3: недопустимое имя «a..b». Исходный файл сохранён без изменений.',
  ).waitFor();
  expect(await second.getByLabel('Свои доменные зоны, по одной в строке').isDisabled()).toBe(true);
  expect(await second.getByRole('button', { name: 'Сохранить правила' }).isDisabled()).toBe(true);
});

test('notifications: the permission line and the button to the system settings', async () => {
  const page = await openTab('Уведомления');
  await page.getByText('Разрешены', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Настройки уведомлений macOS' }).click();
  await waitForCall(page, 'run_action');
  expect(await actions(page)).toEqual(['notification-settings']);
});

test('diagnostics: summary rows, the report, copying, and the stopped service', async () => {
  const page = await openTab('Диагностика', { copy_diagnostics: [{ value: null }, { error: 'Буфер обмена недоступен' }] });
  await page.getByText('Подтверждён', { exact: true }).waitFor();
  const rows = await page.locator('.diagnostics__row').evaluateAll((all) => all.map((r) => (r as HTMLElement).innerText.replace(/\s+/g, ' ')));
  expect(rows).toEqual(['HTTPS без DNS 1.1.1.1 ok', 'DNS и HTTPS one.one.one.one ok', 'Маршрут к IP Выбор текущей сети macOS en0 → 192.168.1.1']);
  // The golden snapshot has no report yet.
  expect(await page.getByRole('button', { name: 'Скопировать отчёт' }).isDisabled()).toBe(true);
  await page.getByRole('tab', { name: 'Технические подробности' }).click();
  await page.getByText('Ожидаем результатов проверки…').waitFor();
  await emit(page, sampleSnapshot({ diagnostics: 'VPN: подключён\nDNS: 10.0.0.1' }));
  await page.locator('pre').getByText('DNS: 10.0.0.1').waitFor();
  // Prose wraps between words; only a token longer than the line is broken, and nothing spills sideways.
  const token = `https://portal.corp.example/${'a'.repeat(300)}`;
  const prose = 'Служба правил: сохранённые правила применены, корпоративные зоны защищены, проверка доступности выполнена. '.repeat(4);
  await emit(page, sampleSnapshot({ diagnostics: `${prose}\n${token}` }));
  await page.locator('pre').getByText('Служба правил', { exact: false }).waitFor();
  const wrap = await page.locator('pre').evaluate((pre) => {
    const node = pre.firstChild!;
    const broken: string[] = [];
    for (const word of node.textContent!.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(node, word.index!);
      range.setEnd(node, word.index! + word[0].length);
      if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) broken.push(word[0].slice(0, 30));
    }
    return { broken, spills: pre.scrollWidth > pre.clientWidth };
  });
  expect(wrap).toEqual({ broken: [token.slice(0, 30)], spills: false });
  await page.getByRole('button', { name: 'Скопировать отчёт' }).click();
  await page.getByRole('status').getByText('Отчёт скопирован').waitFor();
  await page.getByRole('button', { name: 'Скопировать отчёт' }).click();
  await page.getByRole('alert').getByText('Буфер обмена недоступен').waitFor();
  await page.getByRole('button', { name: 'Проверить', exact: true }).click();
  expect(await actions(page)).toEqual(['refresh']);

  await emit(page, sampleSnapshot({ power: { ...sampleSnapshot().power, monitoring: false, status: 'Служба остановлена' } }));
  const tab = page.locator('.page--preferences .tab-stack').first();
  await tab.getByRole('heading', { name: 'Служба остановлена' }).waitFor();
  await tab.getByText('Фоновые проверки сети остановлены.').waitFor();
  expect(await page.getByRole('button', { name: 'Скопировать отчёт' }).count()).toBe(0);
});

test('diagnostics: turning the automation off asks first; it closes unsent when the automation goes off', async () => {
  const page = await openTab('Диагностика');
  const dialog = page.getByRole('dialog', { name: 'Отключить автоматику?' });
  await page.getByRole('button', { name: 'Отключить автоматику' }).click();
  await dialog.getByText('Brivel снимет свои правила и маршруты. Фоновые проверки продолжатся, подключения Cisco и Amnezia сохранятся.').waitFor();
  await dialog.getByRole('button', { name: 'Отключить' }).click();
  await dialog.waitFor({ state: 'detached' });
  expect(await actions(page)).toEqual(['disable-automatic']);

  await page.getByRole('button', { name: 'Отключить автоматику' }).click();
  await dialog.waitFor();
  await emit(page, sampleSnapshot({ rulesEnabled: false }));
  await dialog.waitFor({ state: 'detached' });
  expect(await page.getByRole('button', { name: 'Отключить автоматику' }).count()).toBe(0);
  expect(await actions(page)).toEqual(['disable-automatic']);
});

test('the update card: disabled until the first status, events replace it, a refused check shows why', async () => {
  const page = await app.open({
    replies: {
      ...defaultReplies(),
      update_status: [{ hold: true }],
      check_updates: [{ error: 'Обновление уже выполняется' }],
    },
    media: { reducedMotion: 'reduce' },
  });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'О программе' }).click();
  await waitForCall(page, 'update_status');
  const check = page.getByRole('button', { name: 'Проверить сейчас' });
  expect(await check.isDisabled()).toBe(true);
  await page.evaluate(() => (window as any).__mock.release('update_status', { value: { busy: false, message: 'Установлена последняя версия.' } }));
  await page.getByRole('status').getByText('Установлена последняя версия.').waitFor();
  await check.click();
  await page.locator('.update-card').getByText('Обновление уже выполняется').waitFor();
  await page.evaluate(() => (window as any).__mock.emit('update-status', { busy: true, message: 'Загружаем 0.2.45…' }));
  await page.locator('.update-card').getByText('Загружаем 0.2.45…').waitFor();
  expect(await check.isDisabled()).toBe(true);
  // The card stays alive with the page: leaving and coming back listens only once.
  await page.locator('.sidebar').getByRole('button', { name: 'Обзор' }).click();
  await page.locator('.sidebar').getByRole('button', { name: 'О программе' }).click();
  expect((await callNames(page)).filter((n) => n === 'listen:update-status')).toHaveLength(1);
  // The about page: version, links to the site.
  await page.getByRole('heading', { name: 'Brivel v0.2.44' }).waitFor();
  const links = page.getByRole('navigation', { name: 'Ссылки Brivel' }).getByRole('link');
  expect(await links.evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute('href')]))).toEqual([
    ['Сайт Brivel', 'https://brivel.app/'],
    ['Обратная связь', 'https://brivel.app/#feedback'],
  ]);
  await page.getByRole('img', { name: 'Логотип Brivel' }).waitFor();
});
