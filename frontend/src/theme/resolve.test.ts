import { expect, test } from 'vitest';
import { parseAppearance, resolveTheme, windowTheme } from './resolve';

test('only "dark" and "light" are taken from storage; anything else follows the system', () => {
  const cases: [string | null, string][] = [
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    [null, 'system'],
    ['', 'system'],
    ['Dark', 'system'],
    [' light', 'system'],
  ];
  for (const [stored, appearance] of cases) expect(parseAppearance(stored), String(stored)).toBe(appearance);
});

test('the resolved theme and the window theme', () => {
  expect(resolveTheme('light', true)).toBe('light');
  expect(resolveTheme('dark', false)).toBe('dark');
  expect(resolveTheme('system', true)).toBe('dark');
  expect(resolveTheme('system', false)).toBe('light');
  expect(windowTheme('system', 'dark')).toBeNull();
  expect(windowTheme('light', 'light')).toBe('light');
});
