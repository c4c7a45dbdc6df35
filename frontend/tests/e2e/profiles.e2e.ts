// The profile editor against the mock bridge, starting from the golden profiles file.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import type { Profiles } from '../../src/bridge/types';
import { listChangedMessage } from '../../src/pages/profiles/transfer';
import { goldenProfiles, sampleProfile, sampleSettings } from './fixtures';
import { callNames, defaultReplies, distFolder, harnessFolder, mockCalls, pageErrors, settle, useBrowser, waitForCall } from './page';
import type { ScriptedReply } from './mockBridge';

const app = useBrowser(distFolder);
const harness = useBrowser(harnessFolder);

async function openProfiles(extra: Record<string, ScriptedReply[]> = {}): Promise<Page> {
  const page = await app.open({ replies: { ...defaultReplies(), ...extra }, media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  await page.getByRole('heading', { level: 1, name: 'Профили' }).waitFor();
  return page;
}

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });

async function sentProfiles(page: Page): Promise<Profiles[]> {
  return (await mockCalls(page)).filter((c) => c.name === 'save_profiles').map((c) => (c.args as any).profiles);
}

test('editing and saving: a field error comes back as the native message and keeps the draft', async () => {
  const stored = JSON.parse(JSON.stringify(goldenProfiles)) as Profiles;
  stored.items[1]!.config.vpn_hosts = ['vpn2.corp.lan', 'vpn3.corp.lan'];
  const page = await openProfiles({
    save_profiles: [
      { error: { message: 'Профиль «Запасной»: Сервер 2: введите доменное имя без https://, пути и пробелов.', field: 'vpn_hosts.1' } },
      { value: stored },
    ],
  });
  // The golden file's active profile is the second one, with a connection not in the list: manual mode.
  expect(await field(page, 'Выбранный профиль').inputValue()).toBe('1');
  expect(await field(page, 'VPN-подключение').inputValue()).toBe('__manual__');
  expect(await field(page, 'Имя или UUID подключения').inputValue()).toBe('Офис');
  await page.getByText('Все изменения сохранены').waitFor();
  expect(await page.getByRole('button', { name: 'Сохранить' }).isDisabled()).toBe(true);

  await field(page, 'Серверы входа').fill('vpn2.corp.lan\n  https://vpn3.corp.lan  \n\n');
  await page.getByText('Есть несохранённые изменения').waitFor();
  await page.getByText('Черновик').waitFor();
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByRole('alert').getByText('Профиль «Запасной»: Сервер 2: введите доменное имя без https://, пути и пробелов.').waitFor();
  expect(await field(page, 'Серверы входа').inputValue()).toBe('vpn2.corp.lan\n  https://vpn3.corp.lan  \n\n');
  const [first] = await sentProfiles(page);
  expect(first!.items[1]!.config.vpn_hosts).toEqual(['vpn2.corp.lan', 'https://vpn3.corp.lan']);
  // Everything else went exactly as loaded.
  expect(JSON.stringify({ ...first, items: [first!.items[0], { ...first!.items[1], config: { ...first!.items[1]!.config, vpn_hosts: ['vpn2.corp.lan'] } }] }))
    .toBe(JSON.stringify(goldenProfiles));

  await field(page, 'Серверы входа').fill('vpn2.corp.lan\nvpn3.corp.lan');
  await page.keyboard.press('Control+s');
  await page.getByRole('status').getByText('Профили сохранены').waitFor();
  await page.getByText('Все изменения сохранены').waitFor();
  expect(await field(page, 'Серверы входа').inputValue()).toBe('vpn2.corp.lan\nvpn3.corp.lan');
  // Command-S with nothing to save sends nothing.
  await page.keyboard.press('Meta+s');
  await settle(page);
  expect(await sentProfiles(page)).toHaveLength(2);
  expect(pageErrors(page)).toEqual([]);
});

