// Where the toast sits: 48 px above the window's bottom, or just above a save bar that reaches into
// the lower half of the window, so the bar's text and button stay readable while a toast shows.
import { shallowRef } from 'vue';

export const toastBottom = 48;
const gap = 12;

// The shown save bar's top in window coordinates, read when a toast appears; null without a bar.
export const saveBarTop = shallowRef<(() => number) | null>(null);

export function toastBottomFor(barTop: number | null, windowHeight: number): number {
  if (barTop === null || barTop < windowHeight / 2 || barTop > windowHeight) return toastBottom;
  return Math.max(toastBottom, windowHeight - barTop + gap);
}
