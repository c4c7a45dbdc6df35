// The overview and the service page, driven through the mock bridge with golden-shaped snapshots.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import type { Snapshot } from '../../src/bridge/types';
import { goldenSnapshot, sampleSnapshot } from './fixtures';
import { defaultReplies, distFolder, mockCalls, pageErrors, screenshotFolder, useBrowser, waitForCall } from './page';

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
  expect(caption).toBe('5 с назад · Маршрут к 1.1.1.1 · en0 → 192.168.1.1');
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

test('statuses cut with an ellipsis carry their whole text as a tooltip', async () => {
  const snapshot = sampleSnapshot();
  const page = await openWith(snapshot, 900);
  const cut = page.locator('.route-node__status, .route-node__name, .status-bar__text, .nav-item__status');
  await cut.first().waitFor();
  const pairs = await cut.evaluateAll((nodes) => nodes.map((node) => [node.textContent?.trim(), node.getAttribute('title')]));
  expect(pairs.length).toBeGreaterThan(2);
  for (const [text, title] of pairs) expect(title).toBe(text);
  expect(pageErrors(page)).toEqual([]);
});

test.each([886, 940, 990, 1024])('at %i px the map rules label stays clear of its chevron', async (width) => {
  const page = await openWith(sampleSnapshot(), width);
  const rules = page.locator('.route-map__rules');
  await rules.waitFor();
  const { label, chevron } = await rules.evaluate((el) => {
    const text = document.createRange();
    text.selectNodeContents(el.querySelector('.route-map__label')!);
    return {
      label: text.getBoundingClientRect().right,
      chevron: el.querySelector(':scope > svg:last-child')!.getBoundingClientRect().left,
    };
  });
  expect(label).toBeLessThanOrEqual(chevron);
  await rules.screenshot({ path: `${screenshotFolder}/map-rules-${width}.png` });
});

// The ten trigger statuses in the rules block at every window width the program allows: words wrap
// between each other, never inside one, and the block stays clear of the route nodes.
test('the rules block never breaks a status inside a word, at any window width', async () => {
  const statuses = ['Недоступны', 'Подготовка правил', 'Ожидание проверки', 'Не включены', 'Восстановление',
    'Нет подтверждения', 'Служба активна', 'Рабочие зоны защищены', 'Применяю правила…', 'Правила сняты'];
  const page = await openWith(sampleSnapshot(), 760);
  await page.locator('.route-map__rules .caption').waitFor();
  const faults: string[] = [];
  for (let width = 760; width <= 1300; width += 12) {
    await page.setViewportSize({ width, height: 800 });
    faults.push(...await page.locator('.route-map__rules').evaluate((box, texts) => {
      const caption = box.querySelector('.caption')!;
      const shown = caption.textContent;
      const found: string[] = [];
      for (const text of texts) {
        caption.textContent = text;
        const node = caption.firstChild!;
        for (const word of text.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, word.index!);
          range.setEnd(node, word.index! + word[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) found.push(`${innerWidth}: «${word[0]}» of «${text}»`);
        }
        const inside = box.getBoundingClientRect();
        for (const part of box.querySelectorAll(':scope > *')) {
          const r = part.getBoundingClientRect();
          if (r.width > 0 && (r.left < inside.left - 0.5 || r.right > inside.right + 0.5)) found.push(`${innerWidth}: «${text}» spills out of the block`);
        }
        const right = box.getBoundingClientRect().right;
        const nodes = box.parentElement!.querySelector('.route-map__nodes')!.getBoundingClientRect().left;
        if (getComputedStyle(box.parentElement!).display !== 'grid' && right > nodes) found.push(`${innerWidth}: «${text}» reaches the nodes`);
      }
      caption.textContent = shown;
      return found;
    }, statuses));
  }
  expect(faults).toEqual([]);
});

