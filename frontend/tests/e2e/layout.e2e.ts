// Layout at the four breakpoints, the frame's titles, kept pages and the save bar at the smallest window.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { distFolder, screenshotFolder, sidebarPages, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);
const pages = sidebarPages;

async function openAt(width: number, theme: 'dark' | 'light' = 'dark', height = 760): Promise<Page> {
  const page = await app.open({ viewport: { width, height }, storage: { 'brivel.appearance': theme }, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  return page;
}

async function show(page: Page, label: string): Promise<void> {
  await page.locator('.sidebar').getByRole('button', { name: label }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

const box = (page: Page, selector: string) => page.locator(selector).first().evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { width: Math.round(r.width), height: Math.round(r.height), left: Math.round(r.left) };
});

test.each([
  { width: 640, sidebar: 72, padding: 12, brand: false, subtitle: false },
  { width: 768, sidebar: 196, padding: 20, brand: true, subtitle: false },
  { width: 1024, sidebar: 196, padding: 24, brand: true, subtitle: true },
  { width: 1536, sidebar: 224, padding: 40, brand: true, subtitle: true },
])('at $width px the sidebar is $sidebar px and the sides $padding px', async (c) => {
  const page = await openAt(c.width);
  await show(page, 'Профили');
  expect((await box(page, '.sidebar')).width).toBe(c.sidebar);
  const padding = await page.locator('.content__inner').evaluate((el) => getComputedStyle(el).paddingLeft);
  expect(padding).toBe(`${c.padding}px`);
  expect(await page.locator('.sidebar__brand-text').isVisible()).toBe(c.brand);
  expect(await page.locator('.sidebar__platform').isVisible()).toBe(c.brand);
  expect(await page.getByText('Настройки для каждой рабочей сети').isVisible()).toBe(c.subtitle);
  expect((await box(page, '.sidebar__logo')).width).toBe(c.brand ? 42 : 32);
  // Nothing spills over horizontally.
  expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(c.width);
  // Icon-only navigation keeps its names for assistive technology.
  await page.getByRole('button', { name: 'Основные' }).click();
  await page.getByRole('heading', { level: 1, name: 'Основные' }).waitFor();
});

test('the header eyebrow, titles and status bar follow the page', async () => {
  const page = await openAt(1024);
  expect(await page.locator('.status-bar').count()).toBe(0);
  const eyebrows: Record<string, string> = {};
  for (const [, label] of pages) {
    await show(page, label);
    eyebrows[label] = (await page.locator('.app-header__eyebrow').innerText()).replace(/\s+/g, ' ');
  }
  expect(eyebrows).toEqual({
    Обзор: 'BRIVEL / СЕТЬ',
    Профили: 'BRIVEL / НАСТРОЙКИ',
    Основные: 'BRIVEL / НАСТРОЙКИ',
    'О программе': 'BRIVEL / НАСТРОЙКИ',
    'Системная служба': 'BRIVEL / СИСТЕМА',
  });
  expect(await page.locator('.status-bar').innerText()).toMatch(/Внешний доступ подтверждён\s+en0 → 192.168.1.1/);
  expect(await page.locator('.status-bar__dot--ok').count()).toBe(1);
});

test('pages are kept alive across page changes, and every change scrolls the content to the top', async () => {
  const page = await openAt(1024);
  await show(page, 'Профили');
  // Stand-in for a page's own state: a mark on its element and content tall enough to scroll.
  await page.locator('.page--profiles').evaluate((el) => {
    (el as any).__mark = 'kept';
    const filler = document.createElement('div');
    filler.style.height = '3000px';
    el.append(filler);
  });
  await page.locator('.content').evaluate((el) => el.scrollTo({ top: 900 }));
  await show(page, 'Основные');
  expect(await page.locator('.content').evaluate((el) => el.scrollTop)).toBe(0);
  await page.locator('.content').evaluate((el) => el.scrollTo({ top: 500 }));
  await show(page, 'Профили');
  expect(await page.locator('.page--profiles').evaluate((el) => (el as any).__mark)).toBe('kept');
  expect(await page.locator('.content').evaluate((el) => el.scrollTop)).toBe(0);
});

test('at the smallest window a control focused below the fold scrolls above the save bar', async () => {
  const page = await openAt(760, 'light', 560);
  await show(page, 'Профили');
  const control = page.getByLabel('VPN-подключение', { exact: true });
  // WebKit brings a focused control just into view at the nearest edge (Chromium centres it).
  await control.evaluate((el) => {
    (el as HTMLElement).focus({ preventScroll: true });
    el.scrollIntoView({ block: 'nearest' });
  });
  const bottom = await control.evaluate((el) => el.getBoundingClientRect().bottom);
  const bar = await page.locator('.save-bar').first().evaluate((el) => el.getBoundingClientRect().top);
  expect(bottom).toBeLessThanOrEqual(bar);
  await page.screenshot({ path: `${screenshotFolder}/profiles-focused-760x560-light.png` });
});

// WebKitGTK draws no backdrop blur: the save bar and a toast are opaque, so no text of the page under
// them shows through. Their pixels (inside the rounded corners) are the same with the page under them
// hidden.
test.each(['dark', 'light'] as const)('the save bar and a toast hide what is under them, %s', async (theme) => {
  const page = await openAt(760, theme, 560);
  await show(page, 'Профили');
  await page.evaluate(() => (window as any).__mock.setReplies('confirm_quit', [{ error: { message: 'Дождитесь завершения текущей операции.' } }]));
  await page.evaluate(() => (window as any).__mock.emit('quit-requested', null));
  await page.locator('.toast').waitFor();
  // The card's text runs under the bar at this size.
  const under = await page.evaluate(() => {
    const bar = document.querySelector('.save-bar')!.getBoundingClientRect();
    return [...document.querySelectorAll('.page--profiles .ui-card p, .page--profiles .ui-card h2')].some((text) => {
      const r = text.getBoundingClientRect();
      return r.bottom > bar.top + 4 && r.top < bar.bottom && r.height > 0;
    });
  });
  expect(under).toBe(true);
  const shots = async () => {
    const out: Buffer[] = [];
    for (const selector of ['.save-bar', '.toast']) {
      const r = (await page.locator(selector).first().boundingBox())!;
      out.push(await page.screenshot({ clip: { x: r.x + 16, y: r.y + 1, width: r.width - 32, height: r.height - 2 } }));
    }
    return out;
  };
  const shown = await shots();
  await page.addStyleTag({ content: '.sidebar, .page--profiles > :not(.save-bar) { visibility: hidden !important; }' });
  const hidden = await shots();
  expect(shown[0]!.equals(hidden[0]!), 'the save bar shows the card under it').toBe(true);
  expect(shown[1]!.equals(hidden[1]!), 'the toast shows the page under it').toBe(true);
});
