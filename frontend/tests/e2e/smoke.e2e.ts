import { afterAll, beforeAll, expect, test } from 'vitest';
import { launchBrowser, type Browser } from './browser';
import { distFolder, openPage, pageErrors, screenshotFolder } from './page';
import { serveFolder, type StaticServer } from './server';

let browser: Browser;
let server: StaticServer;
beforeAll(async () => {
  server = await serveFolder(distFolder);
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

test('smoke', async () => {
  const page = await openPage(browser.context, server.url);
  await page.getByRole('heading', { name: 'Обзор' }).waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${screenshotFolder}/smoke.png` });
  expect(pageErrors(page)).toEqual([]);
});
