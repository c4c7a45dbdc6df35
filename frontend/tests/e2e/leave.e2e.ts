// Closing and quitting with the unsaved-changes dialog, and the saves that clear the changes.
// Runs the real frame from the harness build, whose store the tests reach to edit the drafts.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { goldenProfiles, sampleSnapshot } from './fixtures';
import { callNames, defaultReplies, harnessFolder, mockCalls, settle, useBrowser, waitForCall } from './page';

const app = useBrowser(harnessFolder);
const dialogTitle = 'Остались несохранённые изменения';

async function openReady(replies = defaultReplies()): Promise<Page> {
  const page = await app.open({ path: '/app.html', replies });
  await waitForCall(page, 'ui_ready');
  return page;
}

async function editZones(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => ((window as any).__brivel.state.rulesDraft.zones = t), text);
}

async function emit(page: Page, event: string, payload: unknown = null): Promise<void> {
  await page.evaluate(([e, p]) => (window as any).__mock.emit(e, p), [event, payload] as const);
}

async function dirtyCalls(page: Page): Promise<unknown[]> {
  return (await mockCalls(page)).filter((c) => c.name === 'set_dirty').map((c) => (c.args as any).dirty);
}

function dialog(page: Page) {
  return page.getByRole('dialog', { name: dialogTitle });
}

test('a quit request with nothing unsaved confirms at once, without the dialog', async () => {
  const page = await openReady();
  await emit(page, 'quit-requested');
  await waitForCall(page, 'confirm_quit');
  expect(await dialog(page).count()).toBe(0);
  expect(await dirtyCalls(page)).toEqual([]);
});

test('a quit request with unsaved changes asks; "Не сохранять" clears dirty, then confirms', async () => {
  const page = await openReady();
  await editZones(page, '.corp.ru\n.new.ru');
  await page.getByText('Черновик').waitFor();
  expect(await page.getByText('Черновик').getAttribute('title')).toBe('Есть несохранённые изменения');
  await waitForCall(page, 'set_dirty');
  await emit(page, 'quit-requested');
  await dialog(page).waitFor();
  await dialog(page)
    .getByText('Изменения профилей или доменных правил ещё не сохранены. Можно вернуться к редактированию или закрыть окно без сохранения.')
    .waitFor();
  expect(await callNames(page)).not.toContain('invoke:confirm_quit');
  await dialog(page).getByRole('button', { name: 'Не сохранять' }).click();
  await waitForCall(page, 'confirm_quit');
  const names = (await callNames(page)).filter((n) => n === 'invoke:set_dirty' || n === 'invoke:confirm_quit');
  expect(names).toEqual(['invoke:set_dirty', 'invoke:set_dirty', 'invoke:confirm_quit']);
  expect(await dirtyCalls(page)).toEqual([true, false]);
  await dialog(page).waitFor({ state: 'detached' });
  expect(await callNames(page)).not.toContain('window:destroy');
});

test('while a save runs the quit dialog cannot be dismissed or discarded', async () => {
  const replies = defaultReplies();
  replies.save_rules = [{ hold: true }];
  const page = await openReady(replies);
  await editZones(page, '.new.ru');
  await page.evaluate(() => void (window as any).__brivel.saveRulesDraft());
  await waitForCall(page, 'save_rules');
  await emit(page, 'quit-requested');
  await dialog(page).waitFor();
  expect(await dialog(page).getByRole('button', { name: 'Не сохранять' }).isDisabled()).toBe(true);
  expect(await dialog(page).getByRole('button', { name: 'Закрыть' }).isDisabled()).toBe(true);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await settle(page);
  expect(await dialog(page).count()).toBe(1);

  await page.evaluate(() => (window as any).__mock.release('save_rules', { value: ['.new.ru', ''] }));
  await page.getByText('Правила сохранены. Служба применит изменения автоматически.').waitFor();
  expect(await dirtyCalls(page)).toEqual([true, false]);
  await dialog(page).getByRole('button', { name: 'Продолжить редактирование' }).click();
  await dialog(page).waitFor({ state: 'detached' });
});

