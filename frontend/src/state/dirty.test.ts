import { describe, expect, test } from 'vitest';
import type { Config, SettingsPayload } from '../bridge/types';
import { deepCopy, isProfilesDirty, isRulesDirty } from './dirty';

const config = (vpn_service: string, connection_timeout_seconds: number | string): Config => ({
  vpn_service,
  vpn_hosts: [],
  corporate_resources: [],
  dns_resolver: '1.1.1.1',
  connection_timeout_seconds,
});

function settings(): SettingsPayload {
  return {
    profiles: { version: 1, active: 0, items: [{ name: 'Офис', config: config('A', 30) }] },
    zones: '.corp.ru',
    addresses: '',
    builtInZones: [],
    recovery: false,
    rulesError: null,
    autostart: { enabled: false, approval: false, available: true, message: '' },
  };
}

// Moves the connection to the end of the config's keys.
function reorder(profile: { config: Config }): void {
  const { vpn_service, ...rest } = profile.config;
  profile.config = { ...rest, vpn_service };
}

describe('profiles dirty', () => {
  test('is false without loaded settings, even with a draft', () => {
    expect(isProfilesDirty(null, settings().profiles)).toBe(false);
  });

  test('compares serialised text, so key order and number types count', () => {
    const loaded = settings();
    const cases = [
      { name: 'deep copy', edit: () => {}, dirty: false },
      { name: 'changed name', edit: (d: SettingsPayload['profiles']) => (d.items[0]!.name = 'Дом'), dirty: true },
      {
        name: 'same keys in another order',
        edit: (d: SettingsPayload['profiles']) => reorder(d.items[0]!),
        dirty: true,
      },
      {
        name: 'number as text',
        edit: (d: SettingsPayload['profiles']) => (d.items[0]!.config = config('A', '30')),
        dirty: true,
      },
      { name: 'edit then undo', edit: (d: SettingsPayload['profiles']) => { d.active = 1; d.active = 0; }, dirty: false },
    ];
    for (const c of cases) {
      const draft = deepCopy(loaded.profiles);
      c.edit(draft);
      expect(isProfilesDirty(loaded, draft), c.name).toBe(c.dirty);
    }
  });

  test('a deep copy shares no objects with the original', () => {
    const loaded = settings();
    const draft = deepCopy(loaded.profiles);
    draft.items[0]!.config.vpn_service = 'B';
    expect(loaded.profiles.items[0]!.config.vpn_service).toBe('A');
  });
});

describe('rules dirty', () => {
  test('compares both texts character for character', () => {
    const loaded = settings();
    const cases = [
      { zones: '.corp.ru', addresses: '', dirty: false },
      { zones: '.corp.ru ', addresses: '', dirty: true },
      { zones: '.corp.ru', addresses: '\n', dirty: true },
      { zones: '.CORP.ru', addresses: '', dirty: true },
    ];
    for (const c of cases) expect(isRulesDirty(loaded, c), JSON.stringify(c)).toBe(c.dirty);
    expect(isRulesDirty(null, { zones: 'x', addresses: '' })).toBe(false);
  });
});
