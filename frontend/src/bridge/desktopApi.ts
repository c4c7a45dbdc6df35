// The commands the page sends to the native side, one entry per command.
import { currentTransport } from './transport';
import type {
  AutostartStatus,
  NamedProfile,
  Profiles,
  Service,
  SettingsPayload,
  Snapshot,
  UpdateStatus,
} from './types';

export const outsideShellMessage =
  'Не удалось подключиться к приложению. Откройте Brivel из папки «Программы».';

export async function callCommand<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const transport = currentTransport();
  if (!transport) throw new Error(outsideShellMessage);
  return (await transport.invoke(command, args)) as T;
}

export const desktopApi = {
  snapshot: () => callCommand<Snapshot | null>('get_snapshot'),
  settings: () => callCommand<SettingsPayload>('load_settings'),
  services: () => callCommand<Service[]>('list_services'),
  saveProfiles: (profiles: Profiles) => callCommand<Profiles>('save_profiles', { profiles }),
  saveRules: (zones: string, addresses: string) =>
    callCommand<[string, string]>('save_rules', { zones, addresses }),
  importProfile: () => callCommand<NamedProfile | null>('import_profile'),
  exportProfile: (profile: NamedProfile) => callCommand<boolean>('export_profile', { profile }),
  setAutostart: (enabled: boolean) => callCommand<AutostartStatus>('set_autostart', { enabled }),
  autostart: () => callCommand<AutostartStatus>('refresh_autostart'),
  setDirty: (dirty: boolean) => callCommand<void>('set_dirty', { dirty }),
  action: (action: string) => callCommand<void>('run_action', { action }),
  copyDiagnostics: () => callCommand<void>('copy_diagnostics'),
  updateStatus: () => callCommand<UpdateStatus>('update_status'),
  checkUpdates: () => callCommand<void>('check_updates'),
  ready: () => callCommand<void>('ui_ready'),
  confirmQuit: () => callCommand<void>('confirm_quit'),
};

// Native events, only inside the shell; outside it nothing is registered.
export async function listenEvent<T>(event: string, handler: (payload: T) => void) {
  const transport = currentTransport();
  if (!transport) return () => {};
  return transport.listen(event, (payload) => handler(payload as T));
}
