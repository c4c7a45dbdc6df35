import { describe, expect, test } from 'vitest';
import type { Snapshot } from '../bridge/types';
import { serviceStatusLine, statusBar } from './statusLine';

function snapshot(power: Partial<Snapshot['power']>, rest: Partial<Snapshot> = {}): Snapshot {
  return {
    power: { state: 'running', label: '', action: 'power-off', status: 'Служба выключена', monitoring: true, error: null, ...power },
    automation: 'Автоматика включена',
    routingIssue: null,
    access: { title: 'Проверяем доступ', detail: '', freshness: '', path: 'через en0', ip: '', name: '', tone: 'success' },
    ...rest,
  } as Snapshot;
}

describe('the sidebar service line', () => {
  test.each([
    ['no snapshot', null, 'Ожидание данных'],
    ['monitoring off', snapshot({ monitoring: false, error: 'x' }), 'Служба выключена'],
    ['power error', snapshot({ error: 'Сбой' }), 'Требует внимания'],
    ['routing issue', snapshot({}, { routingIssue: 'DNS' }), 'Требует внимания'],
    ['all well', snapshot({}), 'Автоматика включена'],
  ])('%s', (_name, value, line) => {
    expect(serviceStatusLine(value)).toBe(line);
  });
});

describe('the status bar', () => {
  test.each([
    ['no snapshot', null, { ok: false, text: 'Получаем состояние сети', path: 'macOS' }],
    ['monitoring off', snapshot({ monitoring: false }), { ok: false, text: 'Служба выключена', path: 'macOS' }],
    ['access confirmed', snapshot({}), { ok: true, text: 'Внешний доступ подтверждён', path: 'через en0' }],
    [
      'access warning',
      snapshot({}, { access: { title: 'Нет ответа', detail: '', freshness: '', path: '', ip: '', name: '', tone: 'warning' } }),
      { ok: false, text: 'Нет ответа', path: 'macOS' },
    ],
    [
      'no title yet',
      snapshot({}, { access: { title: '', detail: '', freshness: '', path: '', ip: '', name: '', tone: '' } }),
      { ok: false, text: 'Получаем состояние сети', path: 'macOS' },
    ],
  ])('%s', (_name, value, expected) => {
    expect(statusBar(value)).toEqual(expected);
  });
});