// A refusal that names its field: that field's tab shown, the field marked with the reason under it and
// focused (a list at the line at fault), until it is edited.
test.each([
  { field: 'hosts.1', tab: 'Подключение', label: 'Серверы входа', reason: 'Сервер 2: введите доменное имя без https://, пути и пробелов.', line: 'bad host' },
  { field: 'checks.1', tab: 'Рабочие ресурсы', label: 'Проверка доступности', reason: 'Проверьте адрес «ftp://files.corp.ru». Укажите сайт HTTPS, адрес SSH или TCP с портом. Используйте имя хоста без пути.', line: 'ssh://git.corp.example' },
  { field: 'dns', tab: 'Дополнительно', label: 'DNS для поиска VPN-серверов', reason: 'DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.', line: null },
  { field: 'service', tab: 'Подключение', label: 'Имя или UUID подключения', reason: 'Введите имя или UUID подключения Cisco либо выберите автоматический выбор.', line: null },
])('a refusal of $field shows its tab, marks the field and focuses it', async (c) => {
  const message = `Профиль «Запасной»: ${c.reason}`;
  const page = await openProfiles({ save_profiles: [{ error: { message, field: c.field } }] });
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await field(page, 'DNS для поиска VPN-серверов').fill('10.0.0.9');
  await page.getByRole('tab', { name: 'Подключение' }).click();
  await field(page, 'Серверы входа').fill('vpn2.corp.lan\n\nbad host');
  await field(page, 'Имя профиля').focus();
  await page.keyboard.press('Control+s');
  await page.getByRole('alert').getByText(message, { exact: true }).waitFor();
  const input = field(page, c.label);
  await page.waitForFunction((label) => document.activeElement?.id !== '' && document.activeElement === document.getElementById(
    [...document.querySelectorAll('label')].find((l) => l.textContent?.trim() === label)?.htmlFor ?? ''), c.label);
  expect(await page.getByRole('tab', { name: c.tab }).getAttribute('aria-selected')).toBe('true');
  expect(await input.getAttribute('aria-invalid')).toBe('true');
  const described = await input.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent?.trim());
  expect(described).toBe(c.reason);
  if (c.line) {
    const selected = await input.evaluate((el: HTMLTextAreaElement) => el.value.slice(el.selectionStart, el.selectionEnd));
    expect(selected).toBe(c.line);
  }
  await input.press('End');
  await page.keyboard.type('x');
  await page.waitForFunction(() => document.querySelectorAll('[aria-invalid="true"]').length === 0);
});

test('a timeout that is not a whole number is refused by the page, which sends nothing', async () => {
  const page = await openProfiles();
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  for (const typed of ['30.5', '']) {
    await field(page, 'Время ожидания подключения').fill(typed);
    await field(page, 'Имя профиля').focus();
    await page.keyboard.press('Control+s');
    await page.getByRole('alert').getByText('Профиль «Запасной»: Время ожидания подключения: введите целое число от 30 до 300 секунд.', { exact: true }).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-field') === 'timeout');
    expect(await field(page, 'Время ожидания подключения').getAttribute('aria-invalid')).toBe('true');
    await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  }
  expect(await sentProfiles(page)).toEqual([]);
});

// Saving disables the controls for a moment; the focus comes back to where it was, after a success
// and after a refusal that names no field.
test('the focus stays on the focused control across a save', async () => {
  const page = await openProfiles({
    save_profiles: [{ hold: true }, { error: { message: 'Профиль изменён другим приложением.', field: null } }],
  });
  await field(page, 'Имя профиля').fill('Запасной 2');
  await page.keyboard.press('Control+s');
  await waitForCall(page, 'save_profiles');
  const saved = JSON.parse(JSON.stringify(goldenProfiles)) as Profiles;
  saved.items[1]!.name = 'Запасной 2';
  await page.evaluate((value) => (window as any).__mock.release('save_profiles', { value }), saved);
  await page.getByRole('status').getByText('Профили сохранены').waitFor();
  await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.value === 'Запасной 2');
  await page.keyboard.type('3');
  await page.keyboard.press('Control+s');
  await page.getByRole('alert').getByText('Профиль изменён другим приложением.').waitFor();
  await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.value === 'Запасной 23');
  expect(await page.evaluate(() => document.activeElement?.matches(':focus-visible'))).toBe(true);
});

