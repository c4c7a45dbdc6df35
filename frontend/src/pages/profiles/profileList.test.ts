import { readFileSync } from 'node:fs';
import { expect, test } from 'vitest';
import type { Config, NamedProfile, Profiles } from '../../bridge/types';
import {
  addProfile,
  chooseConnection,
  connectionHint,
  connectionOptions,
  connectionValue,
  parseTimeout,
  removeActiveProfile,
  splitLines,
  uniqueProfileName,
  writeChecks,
} from './profileList';

const golden = (path: string) => JSON.parse(readFileSync(new URL(`../../../../src/${path}`, import.meta.url), 'utf8'));
const goldenProfiles = (): Profiles => golden('profiles/testdata/profiles.compact.json');
const named = (...names: string[]): NamedProfile[] => names.map((name) => ({ ...goldenProfiles().items[0]!, name }));

test('splitLines trims, drops blank lines and reads both line ends', () => {
  expect(splitLines('  a.ru \r\n\n   \nb.ru\n')).toEqual(['a.ru', 'b.ru']);
  expect(splitLines('')).toEqual([]);
});

test.each([
  ['the base when free', 'Офис', named('Дом'), 'Офис'],
  ['the first free number, case ignored', 'Новый профиль', named('Новый профиль', 'НОВЫЙ ПРОФИЛЬ 2', 'новый профиль 3'), 'Новый профиль 4'],
  ['the trimmed base', '  Офис  ', named(' офис '), 'Офис 2'],
  ['a long base cut to 80 code points', 'я'.repeat(90), named(), 'я'.repeat(80)],
  ['an 80-long name cut to 78 before " 2"', 'x'.repeat(80) + ' — копия', named('x'.repeat(80)), 'x'.repeat(78) + ' 2'],
  ['emoji counted as one character each', '😀'.repeat(80), named('😀'.repeat(80)), '😀'.repeat(78) + ' 2'],
  ['trailing space removed where the cut falls', 'a'.repeat(77) + '   bcd', named('a'.repeat(77) + '   bcd'.slice(0, 3)), 'a'.repeat(77) + ' 2'],
])('uniqueProfileName gives %s', (_, base, profiles, expected) => {
  expect(uniqueProfileName(base, profiles)).toBe(expected);
});

test('adding a new profile appends the default with a unique name, at most 32', () => {
  const draft = goldenProfiles();
  draft.items.push(...named('Новый профиль'));
  expect(addProfile(draft, 'new')).toBe(true);
  expect(draft.active).toBe(3);
  expect(JSON.stringify(draft.items[3])).toBe(
    '{"name":"Новый профиль 2","config":{"vpn_service":null,"vpn_hosts":[],"corporate_resources":[],' +
      '"dns_resolver":"1.1.1.1","connection_timeout_seconds":180}}',
  );
  while (draft.items.length < 32) addProfile(draft, 'new');
  expect(addProfile(draft, 'new')).toBe(false);
  expect(addProfile(draft, 'copy')).toBe(false);
  expect(draft.items).toHaveLength(32);
});

test('a copy is a deep copy with its checks, named "… — копия"', () => {
  const draft = goldenProfiles();
  addProfile(draft, 'copy');
  const copy = draft.items[2]!;
  expect(copy.name).toBe('Запасной — копия');
  expect(copy.resource_checks).toEqual(['portal.corp.example', 'ssh://git.corp.example']);
  copy.config.vpn_hosts.push('x');
  expect(draft.items[1]!.config.vpn_hosts).toEqual(['vpn2.corp.lan']);
});

test('removing selects the same place or the new last; the only profile stays', () => {
  const draft = goldenProfiles();
  draft.items.push(...named('Третий'));
  draft.active = 2;
  expect(removeActiveProfile(draft)).toBe(true);
  expect(draft.active).toBe(1);
  draft.active = 0;
  removeActiveProfile(draft);
  expect(draft.items.map((p) => p.name)).toEqual(['Запасной']);
  expect(removeActiveProfile(draft)).toBe(false);
  expect(draft.items).toHaveLength(1);
});

test('clearing the checks removes the key, so the profile compares equal to one that never had it', () => {
  const draft = goldenProfiles();
  const plain = JSON.stringify(draft.items[0]);
  writeChecks(draft.items[0]!, 'https://portal.corp.example\n');
  expect(draft.items[0]!.resource_checks).toEqual(['https://portal.corp.example']);
  writeChecks(draft.items[0]!, ' \n ');
  expect(JSON.stringify(draft.items[0])).toBe(plain);
});

test('the connection choice: its value, options, hint and what a choice stores', () => {
  const one = [{ id: 'A1', name: 'Cisco «Офис»' }];
  const two = [...one, { id: 'B2', name: 'Cisco дом' }];
  const config = (vpn_service: string | null): Config => ({ ...goldenProfiles().items[0]!.config, vpn_service });
  const values: [string | null, boolean, string][] = [
    [null, false, '__auto__'],
    ['', false, '__auto__'],
    ['A1', false, 'A1'],
    ['Офис', false, '__manual__'],
    [null, true, '__manual__'],
  ];
  for (const [service, manual, value] of values) expect(connectionValue(config(service), manual, one)).toBe(value);
  expect(connectionOptions(one).map((o) => o.label)).toEqual(['Автоматически · Cisco «Офис»', 'Cisco «Офис»', 'Указать имя или UUID вручную']);
  expect(connectionOptions(two)[0]!.label).toBe('Автоматически');
  expect(connectionHint(one, '')).toBe('Автоматический выбор использует единственное подключение Cisco.');
  expect(connectionHint(two, '')).toBe('При нескольких подключениях выберите нужное или укажите его вручную.');
  expect(connectionHint(one, 'Нет доступа к списку')).toBe('Нет доступа к списку');

  const edited = config('A1');
  expect(chooseConnection(edited, '__auto__')).toBe(false);
  expect(edited.vpn_service).toBeNull();
  expect(chooseConnection(edited, '__manual__')).toBe(true);
  expect(edited.vpn_service).toBe('');
  edited.vpn_service = 'Офис';
  expect(chooseConnection(edited, '__manual__')).toBe(true);
  expect(edited.vpn_service).toBe('Офис');
  expect(chooseConnection(edited, 'B2')).toBe(false);
  expect(edited.vpn_service).toBe('B2');
});

test('the timeout is a number when it reads as one, else the typed text', () => {
  expect([parseTimeout('120'), parseTimeout(' 45 '), parseTimeout(''), parseTimeout('2 мин')]).toEqual([120, 45, '', '2 мин']);
  // Only whole numbers go out as numbers; the rest stays text for the page's own refusal.
  expect([parseTimeout('30.5'), parseTimeout('-40'), parseTimeout('1e2'), parseTimeout('0x1E')]).toEqual(['30.5', '-40', '1e2', '0x1E']);
});
