// The connection map's geometry and choices: where each route's line runs, which route is shown in
// the details strip, and which icon a node gets.
import type { RouteItem } from '../../bridge/types';

export const stage = { width: 1000, height: 210, centre: 105, trunkStart: 140, trunkEnd: 230, end: 566, rowHeight: 70 };

export interface RouteLine {
  route: RouteItem;
  row: number;
  y: number;
  path: string;
}

export function rowY(row: number): number {
  return 35 + stage.rowHeight * row;
}

// Rows up to the last visible route: trailing hidden routes take no room.
export function mapRows(routes: RouteItem[]): number {
  let rows = routes.length;
  while (rows > 0 && !routes[rows - 1]!.visible) rows--;
  return rows;
}

// The stage holds three rows; more rows scroll beside the fixed computer and rules blocks.
export function mapScrolls(routes: RouteItem[]): boolean {
  return mapRows(routes) * stage.rowHeight > stage.height;
}

// Lines only for the rows in view when the rows are scrolled down by `offset` px, ending where
// those rows are now: a thousand curves fanning out far below the stage would cost the renderer
// seconds per frame. Hidden routes keep their row, so a later route never moves up.
export function routeLines(routes: RouteItem[], ordinary: boolean, offset = 0): RouteLine[] {
  const x = ordinary ? stage.trunkStart : 410;
  const first = Math.max(0, Math.floor(offset / stage.rowHeight));
  const end = Math.min(routes.length, Math.ceil((offset + stage.height) / stage.rowHeight));
  const lines: RouteLine[] = [];
  for (let row = first; row < end; row++) {
    const route = routes[row]!;
    if (!route.visible) continue;
    const y = rowY(row) - offset;
    const path = `M ${x} ${stage.centre} C ${x + 90} ${stage.centre}, 490 ${y}, ${stage.end} ${y}`;
    lines.push({ route, row, y, path });
  }
  return lines;
}

export function trunkPath(ordinary: boolean): string | null {
  return ordinary ? null : `M ${stage.trunkStart} ${stage.centre} L ${stage.trunkEnd} ${stage.centre}`;
}

// An empty list is never "confirmed": nothing has been checked yet.
export function allRoutesConfirmed(routes: RouteItem[]): boolean {
  return routes.length > 0 && routes.every((route) => !route.visible || route.confirmed);
}

export function selectedRoute(routes: RouteItem[], selectedId: string): RouteItem | null {
  const visible = routes.filter((route) => route.visible);
  return visible.find((route) => route.id === selectedId) ?? visible[0] ?? null;
}

export function routeIcon(id: string, ordinary: boolean): string {
  if (id === 'cisco') return 'Building2';
  if (id === 'direct') return 'Globe2';
  if (id === 'amnezia') return ordinary ? 'Building2' : 'Shield';
  return 'Network';
}

// Only three colours exist; an unknown tone draws in the neutral strong line.
export function routeTone(tone: string): 'cyan' | 'green' | 'amber' | 'neutral' {
  return tone === 'cyan' || tone === 'green' || tone === 'amber' ? tone : 'neutral';
}

export interface ConnectionsBadge {
  tone: 'warning' | 'success' | 'neutral';
  text: string;
}

export function connectionsBadge(routingIssue: string | null, routes: RouteItem[]): ConnectionsBadge {
  if (routingIssue) return { tone: 'warning', text: 'Служба требует внимания' };
  if (allRoutesConfirmed(routes)) return { tone: 'success', text: 'Маршруты подтверждены' };
  return { tone: 'neutral', text: 'Уточняем состояние' };
}
