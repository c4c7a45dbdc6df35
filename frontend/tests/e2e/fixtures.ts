// Sample records, read from the golden files the native records are tested against, so the page and
// the native side cannot drift apart. Tests change values, never shapes.
import { readFileSync } from 'node:fs';
import type { NamedProfile, OperationReport, Profiles, SettingsPayload, Snapshot } from '../../src/bridge/types';

function golden<T>(path: string): T {
  return JSON.parse(readFileSync(new URL(`../../../src/${path}`, import.meta.url), 'utf8')) as T;
}

export const goldenSnapshot = golden<Snapshot>('settings/model/testdata/snapshot.compact.json');
export const goldenProfiles = golden<Profiles>('profiles/testdata/profiles.compact.json');
const goldenReport = golden<OperationReport>('settings/model/testdata/operation_report.compact.json');
const goldenReportNoTime = golden<OperationReport>('settings/model/testdata/operation_report_no_time.compact.json');

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

export function sampleJournal(): OperationReport[] {
  return [
    {
      ...copy(goldenReport),
      title: 'Служба включена',
      body: 'Маршруты восстановлены.\nDNS проверен.',
      details: 'route add 0.0.0.0/1 utun4\nroute add 128.0.0.0/1 utun4',
      outcome: 'Success',
      timestamp: Date.UTC(2026, 11, 17, 4, 5, 6),
    },
    {
      ...copy(goldenReportNoTime),
      title: 'Проверка <b>соединения</b>',
      body: 'Ответ <img src=x onerror="window.__xss=1">',
      details: '',
      outcome: 'Warning',
    },
    { ...copy(goldenReport), title: 'Переключение не удалось', body: 'Ошибка', details: '', outcome: 'Error', timestamp: 1 },
  ];
}

// The golden snapshot is of a busy moment; the samples are idle unless a test says otherwise.
export function sampleSnapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return { ...copy(goldenSnapshot), busy: false, journal: sampleJournal(), ...overrides };
}

export function sampleProfile(index = 0): NamedProfile {
  return copy(goldenProfiles.items[index]!);
}

export function sampleSettings(overrides: Partial<SettingsPayload> = {}): SettingsPayload {
  return {
    profiles: copy(goldenProfiles),
    zones: '.example.ru',
    addresses: '203.0.113.7',
    builtInZones: ['.ru', '.xn--p1ai', '.su', '.xn--p1acf', '.moscow', '.xn--80adxhks', '.tatar', '.xn--d1acj3b'],
    recovery: false,
    rulesError: null,
    autostart: { enabled: true, approval: false, available: true, message: 'Brivel запускается при входе' },
    ...overrides,
  };
}
