// Toast timings, under a fake clock.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { clockStart, defaultReplies, harnessFolder, screenshotFolder, useBrowser, waitForCall } from './page';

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

// The toast keeps clear of an editor's sticky save bar, and elsewhere sits 48 px above the bottom.
test.each([
  { width: 760, height: 560 },
  { width: 1120, height: 780 },
])('at $width × $height a toast sits above the save bar, never over its text', async (viewport) => {
  const page = await app.open({ path: '/app.html', viewport, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  // The page's own bar is waited for (shown on an editor, gone elsewhere), so a slow render never
  // reads as a page without one.
  const toastOver = async (label: string, tab?: string, withBar = true) => {
    await page.locator('.sidebar').getByRole('button', { name: label }).click();
    await page.getByRole('heading', { level: 1, name: label }).waitFor();
    if (tab) await page.getByRole('tab', { name: tab }).click();
    const bar = page.locator('.save-bar');
    await bar.waitFor({ state: withBar ? 'visible' : 'detached' });
    await page.evaluate(() => (window as any).__brivel.showToast('Профиль «Основной» добавлен. Нажмите «Сохранить», чтобы применить его.'));
    await page.locator('.toast').waitFor();
    const toast = (await page.locator('.toast').boundingBox())!;
    return { toastBottom: toast.y + toast.height, barTop: (await bar.count()) ? (await bar.boundingBox())!.y : null };
  };
  const profiles = await toastOver('Профили');
  expect(profiles.toastBottom).toBeLessThanOrEqual(profiles.barTop!);
  await page.screenshot({ path: `${screenshotFolder}/toast-over-save-bar-${viewport.width}x${viewport.height}.png` });
  const rules = await toastOver('Основные', 'Доменные правила');
  expect(rules.toastBottom).toBeLessThanOrEqual(rules.barTop!);
  // Without a bar the toast is back in its place.
  const overview = await toastOver('Обзор', undefined, false);
  expect(overview).toEqual({ toastBottom: viewport.height - 48, barTop: null });
});

// A toast never covers the focused control: above the save bar when the control is higher up, at the
// top of the content when the control sits just above the bar.
test.each([
  { width: 760, height: 560 },
  { width: 1120, height: 780 },
])('at $width × $height a toast keeps clear of the focused control', async (viewport) => {
  const page = await app.open({ path: '/app.html', viewport, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  await page.getByRole('heading', { level: 1, name: 'Профили' }).waitFor();
  const spans = async (label: string, block: 'nearest' | 'start') => {
    const control = page.getByLabel(label, { exact: true });
    await control.evaluate((el, b) => {
      (el as HTMLElement).focus({ preventScroll: true });
      el.scrollIntoView({ block: b });
    }, block);
    await page.evaluate(() => (window as any).__brivel.showToast('Профиль изменён другим приложением.', true));
    await page.locator('.toast').waitFor();
    // The context's clock is paused by the tests above, so no frame is awaited: the toast is placed
    // in the same task that draws it.
    return page.evaluate(() => {
      const toast = document.querySelector('.toast')!.getBoundingClientRect();
      const focused = document.activeElement!.getBoundingClientRect();
      return { toast: [toast.top, toast.bottom], focused: [focused.top, focused.bottom] };
    });
  };
  const clear = ({ toast, focused }: { toast: number[]; focused: number[] }) => toast[1]! <= focused[0]! || toast[0]! >= focused[1]!;
  // The review's case: the control just above the bar, where the toast used to be lifted to.
  const low = await spans('VPN-подключение', 'nearest');
  expect(clear(low), JSON.stringify(low)).toBe(true);
  await page.screenshot({ path: `${screenshotFolder}/toast-clear-of-focus-${viewport.width}x${viewport.height}.png` });
  await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  const high = await spans('Выбранный профиль', 'start');
  expect(clear(high), JSON.stringify(high)).toBe(true);
});
