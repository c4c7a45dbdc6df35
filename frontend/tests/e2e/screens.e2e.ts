// Screenshots for a person to look at: every page in both themes at each size the window allows
// (its minimum, its default and a common larger one), plus the frame's overlays once per theme.
// A file of its own, so that it runs beside the other files.
import type { Page } from 'playwright-core';
import { test } from 'vitest';
import { sampleSnapshot } from './fixtures';
import { distFolder, screenshotFolder, sidebarPages, useBrowser, waitForCall } from './page';

const app = useBrowser(distFolder);
const pages = sidebarPages;
const sizes = [
  { width: 760, height: 560 },
  { width: 1120, height: 780 },
  { width: 1280, height: 800 },
];
const themes = ['dark', 'light'] as const;

async function openAt(viewport: { width: number; height: number }, theme: (typeof themes)[number]): Promise<Page> {
  const page = await app.open({ viewport, storage: { 'brivel.appearance': theme }, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  return page;
}

test.each(sizes.flatMap((size) => themes.map((theme) => ({ ...size, theme }))))(
  'every page at $width × $height, $theme',
  async ({ width, height, theme }) => {
    const page = await openAt({ width, height }, theme);
    for (const [id, label] of pages) {
      await page.locator('.sidebar').getByRole('button', { name: label }).click();
      await page.getByRole('heading', { level: 1, name: label }).waitFor();
      await page.screenshot({ path: `${screenshotFolder}/${theme}-${width}x${height}-${id}.png` });
    }
  },
);

test.each(themes)('the journal, the leave dialog and a toast, %s', async (theme) => {
  const page = await openAt({ width: 1120, height: 780 }, theme);
  await page.evaluate(
    (snapshot) => (window as any).__mock.emit('desktop-state', snapshot),
    sampleSnapshot({ power: { ...sampleSnapshot().power, error: 'Системная служба не отвечает. Перезапустите Brivel.' } }),
  );
  await page.getByRole('button', { name: 'Журнал' }).click();
  await page.getByRole('dialog').getByText('Подробности').first().click();
  await page.screenshot({ path: `${screenshotFolder}/${theme}-journal.png` });
  await page.keyboard.press('Escape');
  await page.evaluate(() => (window as any).__mock.emit('close-requested', null));
  await page.getByRole('dialog').waitFor();
  await page.screenshot({ path: `${screenshotFolder}/${theme}-leave-dialog.png` });
  await page.getByRole('button', { name: 'Продолжить редактирование' }).click();
  await page.evaluate(() => (window as any).__mock.setReplies('confirm_quit', [{ error: { message: 'Дождитесь завершения текущей операции.' } }]));
  await page.evaluate(() => (window as any).__mock.emit('quit-requested', null));
  await page.getByRole('alert').filter({ hasText: 'Дождитесь' }).waitFor();
  await page.screenshot({ path: `${screenshotFolder}/${theme}-toast.png` });
});
