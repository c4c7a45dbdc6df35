// Keyboard use: tabs, the dialog's focus trap and Escape, and reaching every control of the frame.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { animationsDone, distFolder, harnessFolder, screenshotFolder, useBrowser, waitForCall } from './page';

const kit = useBrowser(harnessFolder);
const frame = useBrowser(distFolder);

async function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    return el.id || el.getAttribute('aria-label') || el.getAttribute('role') || el.textContent?.trim() || el.tagName;
  });
}

test('tabs: one tab stop, arrows wrap, Home and End jump, and the new tab takes the focus', async () => {
  const page = await kit.open({ path: '/kit.html', replies: null });
  const tabs = page.getByRole('tablist', { name: 'Тип исключений' }).getByRole('tab');
  expect(await tabs.evaluateAll((all) => all.map((t) => t.getAttribute('tabindex')))).toEqual(['0', '-1', '-1']);
  await tabs.first().focus();
  const selected = () => page.getByTestId('selected-tab').textContent();
  const steps: [string, string][] = [
    ['ArrowRight', 'addresses'],
    ['ArrowRight', 'extra'],
    ['ArrowRight', 'zones'],
    ['ArrowLeft', 'extra'],
    ['Home', 'zones'],
    ['End', 'extra'],
  ];
  for (const [key, id] of steps) {
    await page.keyboard.press(key);
    expect(await selected(), key).toBe(id);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-selected'))).toBe('true');
  }
  expect(await tabs.nth(2).getAttribute('tabindex')).toBe('0');
  expect(await tabs.evaluateAll((all) => all.map((t) => t.getAttribute('aria-selected')))).toEqual(['false', 'false', 'true']);
  // The count shows in a badge; a click selects.
  expect(await tabs.first().locator('.ui-tabs__count').textContent()).toBe('3');
  await tabs.nth(1).click();
  expect(await selected()).toBe('addresses');
});

test('dialog: focus moves in, Tab cycles inside, Escape closes and the focus returns', async () => {
  const page = await kit.open({ path: '/kit.html', replies: null });
  await page.locator('#before-modal').focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Диалог' });
  await dialog.waitFor();
  expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('dialog');
  expect(await page.evaluate(() => document.querySelector('body > .ui-modal') !== null)).toBe(true);

  // From the panel itself Shift-Tab goes to the last element.
  await page.keyboard.press('Shift+Tab');
  expect(await focused(page)).toBe('modal-ok');
  await page.keyboard.press('Tab');
  expect(await focused(page)).toBe('Закрыть');
  const order = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused(page));
  }
  expect(order).toEqual(['modal-input', 'busy-toggle', 'modal-cancel', 'modal-ok', 'Закрыть']);
  await page.keyboard.press('Shift+Tab');
  expect(await focused(page)).toBe('modal-ok');

  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect(await page.getByTestId('closes').textContent()).toBe('1');
  expect(await focused(page)).toBe('before-modal');
});

test('a busy dialog ignores Escape and clicks beside it; without focusable elements focus stays on the panel', async () => {
  const page = await kit.open({ path: '/kit.html', replies: null });
  await page.locator('#before-modal').click();
  await page.locator('#busy-toggle').check();
  expect(await page.getByRole('dialog').getByRole('button', { name: 'Закрыть' }).isDisabled()).toBe(true);
  await page.keyboard.press('Escape');
  await page.mouse.click(3, 3);
  expect(await page.getByTestId('closes').textContent()).toBe('0');
  await page.locator('#busy-toggle').uncheck();
  await page.mouse.click(3, 3);
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  expect(await page.getByTestId('closes').textContent()).toBe('1');

  await page.locator('#open-empty').click();
  await page.getByRole('dialog', { name: 'Пусто' }).waitFor();
  for (const key of ['Tab', 'Shift+Tab', 'Tab']) {
    await page.keyboard.press(key);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role')), key).toBe('dialog');
  }
});

test('the switch flips from the keyboard; fields and icons are wired for assistive technology', async () => {
  const page = await kit.open({ path: '/kit.html', replies: null });
  const toggle = page.getByRole('switch', { name: 'Автозапуск' });
  expect(await toggle.getAttribute('aria-checked')).toBe('true');
  await toggle.focus();
  await page.keyboard.press('Space');
  expect(await toggle.getAttribute('aria-checked')).toBe('false');
  // An unknown name draws Circle.
  expect(await page.getByTestId('unknown-icon').getAttribute('class')).toContain('lucide-circle');
  expect(await page.getByTestId('unknown-icon').getAttribute('aria-hidden')).toBe('true');
  // Field wiring: label for the input, and the hint or error as its description.
  const name = page.getByLabel('Имя');
  expect(await name.getAttribute('aria-describedby')).toBeTruthy();
  expect(await page.getByLabel('DNS').getAttribute('aria-invalid')).toBe('true');
  expect(await page.getByText('Необязательно').count()).toBe(1);
});

test('the frame: every control is reachable with Tab, and Enter works them', async () => {
  const page = await frame.open();
  await waitForCall(page, 'ui_ready');
  const seen: string[] = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focused(page));
  }
  expect(seen.slice(0, 9)).toEqual([
    'Обзор',
    'Профили',
    'Основные',
    'О программе',
    'Системная службаАвтоматическая маршрутизация включена',
    'Светлая тема',
    'Тёмная тема',
    'Как в macOS',
    'Журнал',
  ]);
  // The focus ring is the 2 px accent outline.
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineWidth);
  expect(outline).toBe('2px');

  await page.getByRole('button', { name: 'Профили' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'Профили' }).waitFor();
  expect(await page.getByRole('button', { name: 'Профили' }).getAttribute('aria-current')).toBe('page');

  await page.getByRole('button', { name: 'Светлая тема' }).focus();
  await page.keyboard.press('Enter');
  expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');

  await page.getByRole('button', { name: 'Журнал' }).focus();
  await page.keyboard.press('Enter');
  const drawer = page.getByRole('dialog', { name: 'Журнал событий' });
  await drawer.waitFor();
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'))).toBe(true);
  }
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  expect(await focused(page)).toBe('Журнал');
});

test('screenshots of the component kit in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const page = await kit.open({ path: '/kit.html', replies: null, storage: { 'brivel.appearance': theme } });
    await page.getByRole('tab', { name: /Доменные зоны/ }).focus();
    await page.keyboard.press('ArrowRight');
    await page.screenshot({ path: `${screenshotFolder}/kit-${theme}.png`, fullPage: true });
    await page.locator('#before-modal').click();
    await page.getByRole('dialog').waitFor();
    await animationsDone(page);
    await page.screenshot({ path: `${screenshotFolder}/kit-${theme}-dialog.png` });
  }
});