// A thousand routes: the rows scroll beside the computer inside the 210 px stage, and lines are drawn
// only to the rows in view, each ending at its node's centre.
test.each([1120, 760])('at %i px a thousand routes stay inside the stage and stay workable', async (width) => {
  const routes = Array.from({ length: 1000 }, (_, i) =>
    route(`r${i}`, { name: `Маршрут ${i + 1}`, rule: `правило ${i + 1}`, visible: i % 10 !== 9, confirmed: i % 2 === 0 }));
  const page = await openWith(sampleSnapshot({ routes }), width);
  const map = page.getByRole('group', { name: 'Схема маршрутизации' });
  const nodes = map.locator('.route-node');
  expect(await nodes.count()).toBe(900);
  const column = map.locator('.route-map__nodes');
  // Nothing of the map runs over the details strip under it.
  const overStrip = () => map.evaluate((el) => {
    const strip = el.querySelector('.route-map__details')!;
    const box = strip.getBoundingClientRect();
    return [0.2, 0.5, 0.8].map((x) => strip.contains(document.elementFromPoint(box.left + box.width * x, box.top + 12)));
  });
  expect(await overStrip()).toEqual([true, true, true]);
  expect((await map.locator('.route-map__stage').boundingBox())!.height).toBeLessThan(width === 1120 ? 211 : 320);

  // Where the lines are drawn: each ends at the centre of a node in view, and the nodes in view are
  // the ones with lines.
  const linesMatchNodes = () => map.evaluate((el) => {
    const stageBox = el.querySelector('.route-map__stage')!.getBoundingClientRect();
    const columnBox = el.querySelector('.route-map__nodes')!.getBoundingClientRect();
    const ends = [...el.querySelectorAll('.route-line .route-line__track')].map((p) => Number(p.getAttribute('d')!.split(' ').at(-1)));
    const centres = [...el.querySelectorAll('.route-node')].flatMap((node) => {
      const box = node.getBoundingClientRect();
      const centre = (box.top + box.bottom) / 2;
      return centre > columnBox.top && centre < columnBox.bottom ? [Math.round(centre - stageBox.top)] : [];
    });
    return { ends, centres };
  });
  if (width === 1120) {
    expect(await linesMatchNodes()).toEqual({ ends: [35, 105, 175], centres: [35, 105, 175] });
    await column.evaluate((el) => el.scrollTo({ top: 35 * 70 + 30 }));
    await page.waitForFunction(
      () => document.querySelector('.route-line__track:not(.route-line__track--trunk)')?.getAttribute('d')?.endsWith(' 5'),
      null,
      { timeout: 10_000 },
    );
    const middle = await linesMatchNodes();
    expect(middle.ends).toEqual([5, 75, 145, 215]);
    expect(middle.centres).toEqual([5, 75, 145]);
    expect(await map.locator('.route-line__stream').count()).toBeLessThanOrEqual(8);
    await page.screenshot({ path: `${screenshotFolder}/map-1000-routes-scrolled.png` });
  }
  // The last node is reached by scrolling and selects its route.
  await nodes.last().click();
  await map.getByText('правило 999', { exact: true }).waitFor();
  expect(await nodes.last().getAttribute('aria-pressed')).toBe('true');
  if (width === 1120) expect(await linesMatchNodes()).toEqual({ ends: [35, 105, 175], centres: [35, 105, 175] });
  expect(await overStrip()).toEqual([true, true, true]);
  await page.screenshot({ path: `${screenshotFolder}/map-1000-routes-${width}.png` });
  expect(pageErrors(page)).toEqual([]);
});

test('two routes draw the map as before, without scrolling', async () => {
  const page = await openWith(sampleSnapshot(), 1120);
  const column = page.locator('.route-map__nodes');
  expect(await column.evaluate((el) => [getComputedStyle(el).overflowY, el.scrollHeight === el.clientHeight])).toEqual(['visible', true]);
  await page.screenshot({ path: `${screenshotFolder}/map-2-routes.png` });
});
