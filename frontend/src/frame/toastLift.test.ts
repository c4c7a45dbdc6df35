import { expect, test } from 'vitest';
import { toastBottomFor, toastPlaceFor } from './toastLift';

test.each([
  ['no save bar', null, 48],
  ['a bar stuck at the bottom lifts the toast above it', 454, 118],
  ['a bar in the upper half leaves the toast in its place', 270, 48],
  ['a bar below the window leaves the toast in its place', 600, 48],
  ['a bar lower than the toast never pulls it down', 540, 48],
])('%s', (_, barTop, bottom) => {
  expect(toastBottomFor(barTop, 560)).toBe(bottom);
});

// A 560 px window, a 56 px toast, the content starting at 72 px.
test.each([
  ['nothing focused', null, null, { bottom: 48 }],
  ['a control far above the toast', 454, { top: 100, bottom: 140 }, { bottom: 118 }],
  // The review's case: the toast over the bar at 347-403 hid the input at 360-399.
  ['a control just above the bar', 454, { top: 360, bottom: 399 }, { top: 84 }],
  ['a control touching the toast within the gap', null, { top: 400, bottom: 445 }, { top: 84 }],
  ['a control in the top band stays clear of the toast below', 454, { top: 80, bottom: 120 }, { bottom: 118 }],
  // Covered either way: the place that hides less of it.
  ['a tall text area over most of the window', null, { top: 150, bottom: 520 }, { top: 84 }],
  ['a text area from the top down to the low place', null, { top: 60, bottom: 470 }, { bottom: 48 }],
])('%s', (_, barTop, focused, place) => {
  expect(toastPlaceFor(barTop, 560, 56, focused, 72)).toEqual(place);
});
