// Toast timings, under a fake clock.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { clockStart, defaultReplies, harnessFolder, useBrowser, waitForCall } from './page';

const app = useBrowser(harnessFolder);

async function openReady(replies = defaultReplies()): Promise<Page> {
  const page = await app.open({ path: '/app.html', replies, clock: true, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  // The installed clock still follows real time: jump well past it and pause, so that from here on
  // only runFor moves it, however slow the machine is.
  await page.clock.pauseAt(clockStart + 3_600_000);
  return page;
}

async function toastText(page: Page): Promise<string | null> {
  const toast = page.locator('.toast');
  return (await toast.count()) ? toast.locator('.toast__text').textContent() : null;
}

test('a toast shows for 3.5 s; a second one replaces it and gets its own full time', async () => {
  const page = await openReady();
  await page.evaluate(() => (window as any).__brivel.showToast('Первый'));
  expect(await toastText(page)).toBe('Первый');
  expect(await page.locator('.toast').getAttribute('role')).toBe('status');
  await page.clock.runFor(2000);
  await page.evaluate(() => (window as any).__brivel.showToast('Второй'));
  await page.clock.runFor(3000);
  expect(await toastText(page)).toBe('Второй');
  await page.clock.runFor(490);
  expect(await toastText(page)).toBe('Второй');
  await page.clock.runFor(20);
  expect(await toastText(page)).toBeNull();
});

test('a failed action shows an error toast for 7 s, announced as an alert', async () => {
  const replies = defaultReplies();
  replies.run_action = [{ error: { message: 'Дождитесь завершения текущей операции.', field: null } }];
  const page = await openReady(replies);
  await page.evaluate(() => (window as any).__brivel.runAction('power-off'));
  await page.locator('.toast').waitFor();
  expect(await page.locator('.toast').getAttribute('role')).toBe('alert');
  expect(await toastText(page)).toBe('Дождитесь завершения текущей операции.');
  await page.clock.runFor(6990);
  expect(await toastText(page)).not.toBeNull();
  await page.clock.runFor(20);
  expect(await toastText(page)).toBeNull();
});

test('the close button hides the toast at once', async () => {
  const page = await openReady();
  await page.evaluate(() => (window as any).__brivel.showToast('Отчёт скопирован'));
  await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  expect(await toastText(page)).toBeNull();
  // The cancelled timer does not hide a later toast early.
  await page.evaluate(() => (window as any).__brivel.showToast('Ещё один'));
  await page.clock.runFor(3400);
  expect(await toastText(page)).toBe('Ещё один');
});
