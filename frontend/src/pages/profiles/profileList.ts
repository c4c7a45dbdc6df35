// The profile editor's rules on the list of profiles and on the texts that edit lists: unique names,
// adding, copying and removing, the line texts, and the connection choice.
import type { Config, NamedProfile, Profiles, Service } from '../../bridge/types';
import { publicResolverAddress } from '../publicResolver';

export const maxProfiles = 32;
export const maxNameLength = 80;
export const newProfileName = 'Новый профиль';
export const autoChoice = '__auto__';
export const manualChoice = '__manual__';

// Lines of a text area: trimmed, blank ones dropped.
export function splitLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function defaultProfile(): NamedProfile {
  return {
    name: newProfileName,
    config: {
      vpn_service: null,
      vpn_hosts: [],
      corporate_resources: [],
      dns_resolver: publicResolverAddress,
      connection_timeout_seconds: 180,
    },
  };
}

// The first of base, "base 2", "base 3", ... (cut to 80 code points) that no profile has, compared
// without regard to case.
export function uniqueProfileName(base: string, profiles: NamedProfile[]): string {
  const taken = new Set(profiles.map((profile) => profile.name.trim().toLowerCase()));
  const characters = Array.from(base.trim());
  for (let n = 1; ; n++) {
    const suffix = n === 1 ? '' : ` ${n}`;
    const kept = characters.slice(0, maxNameLength - Array.from(suffix).length).join('').trimEnd();
    const candidate = kept + suffix;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

export function addProfile(draft: Profiles, kind: 'new' | 'copy'): boolean {
  if (draft.items.length >= maxProfiles) return false;
  const source = draft.items[draft.active];
  if (kind === 'copy' && !source) return false;
  const profile: NamedProfile =
    kind === 'copy' ? (JSON.parse(JSON.stringify(source)) as NamedProfile) : defaultProfile();
  profile.name = uniqueProfileName(kind === 'copy' ? `${source!.name} — копия` : newProfileName, draft.items);
  draft.items.push(profile);
  draft.active = draft.items.length - 1;
  return true;
}

export function appendImported(draft: Profiles, imported: NamedProfile): string {
  imported.name = uniqueProfileName(imported.name, draft.items);
  draft.items.push(imported);
  draft.active = draft.items.length - 1;
  return imported.name;
}

// The selection stays at the same place, or moves to the new last profile.
export function removeActiveProfile(draft: Profiles): boolean {
  if (draft.items.length < 2) return false;
  draft.items.splice(draft.active, 1);
  draft.active = Math.min(draft.active, draft.items.length - 1);
  return true;
}

// The checks text writes `resource_checks` only while it has lines: a profile without checks then
// compares equal to one that never had the key.
export function writeChecks(profile: NamedProfile, text: string): void {
  const lines = splitLines(text);
  if (lines.length > 0) profile.resource_checks = lines;
  else delete profile.resource_checks;
}

export function connectionValue(config: Config, manual: boolean, services: Service[]): string {
  const service = config.vpn_service;
  if (manual) return manualChoice;
  if (service === null || service === '') return autoChoice;
  return services.some((entry) => entry.id === service) ? service : manualChoice;
}

export function connectionOptions(services: Service[]): { value: string; label: string }[] {
  const auto = services.length === 1 ? `Автоматически · ${services[0]!.name}` : 'Автоматически';
  return [
    { value: autoChoice, label: auto },
    ...services.map((service) => ({ value: service.id, label: service.name })),
    { value: manualChoice, label: 'Указать имя или UUID вручную' },
  ];
}

export function connectionHint(services: Service[], listError: string): string {
  if (listError) return listError;
  if (services.length === 1) return 'Автоматический выбор использует единственное подключение Cisco.';
  return 'При нескольких подключениях выберите нужное или укажите его вручную.';
}

// Returns whether manual mode is on after the choice.
export function chooseConnection(config: Config, value: string): boolean {
  if (value === manualChoice) {
    if (config.vpn_service === null) config.vpn_service = '';
    return true;
  }
  config.vpn_service = value === autoChoice ? null : value;
  return false;
}

// A whole number of seconds when the input is digits only, else the text as typed, which the page
// refuses to send with the field's own sentence.
export function parseTimeout(text: string): number | string {
  const trimmed = text.trim();
  return /^[0-9]{1,9}$/.test(trimmed) ? Number(trimmed) : text;
}
