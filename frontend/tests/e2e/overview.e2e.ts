// The overview and the service page, driven through the mock bridge with golden-shaped snapshots.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import type { Snapshot } from '../../src/bridge/types';
import { goldenSnapshot, sampleSnapshot } from './fixtures';
import { defaultReplies, distFolder, mockCalls, pageErrors, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);

async function openWith(snapshot: Snapshot, width = 1024): Promise<Page> {
  const replies = defaultReplies();
  replies.get_snapshot = [{ value: snapshot }];
  const page = await app.open({ replies, media: { reducedMotion: 'reduce' }, viewport: { width, height: 800 } });
  await waitForCall(page, 'ui_ready');
  return page;
}

async function emit(page: Page, snapshot: Snapshot): Promise<void> {
  await page.evaluate((s) => (window as any).__mock.emit('desktop-state', s), snapshot);
}

async function actions(page: Page): Promise<string[]> {
  return (await mockCalls(page)).filter((c) => c.name === 'run_action').map((c) => (c.args as any).action);
}

const route = (id: string, extra: Partial<Snapshot['routes'][number]> = {}) => ({
  ...goldenSnapshot.routes[1]!,
  id,
  name: id,
  visible: true,
  confirmed: true,
  tone: 'cyan',
  ...extra,
});

test('the map draws the golden routes: a hidden route keeps its row, a node selects its route', async () => {
  const routes = [
    goldenSnapshot.routes[0]!,
    goldenSnapshot.routes[1]!,
    route('direct', { name: 'Напрямую', status: 'Wi-Fi', rule: 'ваши зоны', detail: 'en0', confirmed: false, tone: 'amber' }),
  ];
  const page = await openWith(sampleSnapshot({ routes }));
  const map = page.getByRole('group', { name: 'Схема маршрутизации' });
  const paths = await map.locator('.route-line .route-line__track').evaluateAll((all) => all.map((p) => p.getAttribute('d')));
  expect(paths).toEqual(['M 410 105 C 500 105, 490 35, 566 35', 'M 410 105 C 500 105, 490 175, 566 175']);
  expect(await map.locator('.route-line__track--trunk').getAttribute('d')).toBe('M 140 105 L 230 105');
  // Only the confirmed route carries the moving streams; the unconfirmed one shows a clock.
  expect(await map.locator('.route-line--confirmed').count()).toBe(1);
  const nodes = map.locator('.route-node');
  expect(await nodes.count()).toBe(2);
  expect(await nodes.nth(1).locator('.lucide-clock3, .lucide-clock-3').count()).toBe(1);
  // The selected route starts as "amnezia"; clicking another one selects it and shows its rule.
  expect(await nodes.nth(0).getAttribute('aria-pressed')).toBe('true');
  await map.getByText('весь трафик').waitFor();
  await nodes.nth(1).click();
  expect(await nodes.nth(1).getAttribute('aria-pressed')).toBe('true');
  await map.getByText('ваши зоны').waitFor();
  await map.getByRole('tab', { name: 'Диагностика' }).click();
  await map.getByText('en0', { exact: true }).waitFor();
  // The badge: one visible route is unconfirmed.
  await page.getByText('Уточняем состояние').waitFor();

  // The selected route becomes invisible: the first visible one is shown; none visible, no strip.
  await emit(page, sampleSnapshot({ routes: [routes[0]!, routes[1]!, { ...routes[2]!, visible: false }] }));
  await map.getByText('utun4').waitFor();
  await emit(page, sampleSnapshot({ routes: [{ ...routes[0]!, visible: false }] }));
  await map.getByRole('tablist').waitFor({ state: 'detached' });
  await emit(page, sampleSnapshot({ routes: [] }));
  await map.getByText('Получаем состояние подключений').waitFor();
  await page.getByText('Уточняем состояние').waitFor();
  expect(pageErrors(page)).toEqual([]);
});

