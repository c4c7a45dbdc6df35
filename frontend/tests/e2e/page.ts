// Opening the built page with the mock bridge, and reading what the bridge recorded.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { launchBrowser, type Browser } from './browser';
import { sampleSettings, sampleSnapshot } from './fixtures';
import { installMockBridge, type MockCall, type ScriptedReply } from './mockBridge';
import { serveFolder, type StaticServer } from './server';

// The build embeds the page it built into its own tree; ctest points here at that one, so a run builds
// the page once.
export const distFolder = process.env.BRIVEL_PAGE_DIST || fileURLToPath(new URL('../../dist', import.meta.url));
export const harnessFolder = fileURLToPath(new URL('../../test-results/harness-dist', import.meta.url));
export const screenshotFolder = fileURLToPath(new URL('../../test-results/screenshots', import.meta.url));
mkdirSync(screenshotFolder, { recursive: true });

// The sidebar's pages: each page's name and its entry's label.
export const sidebarPages = [
  ['overview', 'Обзор'],
  ['profiles', 'Профили'],
  ['preferences', 'Основные'],
  ['about', 'О программе'],
  ['service', 'Системная служба'],
] as const;

export const clockStart = Date.UTC(2026, 11, 17, 9, 0, 0);

export function defaultReplies(): Record<string, ScriptedReply[]> {
  return {
    get_snapshot: [{ value: sampleSnapshot() }],
    load_settings: [{ value: sampleSettings() }],
    list_services: [{ value: [{ id: 'A1', name: 'Cisco' }] }],
    update_status: [{ value: { busy: false, message: 'Установлена последняя версия.' } }],
  };
}

export interface OpenOptions {
  path?: string;
  // null: no bridge at all (the page opened in a browser).
  replies?: Record<string, ScriptedReply[]> | null;
  storage?: Record<string, string>;
  clock?: boolean;
  media?: Parameters<Page['emulateMedia']>[0];
  viewport?: { width: number; height: number };
}

export async function openPage(context: BrowserContext, base: string, options: OpenOptions = {}): Promise<Page> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  (page as Page & { errors?: string[] }).errors = errors;
  if (options.clock) await page.clock.install({ time: clockStart });
  if (options.media) await page.emulateMedia(options.media);
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.storage) {
    await page.addInitScript((items: Record<string, string>) => {
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.replies !== null) {
    await page.addInitScript(installMockBridge, { replies: options.replies ?? defaultReplies() });
  }
  await page.goto(base + (options.path ?? '/'));
  return page;
}

export function pageErrors(page: Page): string[] {
  return (page as Page & { errors?: string[] }).errors ?? [];
}

export async function mockCalls(page: Page): Promise<MockCall[]> {
  return page.evaluate(() => (window as unknown as { __mock: { calls: MockCall[] } }).__mock.calls);
}

export async function callNames(page: Page): Promise<string[]> {
  return (await mockCalls(page)).map((c) => `${c.type}:${c.name}`);
}

export async function waitForCall(page: Page, name: string, count = 1): Promise<void> {
  await page.waitForFunction(
    ([n, c]) =>
      (window as unknown as { __mock: { calls: MockCall[] } }).__mock.calls.filter((x) => x.name === n).length >= c,
    [name, count] as const,
  );
}

// A barrier on the page's own progress, for checks that something did not happen: two animation
// frames, by which every handler, promise and render the last input started has run.
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

// Waits until no finite animation or transition runs, so a screenshot shows the resting state.
export async function animationsDone(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
}

// One browser and one loopback server per test file.
export function useBrowser(folder: string, options: { viewport?: { width: number; height: number } } = {}) {
  const env = {} as { browser: Browser; server: StaticServer };
  beforeAll(async () => {
    env.server = await serveFolder(folder);
    env.browser = await launchBrowser(options);
  });
  afterEach(async () => {
    await Promise.all(env.browser.context.pages().map((page) => page.close()));
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return {
    open: (opts: OpenOptions = {}) => openPage(env.browser.context, env.server.url, opts),
    get context() {
      return env.browser.context;
    },
    get url() {
      return env.server.url;
    },
  };
}
