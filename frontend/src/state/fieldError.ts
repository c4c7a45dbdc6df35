// A refused save that names its field: which editor, which profile, which input and line, and how the
// editors find that input again to mark and focus it.
import type { NamedProfile } from '../bridge/types';

export interface FieldError {
  scope: 'profiles' | 'rules';
  // The profile the message names (its position in the draft), for the profile editor.
  profile: number | null;
  // The native field: "service", "hosts.3", "dns", "timeout", "checks.0", "zones", "addresses", ...
  field: string;
  message: string;
}

export const timeoutMessage = 'Время ожидания подключения: введите целое число от 30 до 300 секунд.';

// The field a rejected command named, if any.
export function commandField(error: unknown): string | null {
  if (error === null || typeof error !== 'object' || !('field' in error)) return null;
  const field = (error as { field: unknown }).field;
  return typeof field === 'string' && field !== '' ? field : null;
}

// Native refusals about one profile begin with "Профиль «name»"; names are unique once trimmed, but the
// longest match wins should one name begin another's.
export function profileOfMessage(message: string, items: NamedProfile[]): number | null {
  let found: number | null = null;
  let length = -1;
  items.forEach((item, index) => {
    const name = item.name.trim();
    if (message.startsWith(`Профиль «${name}»`) && name.length > length) {
      found = index;
      length = name.length;
    }
  });
  return found;
}

// The first profile whose timeout is not a whole number: the page sends nothing then.
export function timeoutProblem(items: NamedProfile[]): FieldError | null {
  const index = items.findIndex((item) => !Number.isSafeInteger(item.config.connection_timeout_seconds));
  if (index < 0) return null;
  return { scope: 'profiles', profile: index, field: 'timeout', message: `Профиль «${items[index]!.name.trim()}»: ${timeoutMessage}` };
}

export function fieldName(field: string): string {
  return field.split('.')[0]!;
}

export function fieldRow(field: string): number | null {
  const row = Number(field.split('.')[1]);
  return Number.isInteger(row) ? row : null;
}

// The list rows the native side counts are the text's non-blank lines: the line of row `row`.
export function lineOfRow(text: string, row: number): number {
  const lines = text.split('\n');
  let seen = -1;
  for (let i = 0; i < lines.length; i++) {
    if (lines[i]!.trim() !== '' && ++seen === row) return i;
  }
  return Math.max(0, lines.length - 1);
}

// "Зоны, строка 2: …" names its line counted from 1.
export function lineOfMessage(message: string): number | null {
  const match = /строка (\d+)/.exec(message);
  return match ? Number(match[1]) - 1 : null;
}

export function selectLine(element: HTMLTextAreaElement, line: number): void {
  const lines = element.value.split('\n');
  const start = lines.slice(0, line).reduce((sum, text) => sum + text.length + 1, 0);
  element.setSelectionRange(start, start + (lines[line]?.length ?? 0));
}

// Focuses the element once it is on screen (a tab may still be changing), trying for a bounded number
// of frames.
export function focusWhenShown(find: () => HTMLElement | null, then?: (element: HTMLElement) => void, frames = 120): void {
  const element = find();
  if (element && !element.hasAttribute('disabled') && element.getClientRects().length > 0) {
    element.focus();
    then?.(element);
    return;
  }
  if (frames > 0) requestAnimationFrame(() => focusWhenShown(find, then, frames - 1));
}
