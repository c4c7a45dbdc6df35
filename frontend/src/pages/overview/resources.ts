// How a corporate resource's route and state read on the overview.
import type { ResourceStatus } from '../../bridge/types';

const routeLabels: Record<string, string> = {
  cisco: 'Cisco',
  corporate: 'Корпоративный VPN',
  direct: 'Напрямую',
};

const stateLabels: Record<string, { label: string; tone: 'neutral' | 'success' | 'warning' }> = {
  waitingVpn: { label: 'Ожидание VPN', tone: 'neutral' },
  pending: { label: 'Ожидание проверки', tone: 'neutral' },
  available: { label: 'Доступен', tone: 'success' },
  retrying: { label: 'Повторная проверка', tone: 'neutral' },
  dnsError: { label: 'Ошибка DNS', tone: 'warning' },
  unreachable: { label: 'Нет ответа', tone: 'warning' },
  unknown: { label: 'Нет данных', tone: 'neutral' },
  certificate: { label: 'Ошибка сертификата', tone: 'neutral' },
};

export function resourceRouteLabel(route: string): string {
  return routeLabels[route] ?? route;
}

// A state this page does not know reads as "no data" rather than as a raw id.
export function resourceState(status: string): { label: string; tone: 'neutral' | 'success' | 'warning' } {
  return stateLabels[status] ?? stateLabels.unknown!;
}

// A Cisco-routed resource that fails DNS or does not answer suggests reconnecting Cisco.
export function needsCiscoReconnect(resources: ResourceStatus[]): boolean {
  return resources.some((r) => r.route === 'cisco' && (r.status === 'unreachable' || r.status === 'dnsError'));
}

// Formatters are made once: building one costs far more than formatting with it.
let formats: { time: Intl.DateTimeFormat; full: Intl.DateTimeFormat } | null = null;

export function checkTime(checkedAt: number | null): { time: string; full: string } | null {
  if (checkedAt === null || !Number.isFinite(checkedAt)) return null;
  const date = new Date(checkedAt * 1000);
  if (Number.isNaN(date.getTime())) return null;
  formats ??= {
    time: new Intl.DateTimeFormat('ru-RU', { timeStyle: 'medium' }),
    full: new Intl.DateTimeFormat('ru-RU', { dateStyle: 'full', timeStyle: 'medium' }),
  };
  return { time: formats.time.format(date), full: formats.full.format(date) };
}