test('the connection choice stores null for automatic, an empty text for manual, the id for a service', async () => {
  const page = await harness.open({ path: '/app.html', media: { reducedMotion: 'reduce' } });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  const stored = () => page.evaluate(() => (window as any).__brivel.state.profileDraft.items[0].config.vpn_service);
  await field(page, 'Выбранный профиль').selectOption('0');
  expect(await field(page, 'VPN-подключение').inputValue()).toBe('__auto__');
  expect(await field(page, 'VPN-подключение').locator('option').allTextContents()).toEqual([
    'Автоматически · Cisco',
    'Cisco',
    'Указать имя или UUID вручную',
  ]);
  await page.getByText('Автоматический выбор использует единственное подключение Cisco.').waitFor();
  await field(page, 'VPN-подключение').selectOption('__manual__');
  expect(await field(page, 'Имя или UUID подключения').inputValue()).toBe('');
  expect(await stored()).toBe('');
  await field(page, 'Имя или UUID подключения').fill('Cisco «Дом»');
  expect(await stored()).toBe('Cisco «Дом»');
  await field(page, 'VPN-подключение').selectOption('A1');
  expect(await stored()).toBe('A1');
  expect(await field(page, 'Имя или UUID подключения').count()).toBe(0);
  await field(page, 'VPN-подключение').selectOption('__auto__');
  expect(await stored()).toBeNull();
  // Back on the first profile nothing but the selection differs from what was loaded.
  await field(page, 'Выбранный профиль').selectOption('1');
  await page.getByText('Все изменения сохранены').waitFor();
});

test('a failed service list is the connection hint', async () => {
  const page = await openProfiles({ list_services: [{ error: { message: 'Не удалось получить список VPN-подключений', field: null } }] });
  await page.getByText('Не удалось получить список VPN-подключений').waitFor();
});

test('checks, domains, resolver and timeout write back; clearing the checks removes the key', async () => {
  const page = await openProfiles();
  await page.getByRole('tab', { name: 'Рабочие ресурсы' }).click();
  expect(await field(page, 'Проверка доступности').inputValue()).toBe('portal.corp.example\nssh://git.corp.example');
  await field(page, 'Проверка доступности').fill('  \n');
  await field(page, 'Дополнительные рабочие домены').fill('wiki.corp.lan\r\nmail.corp.lan');
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await field(page, 'DNS для поиска VPN-серверов').fill('10.0.0.2');
  await field(page, 'Время ожидания подключения').fill('240');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await waitForCall(page, 'save_profiles');
  const saved = (await sentProfiles(page))[0]!.items[1]!;
  expect(saved).toEqual({
    name: 'Запасной',
    config: {
      vpn_service: 'Офис',
      vpn_hosts: ['vpn2.corp.lan'],
      corporate_resources: ['wiki.corp.lan', 'mail.corp.lan'],
      dns_resolver: '10.0.0.2',
      connection_timeout_seconds: 240,
    },
  });
  expect('resource_checks' in saved).toBe(false);
});

