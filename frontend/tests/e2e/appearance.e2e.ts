// Themes, the stored appearance, the window theme, and the motion rules.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { sampleSettings } from './fixtures';
import { defaultReplies, distFolder, mockCalls, settle, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);

const theme = (page: Page) => page.evaluate(() => document.documentElement.dataset.theme);
const windowThemes = async (page: Page) =>
  (await mockCalls(page)).filter((c) => c.name === 'setTheme').map((c) => c.args);

test('a stored "light" wins over a dark system; the window gets the theme', async () => {
  const page = await app.open({ storage: { 'brivel.appearance': 'light' }, media: { colorScheme: 'dark' } });
  await waitForCall(page, 'ui_ready');
  expect(await theme(page)).toBe('light');
  expect(await windowThemes(page)).toEqual(['light']);
  expect(await page.getByRole('button', { name: 'Светлая тема' }).getAttribute('aria-pressed')).toBe('true');
  const canvas = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  expect(canvas).toBe('rgb(242, 245, 248)');
});

test('any other stored value follows the system, live; choosing "system" clears the window theme', async () => {
  const page = await app.open({ storage: { 'brivel.appearance': 'sepia' }, media: { colorScheme: 'dark' } });
  await waitForCall(page, 'ui_ready');
  expect(await theme(page)).toBe('dark');
  expect(await windowThemes(page)).toEqual([null]);
  expect(await page.evaluate(() => localStorage.getItem('brivel.appearance'))).toBe('system');
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(11, 16, 24)');

  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

  await page.getByRole('button', { name: 'Тёмная тема' }).click();
  expect(await theme(page)).toBe('dark');
  // Colours switch without transitions: the marker goes away after two frames.
  await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme-changing'));
  await page.getByRole('button', { name: 'Как в macOS' }).click();
  expect(await theme(page)).toBe('light');
  expect((await windowThemes(page)).slice(-2)).toEqual(['dark', null]);
  expect(await page.evaluate(() => localStorage.getItem('brivel.appearance'))).toBe('system');
});

// Records the transition classes an element gets during a page change or an opening dialog.
async function recordTransitions(page: Page, action: () => Promise<void>): Promise<string[]> {
  await page.evaluate(() => {
    const seen = new Set<string>();
    (window as any).__transitions = seen;
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target as Element;
        for (const c of el.classList ?? []) if (/-(enter|leave)-active$/.test(c)) seen.add(c);
      }
      for (const r of records)
        for (const n of r.addedNodes) if (n instanceof Element) for (const c of n.classList) if (/-active$/.test(c)) seen.add(c);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'], childList: true });
  });
  await action();
  await settle(page);
  return page.evaluate(() => [...(window as any).__transitions].sort());
}

async function changePageAndOpenJournal(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Профили' }).click();
  await page.getByRole('heading', { level: 1, name: 'Профили' }).waitFor();
  await page.getByRole('button', { name: 'Журнал' }).click();
  await page.getByRole('dialog').waitFor();
}

test('with motion allowed, page changes and dialogs animate', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  expect(await page.evaluate(() => document.documentElement.dataset.paused)).toBe('false');
  const classes = await recordTransitions(page, () => changePageAndOpenJournal(page));
  expect(classes).toEqual(expect.arrayContaining(['modal-enter-active', 'page-leave-active']));
});

test('with Reduce Motion, nothing animates and no spinner turns', async () => {
  const replies = defaultReplies();
  replies.load_settings = [{ hold: true }];
  const page = await app.open({ replies, media: { reducedMotion: 'reduce' } });
  await page.getByRole('status', { name: 'Загрузка интерфейса' }).waitFor();
  const shimmer = await page.locator('.skeleton__block').first().evaluate((el) => getComputedStyle(el).animationName);
  expect(shimmer).toBe('none');
  await page.evaluate((value) => (window as any).__mock.release('load_settings', { value }), sampleSettings());
  await waitForCall(page, 'ui_ready');
  const classes = await recordTransitions(page, () => changePageAndOpenJournal(page));
  expect(classes).toEqual([]);
});

test('a hidden document pauses animations and stops transitions', async () => {
  const page = await app.open();
  await waitForCall(page, 'ui_ready');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  expect(await page.evaluate(() => document.documentElement.dataset.paused)).toBe('true');
  const classes = await recordTransitions(page, () => changePageAndOpenJournal(page));
  expect(classes).toEqual([]);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  expect(await page.evaluate(() => document.documentElement.dataset.paused)).toBe('false');
});
