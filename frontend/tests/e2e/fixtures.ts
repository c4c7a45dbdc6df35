// Sample records as the native side sends them.
import type { SettingsPayload, Snapshot } from '../../src/bridge/types';

export function sampleSnapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return {
    power: {
      state: 'running',
      label: 'Выключить службу',
      action: 'power-off',
      status: 'Служба работает',
      monitoring: true,
      error: null,
    },
    version: '0.2.44',
    connection: 'Cisco и AmneziaVPN подключены',
    automation: 'Автоматика включена',
    routing: 'Маршрутизация активна',
    routingIssue: null,
    ciscoLogin: null,
    rulesStatus: 'Правила применены',
    triggerStatus: 'Активно',
    notifications: 'Уведомления разрешены',
    diagnostics: 'VPN: ok',
    rulesEnabled: true,
    authorizationNeeded: false,
    busy: false,
    ordinary: false,
    routes: [],
    access: {
      title: 'Интернет доступен',
      detail: 'Проверка через 1.1.1.1',
      freshness: 'только что',
      path: 'через utun4',
      ip: '200 OK',
      name: '200 OK',
      tone: 'success',
    },
    resources: [],
    journal: [
      {
        title: 'Служба включена',
        body: 'Маршруты восстановлены.\nDNS проверен.',
        details: 'route add 0.0.0.0/1 utun4\nroute add 128.0.0.0/1 utun4',
        outcome: 'Success',
        timestamp: Date.UTC(2026, 11, 17, 4, 5, 6),
      },
      {
        title: 'Проверка <b>соединения</b>',
        body: 'Ответ <img src=x onerror="window.__xss=1">',
        details: '',
        outcome: 'Warning',
        timestamp: null,
      },
      { title: 'Переключение не удалось', body: 'Ошибка', details: '', outcome: 'Error', timestamp: 1 },
    ],
    ...overrides,
  };
}

export function sampleSettings(): SettingsPayload {
  return {
    profiles: {
      version: 1,
      active: 0,
      items: [{ name: 'Офис', config: { service: 'Cisco', hosts: ['vpn.example.ru'] }, resource_checks: [] }],
    },
    zones: '.example.ru',
    addresses: '203.0.113.7',
    builtInZones: ['.ru', '.xn--p1ai', '.su', '.xn--p1acf', '.moscow', '.xn--80adxhks', '.tatar', '.xn--d1acj3b'],
    recovery: false,
    rulesError: null,
    autostart: { enabled: true, approval: false, available: true, message: 'Brivel запускается при входе' },
  };
}