test('add, copy and remove: unique names, the removal dialog, and the limit of 32', async () => {
  const page = await openProfiles();
  await page.getByRole('button', { name: 'Новый' }).click();
  expect(await field(page, 'Имя профиля').inputValue()).toBe('Новый профиль');
  await page.getByRole('button', { name: 'Копировать профиль' }).click();
  expect(await field(page, 'Имя профиля').inputValue()).toBe('Новый профиль — копия');
  await page.getByRole('button', { name: 'Новый' }).click();
  expect(await field(page, 'Имя профиля').inputValue()).toBe('Новый профиль 2');
  await field(page, 'Имя профиля').fill('');
  expect(await field(page, 'Выбранный профиль').locator('option').allTextContents()).toEqual([
    'Основной',
    'Запасной',
    'Новый профиль',
    'Новый профиль — копия',
    'Без имени',
  ]);

  // Removing the last profile selects the new last one.
  await page.getByRole('button', { name: 'Удалить профиль' }).click();
  const dialog = page.getByRole('dialog', { name: 'Удалить профиль?' });
  await dialog.getByText('Профиль «» будет удалён из списка. Изменение применится после сохранения.').waitFor();
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await dialog.waitFor({ state: 'detached' });
  expect(await field(page, 'Выбранный профиль').inputValue()).toBe('3');
  await page.getByRole('button', { name: 'Удалить профиль' }).click();
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  expect(await field(page, 'Выбранный профиль').locator('option').count()).toBe(4);

  while ((await field(page, 'Выбранный профиль').locator('option').count()) < 32) {
    await page.getByRole('button', { name: 'Новый' }).click();
  }
  for (const name of ['Новый', 'Импорт', 'Копировать профиль']) {
    expect(await page.getByRole('button', { name, exact: true }).isDisabled(), name).toBe(true);
  }
  expect(await page.getByRole('button', { name: 'Экспорт' }).isDisabled()).toBe(false);
});

test('removing is impossible with one profile', async () => {
  const settings = sampleSettings();
  settings.profiles = { version: 1, active: 0, items: [sampleProfile(0)] };
  const page = await openProfiles({ load_settings: [{ value: settings }] });
  expect(await page.getByRole('button', { name: 'Удалить профиль' }).isDisabled()).toBe(true);
});

test('import appends the profile under a unique name; export sends the selected profile', async () => {
  const imported = { ...sampleProfile(1), name: 'запасной' };
  const page = await openProfiles({
    import_profile: [{ value: null }, { value: imported }, { error: { message: 'Не удалось прочитать файл профиля: EOF while parsing at line 1 column 0', field: null } }],
    export_profile: [{ value: false }, { value: true }],
  });
  await page.getByRole('button', { name: 'Импорт' }).click();
  await waitForCall(page, 'import_profile');
  await page.getByRole('button', { name: 'Импорт' }).click();
  await page.getByRole('status').getByText('Профиль «запасной 2» добавлен. Нажмите «Сохранить», чтобы применить его.').waitFor();
  expect(await field(page, 'Выбранный профиль').inputValue()).toBe('2');
  expect(await field(page, 'Имя профиля').inputValue()).toBe('запасной 2');
  await page.getByRole('button', { name: 'Импорт' }).click();
  await page.getByRole('alert').getByText('Не удалось прочитать файл профиля: EOF while parsing at line 1 column 0').waitFor();

  await page.getByRole('button', { name: 'Экспорт' }).click();
  await waitForCall(page, 'export_profile');
  await page.getByRole('button', { name: 'Экспорт' }).click();
  await page.getByRole('status').getByText('Профиль экспортирован').waitFor();
  const exported = (await mockCalls(page)).filter((c) => c.name === 'export_profile').map((c) => (c.args as any).profile);
  expect(exported[1]).toEqual({ ...imported, name: 'запасной 2' });
  expect((await callNames(page)).filter((n) => n === 'invoke:import_profile')).toHaveLength(3);
});