test('an ordinary layout has no trunk and no rules block, and amnezia falls back to Building2', async () => {
  const amnezia = { ...goldenSnapshot.routes[0]! };
  delete amnezia.icon;
  const page = await openWith(sampleSnapshot({ ordinary: true, routes: [amnezia] }));
  const map = page.getByRole('group', { name: 'Схема маршрутизации' });
  expect(await map.locator('.route-line__track').first().getAttribute('d')).toBe('M 140 105 C 230 105, 490 35, 566 35');
  expect(await map.locator('.route-line__track--trunk').count()).toBe(0);
  expect(await map.getByText('Доменные').count()).toBe(0);
  expect(await map.locator('.route-node .lucide-building2, .route-node .lucide-building-2').count()).toBe(1);
});

test('the rules block opens the rules tab; the access card opens diagnostics; the refresh asks', async () => {
  const page = await openWith(sampleSnapshot());
  await page.getByRole('button', { name: /Доменные\s*правила/ }).click();
  await page.getByRole('tab', { name: 'Доменные правила', selected: true }).waitFor();
  await page.locator('.sidebar').getByRole('button', { name: 'Обзор' }).click();
  await page.getByRole('button', { name: 'Проверить подключения' }).click();
  await waitForCall(page, 'run_action');
  expect(await actions(page)).toEqual(['refresh']);
  const caption = await page.locator('.access-card .caption').innerText();
  expect(caption).toBe('5 с назад Маршрут к 1.1.1.1 · en0 → 192.168.1.1');
  await page.locator('.access-card').getByText('Интернет доступен').waitFor();
  await page.getByRole('button', { name: 'Диагностика' }).click();
  await page.getByRole('tab', { name: 'Диагностика', selected: true }).waitFor();
});

test('resources: labels and tones, the Cisco hint only for Cisco routes that fail, times with tooltips', async () => {
  const [portal, git] = goldenSnapshot.resources;
  const resources = [
    portal!,
    git!,
    { ...portal!, address: 'https://mail.corp.example', status: 'certificate', checkedAt: null },
  ];
  const page = await openWith(sampleSnapshot({ resources }));
  const card = page.locator('.resources');
  const rows = await card.locator('.resources__row').evaluateAll((all) => all.map((r) => (r as HTMLElement).innerText.replace(/\s+/g, ' ').trim()));
  expect(rows).toEqual([
    'https://portal.corp.example:443 Cisco Доступен 02:40:00',
    'ssh://git.corp.example:22 Напрямую Ожидание VPN',
    'https://mail.corp.example Cisco Ошибка сертификата',
  ]);
  expect(await card.locator('time').getAttribute('title')).toBe('среда, 17 декабря 2025 г. в 02:40:00');
  expect(await card.locator('.ui-badge--neutral').count()).toBe(2);
  expect(await card.getByText('Открыть Cisco').count()).toBe(0);

  await emit(page, sampleSnapshot({ resources: [{ ...portal!, status: 'dnsError' }] }));
  await card.getByText('Попробуйте переподключить Cisco.').waitFor();
  await card.getByRole('button', { name: 'Открыть Cisco' }).click();
  await waitForCall(page, 'run_action');
  expect(await actions(page)).toEqual(['cisco']);
  expect(await card.locator('.ui-badge--warning').count()).toBe(1);
});

