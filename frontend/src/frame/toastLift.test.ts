import { expect, test } from 'vitest';
import { toastBottomFor } from './toastLift';

test.each([
  ['no save bar', null, 48],
  ['a bar stuck at the bottom lifts the toast above it', 454, 118],
  ['a bar in the upper half leaves the toast in its place', 270, 48],
  ['a bar below the window leaves the toast in its place', 600, 48],
  ['a bar lower than the toast never pulls it down', 540, 48],
])('%s', (_, barTop, bottom) => {
  expect(toastBottomFor(barTop, 560)).toBe(bottom);
});
