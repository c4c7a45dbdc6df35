import { readFileSync } from 'node:fs';
import { expect, test } from 'vitest';
import type { RouteItem, Snapshot } from '../../bridge/types';
import { checkTime, needsCiscoReconnect, resourceRouteLabel, resourceState } from './resources';
import { connectionsBadge, mapScrolls, routeIcon, routeLines, selectedRoute, trunkPath } from './routeMap';

const snapshot: Snapshot = JSON.parse(
  readFileSync(new URL('../../../../src/settings/model/testdata/snapshot.compact.json', import.meta.url), 'utf8'),
);
const route = (id: string, visible = true, confirmed = true): RouteItem => ({ ...snapshot.routes[0]!, id, visible, confirmed });

test('a hidden route keeps its row: the third route is drawn in the third row', () => {
  const lines = routeLines([route('amnezia'), route('cisco', false), route('direct')], false);
  expect(lines.map((l) => [l.route.id, l.row, l.y])).toEqual([['amnezia', 0, 35], ['direct', 2, 175]]);
  expect(lines[1]!.path).toBe('M 410 105 C 500 105, 490 175, 566 175');
  expect(trunkPath(false)).toBe('M 140 105 L 230 105');
});

test.each([
  // offset, rows drawn with their y in the stage
  [0, [[0, 35], [1, 105], [2, 175]]],
  [35, [[0, 0], [1, 70], [2, 140], [3, 210]]],
  [140, [[2, 35], [3, 105]]],
  [69720, [[996, 35], [997, 105], [998, 175]]],
])('rows scrolled by %i px: lines only for the rows in view, ending where they are now', (offset, drawn) => {
  const routes = Array.from({ length: 1000 }, (_, i) => route(`r${i}`, i !== 4 && i !== 999));
  const lines = routeLines(routes, false, offset);
  expect(lines.map((l) => [l.row, l.y])).toEqual(drawn);
  expect(lines.at(-1)!.path).toBe(`M 410 105 C 500 105, 490 ${drawn.at(-1)![1]}, 566 ${drawn.at(-1)![1]}`);
});

test('the rows scroll only when more than three reach the stage', () => {
  expect(mapScrolls([route('a'), route('b'), route('c')])).toBe(false);
  expect(mapScrolls([route('a'), route('b'), route('c'), route('d', false)])).toBe(false);
  expect(mapScrolls([route('a', false), route('b', false), route('c', false), route('d')])).toBe(true);
  expect(mapScrolls([])).toBe(false);
});

test('an ordinary layout starts the lines at the computer and has no trunk', () => {
  expect(routeLines([route('amnezia')], true)[0]!.path).toBe('M 140 105 C 230 105, 490 35, 566 35');
  expect(trunkPath(true)).toBeNull();
  expect([routeIcon('amnezia', true), routeIcon('amnezia', false), routeIcon('cisco', false), routeIcon('direct', false), routeIcon('x', false)])
    .toEqual(['Building2', 'Shield', 'Building2', 'Globe2', 'Network']);
});

test('the selection falls back to the first visible route, and to none without one', () => {
  const routes = [route('amnezia', false), route('cisco'), route('direct')];
  expect(selectedRoute(routes, 'direct')?.id).toBe('direct');
  expect(selectedRoute(routes, 'amnezia')?.id).toBe('cisco');
  expect(selectedRoute([route('amnezia', false)], 'amnezia')).toBeNull();
});

test.each([
  ['an issue wins', 'Нет прав', [route('a')], 'warning', 'Служба требует внимания'],
  ['every visible route confirmed', null, [route('a'), route('b', false, false)], 'success', 'Маршруты подтверждены'],
  ['one visible route unconfirmed', null, [route('a'), route('b', true, false)], 'neutral', 'Уточняем состояние'],
  ['an empty list is never confirmed', null, [], 'neutral', 'Уточняем состояние'],
])('the connections badge: %s', (_, issue, routes, tone, text) => {
  expect(connectionsBadge(issue, routes)).toEqual({ tone, text });
});

test('resource labels, tones and the Cisco hint', () => {
  expect(['cisco', 'corporate', 'direct'].map(resourceRouteLabel)).toEqual(['Cisco', 'Корпоративный VPN', 'Напрямую']);
  expect(resourceState('certificate')).toEqual({ label: 'Ошибка сертификата', tone: 'neutral' });
  expect(resourceState('dnsError')).toEqual({ label: 'Ошибка DNS', tone: 'warning' });
  expect(resourceState('somethingNew')).toEqual({ label: 'Нет данных', tone: 'neutral' });
  const resource = snapshot.resources[0]!;
  expect(needsCiscoReconnect([{ ...resource, status: 'unreachable' }])).toBe(true);
  expect(needsCiscoReconnect([{ ...resource, status: 'dnsError', route: 'direct' }])).toBe(false);
  expect(needsCiscoReconnect([{ ...resource, status: 'certificate' }])).toBe(false);
});

test('a check time reads as a medium Russian time with the full date as its tooltip', () => {
  process.env.TZ = 'UTC';
  expect(checkTime(1765939200)).toEqual({ time: '02:40:00', full: 'среда, 17 декабря 2025 г. в 02:40:00' });
  expect(checkTime(null)).toBeNull();
});

test('the controller-built Snapshots draw their visible rows', () => {
  const built = (name: string): Snapshot =>
    JSON.parse(readFileSync(new URL(`../../../../src/settings/model/testdata/${name}.compact.json`, import.meta.url), 'utf8'));
  const together = built('snapshot_together');
  expect(routeLines(together.routes, together.ordinary).map((l) => l.route.id)).toEqual(['cisco', 'direct', 'amnezia']);
  expect(connectionsBadge(together.routingIssue, together.routes)).toEqual({ tone: 'success', text: 'Маршруты подтверждены' });
  const ordinary = built('snapshot_ordinary');
  expect(routeLines(ordinary.routes, ordinary.ordinary).map((l) => l.route.id)).toEqual(['direct']);
  expect(built('snapshot_stopped').routes).toEqual([]);
});