test('switching the service on, then allowing the automation when authorization is needed', async () => {
  const stopped = sampleSnapshot({
    power: { state: 'stopped', label: 'Включить', action: 'power-on', status: 'Служба остановлена', monitoring: false, error: null },
    routing: 'Правила Brivel сняты.',
  });
  const page = await openWith(stopped);
  // The overview is only the stopped card.
  await page.getByRole('heading', { name: 'Проверки сети остановлены' }).waitFor();
  expect(await page.locator('.page--overview .ui-card').count()).toBe(1);
  await page.locator('.page--overview').getByText('Правила Brivel сняты.').waitFor();
  await page.locator('.page--overview').getByRole('button', { name: 'Открыть службу' }).click();
  await page.getByRole('heading', { level: 1, name: 'Системная служба' }).waitFor();
  const service = page.locator('.page--service');
  expect(await service.locator('.ui-card').count()).toBe(1);
  await service.getByText('Правила Brivel сняты.').waitFor();
  await service.getByRole('button', { name: 'Включить' }).click();
  await waitForCall(page, 'run_action');

  // While the switch runs everything that starts an operation is disabled.
  await emit(page, { ...stopped, busy: true });
  expect(await service.getByRole('button', { name: 'Включить' }).isDisabled()).toBe(true);

  const needsAuthorization = sampleSnapshot({ authorizationNeeded: true, routing: 'Нужно разрешение', routingIssue: 'Нужно разрешение' });
  await emit(page, needsAuthorization);
  await service.getByRole('button', { name: 'Разрешить автоматику' }).click();
  expect(await actions(page)).toEqual(['power-on', 'routing-repair']);
  // The routing text equal to the issue is not repeated in the list.
  expect(await service.getByText('Нужно разрешение').count()).toBe(1);
  await service.getByText('Войдите в Cisco').waitFor();

  await page.locator('.sidebar').getByRole('button', { name: 'Обзор' }).click();
  await page.getByText('Служба требует внимания').waitFor();
  const warning = page.locator('.page--overview').getByRole('alert');
  await warning.getByText('Нужно разрешение').waitFor();
  await emit(page, sampleSnapshot({ authorizationNeeded: true }));
  await warning.getByText('Для автоматической маршрутизации нужно разрешение администратора.').waitFor();
});

test('native texts are shown as text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__xss=1"><b>жирный</b>';
  const page = await openWith(
    sampleSnapshot({
      connection: markup,
      routingIssue: markup,
      routes: [{ ...goldenSnapshot.routes[0]!, name: markup, rule: markup, icon: 'javascript:window.__xss=1' }],
      resources: [{ ...goldenSnapshot.resources[0]!, address: markup }],
      access: { ...goldenSnapshot.access, detail: markup, tone: 'warning', title: markup },
      diagnostics: markup,
    }),
  );
  await page.locator('.page--overview').getByText(markup).first().waitFor();
  for (const label of ['Системная служба', 'Основные']) {
    await page.locator('.sidebar').getByRole('button', { name: label }).click();
  }
  await page.getByRole('tab', { name: 'Диагностика' }).click();
  await page.getByRole('tab', { name: 'Технические подробности' }).click();
  await page.locator('pre').getByText(markup).waitFor();
  expect(await page.locator('.content b, .content img[src="x"]').count()).toBe(0);
  expect(await page.evaluate(() => (window as any).__xss)).toBeUndefined();
});

test('routes that share an id still draw one node each, in order, through updates', async () => {
  const twin = (name: string) => ({ ...goldenSnapshot.routes[0]!, name });
  const page = await openWith(sampleSnapshot({ routes: [twin('Первый'), twin('Второй')] }));
  const names = () => page.locator('.route-node__name').allTextContents();
  expect(await names()).toEqual(['Первый', 'Второй']);
  await emit(page, sampleSnapshot({ routes: [twin('Второй'), twin('Первый'), twin('Третий')] }));
  await page.getByText('Третий').waitFor();
  expect(await names()).toEqual(['Второй', 'Первый', 'Третий']);
  expect(await page.locator('.route-line').count()).toBe(3);
});

test('keyboard: the map is worked with Tab and Enter, the preferences tabs with the arrows', async () => {
  const routes = [goldenSnapshot.routes[0]!, route('direct', { name: 'Напрямую', rule: 'ваши зоны', detail: 'через en0' })];
  const page = await openWith(sampleSnapshot({ routes }));
  await page.getByRole('button', { name: /Доменные\s*правила/ }).focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toMatch(/^Напрямую/);
  await page.keyboard.press('Enter');
  await page.getByRole('group', { name: 'Схема маршрутизации' }).getByText('ваши зоны').waitFor();
  expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).toBe('solid');

  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowRight');
  await page.getByRole('group', { name: 'Схема маршрутизации' }).getByText('через en0').waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Диагностика');

  await page.locator('.sidebar').getByRole('button', { name: 'Основные' }).click();
  await page.getByRole('tab', { name: 'Приложение' }).focus();
  await page.keyboard.press('End');
  await page.getByRole('button', { name: 'Скопировать отчёт' }).waitFor();
  await page.keyboard.press('ArrowLeft');
  await page.getByRole('button', { name: 'Настройки уведомлений macOS' }).waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Уведомления');
});
