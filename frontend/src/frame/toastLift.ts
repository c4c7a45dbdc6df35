// Where the toast sits: 48 px above the window's bottom, or just above a save bar that reaches into
// the lower half of the window, so the bar's text and button stay readable while a toast shows. It
// never covers the focused control: when that place would, it moves to the top of the content.
import { shallowRef } from 'vue';

export const toastBottom = 48;
const gap = 12;

// The shown save bar's top in window coordinates, read when a toast appears; null without a bar.
export const saveBarTop = shallowRef<(() => number) | null>(null);

export function toastBottomFor(barTop: number | null, windowHeight: number): number {
  if (barTop === null || barTop < windowHeight / 2 || barTop > windowHeight) return toastBottom;
  return Math.max(toastBottom, windowHeight - barTop + gap);
}

export interface Span {
  top: number;
  bottom: number;
}

export type ToastPlace = { bottom: number } | { top: number };

function overlap(a: Span, b: Span): number {
  return Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
}

// `focused`: the focused control's vertical span, null when nothing in the page has focus;
// `contentTop`: the top of the scrolling content, under the header.
export function toastPlaceFor(
  barTop: number | null,
  windowHeight: number,
  toastHeight: number,
  focused: Span | null,
  contentTop: number,
): ToastPlace {
  const bottom = toastBottomFor(barTop, windowHeight);
  if (!focused) return { bottom };
  const low = { top: windowHeight - bottom - toastHeight - gap, bottom: windowHeight - bottom + gap };
  const lowCover = overlap(low, focused);
  if (lowCover === 0) return { bottom };
  const top = contentTop + gap;
  const high = { top: top - gap, bottom: top + toastHeight + gap };
  return overlap(high, focused) < lowCover ? { top } : { bottom };
}