test('"close-requested" asks even when the page sees no changes; discarding then destroys the window', async () => {
  const page = await openReady();
  await emit(page, 'close-requested');
  await dialog(page).waitFor();
  await dialog(page).getByRole('button', { name: 'Продолжить редактирование' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  expect(await callNames(page)).not.toContain('window:destroy');

  await emit(page, 'close-requested');
  await dialog(page).getByRole('button', { name: 'Не сохранять' }).click();
  await waitForCall(page, 'destroy');
  const tail = (await callNames(page)).slice(-2);
  expect(tail).toEqual(['invoke:set_dirty', 'window:destroy']);
  expect(await callNames(page)).not.toContain('invoke:confirm_quit');
});

test('the window close request is always prevented: it destroys a clean page and asks on a dirty one', async () => {
  const page = await openReady();
  expect(await page.evaluate(() => (window as any).__mock.requestWindowClose())).toBe(true);
  await waitForCall(page, 'destroy');

  const dirtyPage = await openReady();
  await editZones(dirtyPage, 'x');
  expect(await dirtyPage.evaluate(() => (window as any).__mock.requestWindowClose())).toBe(true);
  await dialog(dirtyPage).waitFor();
  expect(await callNames(dirtyPage)).not.toContain('window:destroy');
});

test('Command-W and Control-W close a clean window and ask on a dirty one', async () => {
  const page = await openReady();
  await page.keyboard.press('Meta+w');
  await waitForCall(page, 'destroy');
  expect((await callNames(page)).filter((n) => n.startsWith('window:') && n !== 'window:setTheme')).toEqual([
    'window:close',
    'window:destroy',
  ]);

  const dirtyPage = await openReady();
  await editZones(dirtyPage, 'x');
  await dirtyPage.keyboard.press('Control+Shift+W');
  await dialog(dirtyPage).waitFor();
  expect(await callNames(dirtyPage)).not.toContain('window:close');
});

test('saving rules replaces drafts with the normalised texts and clears dirty', async () => {
  const replies = defaultReplies();
  replies.save_rules = [{ value: ['.corp.ru\n.new.ru', '203.0.113.7'] }];
  const page = await openReady(replies);
  await editZones(page, '  .new.ru\n.corp.ru  ');
  await page.getByText('Черновик').waitFor();
  // A snapshot arriving while editing leaves the drafts alone.
  await emit(page, 'desktop-state', sampleSnapshot({ automation: 'Новый снимок' }));
  await page.locator('.nav-item--service').getByText('Новый снимок').waitFor();
  expect(await page.evaluate(() => (window as any).__brivel.state.rulesDraft.zones)).toBe('  .new.ru\n.corp.ru  ');

  await page.evaluate(() => (window as any).__brivel.saveRulesDraft());
  const save = (await mockCalls(page)).find((c) => c.name === 'save_rules');
  expect(save?.args).toEqual({ zones: '  .new.ru\n.corp.ru  ', addresses: '203.0.113.7' });
  await page.getByText('Черновик').waitFor({ state: 'detached' });
  expect(await page.evaluate(() => (window as any).__brivel.state.rulesDraft)).toEqual({
    zones: '.corp.ru\n.new.ru',
    addresses: '203.0.113.7',
  });
  expect(await dirtyCalls(page)).toEqual([true, false]);
});

test('saving profiles stores the reply, clears recovery and dirty; a failure keeps the draft', async () => {
  const replies = defaultReplies();
  const stored = { ...goldenProfiles, items: [{ ...goldenProfiles.items[0]!, name: 'Дом' }, goldenProfiles.items[1]!] };
  replies.save_profiles = [
    { error: { message: 'Профиль «Дом»: укажите подключение', field: 'vpn_service' } },
    { value: stored },
  ];
  const page = await openReady(replies);
  await page.evaluate(() => {
    const store = (window as any).__brivel;
    store.state.loadedSettings.recovery = true;
    store.state.profileDraft.items[0].name = ' Дом ';
  });
  await page.evaluate(() => (window as any).__brivel.saveProfileDraft());
  await page.getByRole('alert').getByText('Профиль «Дом»: укажите подключение').waitFor();
  expect(await page.evaluate(() => (window as any).__brivel.state.profileDraft.items[0].name)).toBe(' Дом ');

  await page.evaluate(() => (window as any).__brivel.saveProfileDraft());
  await page.getByRole('status').getByText('Профили сохранены').waitFor();
  const state = await page.evaluate(() => {
    const s = (window as any).__brivel.state;
    return { loaded: s.loadedSettings.profiles, draft: s.profileDraft, recovery: s.loadedSettings.recovery };
  });
  expect(state.loaded).toEqual(stored);
  expect(state.draft).toEqual(state.loaded);
  expect(state.recovery).toBe(false);
  expect(await dirtyCalls(page)).toEqual([true, false]);
  // The argument was a copy of the draft, not the draft itself.
  const sent = (await mockCalls(page)).filter((c) => c.name === 'save_profiles').map((c) => c.args);
  const draft = { ...goldenProfiles, items: [{ ...goldenProfiles.items[0]!, name: ' Дом ' }, goldenProfiles.items[1]!] };
  expect(sent[0]).toEqual({ profiles: draft });
});

test('a failed confirm_quit or set_dirty becomes an error toast', async () => {
  const replies = defaultReplies();
  replies.confirm_quit = [{ error: { message: 'Приложение ещё запускается.', field: null } }];
  replies.set_dirty = [{ error: 'poisoned lock: another task failed inside' }];
  const page = await openReady(replies);
  await emit(page, 'quit-requested');
  await page.getByRole('alert').getByText('Приложение ещё запускается.').waitFor();
  await editZones(page, 'x');
  await page.getByRole('alert').getByText('poisoned lock: another task failed inside').waitFor();
});

test('when set_dirty fails, "Не сохранять" says so and leaves nothing half-done', async () => {
  const replies = defaultReplies();
  replies.set_dirty = [{ value: null }, { error: { message: 'poisoned lock: another task failed inside', field: null } }];
  const page = await openReady(replies);
  await editZones(page, 'x');
  await waitForCall(page, 'set_dirty');
  await emit(page, 'quit-requested');
  await dialog(page).getByRole('button', { name: 'Не сохранять' }).click();
  await page.getByRole('alert').getByText('poisoned lock: another task failed inside').waitFor();
  expect(await dialog(page).count()).toBe(1);
  expect(await callNames(page)).not.toContain('invoke:confirm_quit');
});

test('"Не сохранять" runs once: a double click, Escape or "Продолжить" during the wait change nothing', async () => {
  const replies = defaultReplies();
  replies.set_dirty = [{ value: null }, { hold: true }];
  const page = await openReady(replies);
  await editZones(page, 'x');
  await waitForCall(page, 'set_dirty');
  await emit(page, 'quit-requested');
  await dialog(page).getByRole('button', { name: 'Не сохранять' }).dblclick();
  await waitForCall(page, 'set_dirty', 2);
  expect(await dialog(page).getByRole('button', { name: 'Продолжить редактирование' }).isDisabled()).toBe(true);
  await page.keyboard.press('Escape');
  await page.evaluate(() => (window as any).__mock.release('set_dirty', { value: null }));
  await waitForCall(page, 'confirm_quit');
  await dialog(page).waitFor({ state: 'detached' });
  const names = (await callNames(page)).filter((n) => n === 'invoke:set_dirty' || n === 'invoke:confirm_quit');
  expect(names).toEqual(['invoke:set_dirty', 'invoke:set_dirty', 'invoke:confirm_quit']);
});

test('a refused quit tells the native side again that changes are unsaved', async () => {
  const replies = defaultReplies();
  replies.confirm_quit = [{ error: { message: 'Дождитесь завершения текущей операции.', field: null } }];
  const page = await openReady(replies);
  await editZones(page, 'x');
  await waitForCall(page, 'set_dirty');
  await emit(page, 'quit-requested');
  await dialog(page).getByRole('button', { name: 'Не сохранять' }).click();
  await page.getByRole('alert').getByText('Дождитесь завершения текущей операции.').waitFor();
  await waitForCall(page, 'set_dirty', 3);
  expect(await dirtyCalls(page)).toEqual([true, false, true]);
  expect(await page.getByText('Черновик').count()).toBe(1);
});
