// The commands the page sends to the native side, one entry per command. Every reply and event is
// checked against its record here; a malformed one is refused with a Russian message.
import { currentTransport } from './transport';
import {
  anyReply,
  eventFormatMessage,
  isAutostartStatus,
  isFlag,
  isNullableProfile,
  isNullableSnapshot,
  isProfiles,
  isRulesPair,
  isServiceList,
  isSettingsPayload,
  isUpdateStatus,
  replyFormatMessage,
  type Check,
} from './validate';
import type { NamedProfile, Profiles } from './types';

export const outsideShellMessage =
  'Не удалось подключиться к приложению. Откройте Brivel из папки «Программы».';

export async function callCommand<T>(command: string, check: Check<T>, args?: Record<string, unknown>): Promise<T> {
  const transport = currentTransport();
  if (!transport) throw new Error(outsideShellMessage);
  const reply = await transport.invoke(command, args);
  if (!check(reply)) throw new Error(replyFormatMessage);
  return reply;
}

export const desktopApi = {
  snapshot: () => callCommand('get_snapshot', isNullableSnapshot),
  settings: () => callCommand('load_settings', isSettingsPayload),
  services: () => callCommand('list_services', isServiceList),
  saveProfiles: (profiles: Profiles) => callCommand('save_profiles', isProfiles, { profiles }),
  saveRules: (zones: string, addresses: string) => callCommand('save_rules', isRulesPair, { zones, addresses }),
  importProfile: () => callCommand('import_profile', isNullableProfile),
  exportProfile: (profile: NamedProfile) => callCommand('export_profile', isFlag, { profile }),
  setAutostart: (enabled: boolean) => callCommand('set_autostart', isAutostartStatus, { enabled }),
  autostart: () => callCommand('refresh_autostart', isAutostartStatus),
  setDirty: (dirty: boolean) => callCommand('set_dirty', anyReply, { dirty }),
  action: (action: string) => callCommand('run_action', anyReply, { action }),
  copyDiagnostics: () => callCommand('copy_diagnostics', anyReply),
  updateStatus: () => callCommand('update_status', isUpdateStatus),
  checkUpdates: () => callCommand('check_updates', anyReply),
  ready: () => callCommand('ui_ready', anyReply),
  confirmQuit: () => callCommand('confirm_quit', anyReply),
};

// Native events, only inside the shell; outside it nothing is registered. A payload that fails its
// check never reaches the handler: `onInvalid` hears about it instead.
export async function listenEvent<T>(
  event: string,
  check: Check<T>,
  handler: (payload: T) => void,
  onInvalid: (message: string) => void = () => {},
) {
  const transport = currentTransport();
  if (!transport) return () => {};
  return transport.listen(event, (payload) => {
    if (check(payload)) handler(payload);
    else onInvalid(eventFormatMessage);
  });
}