test('an import that ends after a save replaced the draft, or at 32 profiles, is refused', async () => {
  const page = await harness.open({
    path: '/app.html',
    replies: { ...defaultReplies(), import_profile: [{ hold: true }], save_profiles: [{ value: goldenProfiles }] },
    media: { reducedMotion: 'reduce' },
  });
  await waitForCall(page, 'ui_ready');
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  await field(page, 'Имя профиля').fill('Другое имя');
  await page.getByRole('button', { name: 'Импорт' }).click();
  await waitForCall(page, 'import_profile');
  // While the panel is open, nothing here saves or transfers.
  expect(await page.getByRole('button', { name: 'Экспорт' }).isDisabled()).toBe(true);
  expect(await page.getByRole('button', { name: 'Сохранить' }).isDisabled()).toBe(true);
  await page.keyboard.press('Control+s');
  await settle(page);
  expect(await callNames(page)).not.toContain('invoke:save_profiles');
  // A save started through the store completes while the panel is open.
  await page.evaluate(() => (window as any).__brivel.saveProfileDraft());
  await page.getByRole('status').getByText('Профили сохранены').waitFor();
  await page.evaluate((p) => (window as any).__mock.release('import_profile', { value: p }), sampleProfile(0));
  await page.getByRole('alert').getByText(listChangedMessage).waitFor();
  expect(await field(page, 'Выбранный профиль').locator('option').count()).toBe(2);

  await page.getByRole('button', { name: 'Закрыть уведомление' }).click();
  await page.getByRole('button', { name: 'Импорт' }).click();
  await waitForCall(page, 'import_profile', 2);
  for (let count = 2; count < 32; count++) await page.getByRole('button', { name: 'Новый' }).click();
  await page.evaluate((p) => (window as any).__mock.release('import_profile', { value: p }), sampleProfile(0));
  await page.getByRole('alert').getByText(listChangedMessage).waitFor();
  expect(await field(page, 'Выбранный профиль').locator('option').count()).toBe(32);
});

test('leaving the page with a half-typed name and coming back shows the same text in the same tab', async () => {
  const page = await openProfiles();
  await page.getByRole('tab', { name: 'Дополнительно' }).click();
  await field(page, 'Имя профиля').fill('Запасной — нов');
  await field(page, 'DNS для поиска VPN-серверов').fill('10.0.');
  await page.locator('.sidebar').getByRole('button', { name: 'Основные' }).click();
  await page.getByRole('heading', { level: 1, name: 'Основные' }).waitFor();
  await page.locator('.sidebar').getByRole('button', { name: 'Профили' }).click();
  expect(await page.getByRole('tab', { name: 'Дополнительно' }).getAttribute('aria-selected')).toBe('true');
  expect(await field(page, 'Имя профиля').inputValue()).toBe('Запасной — нов');
  expect(await field(page, 'DNS для поиска VPN-серверов').inputValue()).toBe('10.0.');
});

test('keyboard: the editor is reachable in order, the removal dialog traps focus and returns it', async () => {
  const page = await openProfiles();
  await field(page, 'Выбранный профиль').focus();
  const order: string[] = [];
  for (let i = 0; i < 9; i++) {
    order.push(await page.evaluate(() => {
      const el = document.activeElement as HTMLInputElement;
      return el.getAttribute('aria-label') || (el.labels?.[0]?.textContent ?? '') || el.textContent!.trim();
    }));
    await page.keyboard.press('Tab');
  }
  expect(order).toEqual([
    'Выбранный профиль',
    'Новый',
    'Импорт',
    'Экспорт',
    'Копировать профиль',
    'Удалить профиль',
    'Имя профиля',
    'Подключение',
    'VPN-подключение',
  ]);
  // The focused field shows its 3 px accent ring.
  expect(await page.evaluate(() => getComputedStyle(document.activeElement!).boxShadow)).toContain('0px 0px 0px 3px');

  await page.getByRole('button', { name: 'Удалить профиль' }).focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Удалить профиль?' });
  await dialog.waitFor();
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Удалить профиль');
  expect(await field(page, 'Выбранный профиль').locator('option').count()).toBe(2);
});

test('a stored selection past the end of the list offers the first profile instead of an empty page', async () => {
  const settings = sampleSettings();
  settings.profiles.active = settings.profiles.items.length + 3;
  const page = await openProfiles({ load_settings: [{ value: settings }] });
  await page.getByText('Выбранный профиль не найден.').waitFor();
  await page.getByRole('button', { name: 'Открыть первый профиль' }).click();
  expect(await field(page, 'Выбранный профиль').inputValue()).toBe('0');
  await page.getByText('Есть несохранённые изменения').waitFor();
  expect(pageErrors(page)).toEqual([]);
});
