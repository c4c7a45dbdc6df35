export type Appearance = 'dark' | 'light' | 'system';
export type Theme = 'dark' | 'light';

export const appearanceKey = 'brivel.appearance';

// Anything stored other than the two themes (including nothing) means "follow the system".
export function parseAppearance(stored: string | null | undefined): Appearance {
  return stored === 'dark' || stored === 'light' ? stored : 'system';
}

export function resolveTheme(appearance: Appearance, systemPrefersDark: boolean): Theme {
  if (appearance === 'system') return systemPrefersDark ? 'dark' : 'light';
  return appearance;
}

// The window's own theme: none for "system", so the window follows macOS.
export function windowTheme(appearance: Appearance, resolved: Theme): Theme | null {
  return appearance === 'system' ? null : resolved;
}
