// The texts the frame derives from the snapshot: the sidebar's service line and the status bar.
import type { Snapshot } from '../bridge/types';

export function serviceStatusLine(snapshot: Snapshot | null): string {
  if (!snapshot) return 'Ожидание данных';
  if (!snapshot.power.monitoring) return snapshot.power.status;
  if (snapshot.power.error || snapshot.routingIssue) return 'Требует внимания';
  return snapshot.automation;
}

export interface StatusBar {
  ok: boolean;
  text: string;
  path: string;
}

export function statusBar(snapshot: Snapshot | null): StatusBar {
  const monitoring = snapshot?.power.monitoring ?? false;
  const access = snapshot?.access;
  let text: string;
  if (snapshot && !monitoring) text = snapshot.power.status;
  else if (access?.tone === 'success') text = 'Внешний доступ подтверждён';
  else if (access?.title) text = access.title;
  else text = 'Получаем состояние сети';
  return {
    ok: monitoring && access?.tone === 'success',
    text,
    path: monitoring && access?.path ? access.path : 'macOS',
  };
}
