// Unsaved-changes derivation. Profiles compare as serialised JSON, so key order and number types
// count; rule texts compare character for character.
import type { Profiles, SettingsPayload } from '../bridge/types';

export interface RulesDraft {
  zones: string;
  addresses: string;
}

export function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export function isProfilesDirty(loaded: SettingsPayload | null, draft: Profiles | null): boolean {
  if (!loaded) return false;
  return JSON.stringify(draft) !== JSON.stringify(loaded.profiles);
}

export function isRulesDirty(loaded: SettingsPayload | null, draft: RulesDraft): boolean {
  if (!loaded) return false;
  return draft.zones !== loaded.zones || draft.addresses !== loaded.addresses;
}
