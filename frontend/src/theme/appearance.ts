// Appearance and motion state shared by the sidebar switch and the application tab.
import { ref, watch } from 'vue';
import { insideShell } from '../bridge/transport';
import { appearanceKey, parseAppearance, resolveTheme, windowTheme, type Appearance, type Theme } from './resolve';

function readStored(): string | null {
  try {
    return window.localStorage.getItem(appearanceKey);
  } catch {
    return null;
  }
}

export const appearance = ref<Appearance>(parseAppearance(readStored()));
export const resolvedTheme = ref<Theme>('dark');
export const motionAllowed = ref(true);

let started = false;

function applyAppearance(): void {
  const root = document.documentElement;
  const dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
  resolvedTheme.value = resolveTheme(appearance.value, dark);
  // Colours switch without transitions: the marker stays for two animation frames.
  root.setAttribute('data-theme-changing', 'true');
  root.setAttribute('data-theme', resolvedTheme.value);
  requestAnimationFrame(() => requestAnimationFrame(() => root.removeAttribute('data-theme-changing')));
  try {
    window.localStorage.setItem(appearanceKey, appearance.value);
  } catch {
    // Storage may be unavailable; the choice then lasts for this page only.
  }
  if (insideShell()) {
    const theme = windowTheme(appearance.value, resolvedTheme.value);
    import('../bridge/window').then((w) => w.setWindowTheme(theme)).catch(() => {});
  }
}

export function setAppearance(value: Appearance): void {
  appearance.value = value;
}

export function startAppearance(): void {
  if (started) return;
  started = true;
  const root = document.documentElement;
  const scheme = window.matchMedia('(prefers-color-scheme: dark)');
  const reduced = window.matchMedia('(prefers-reduced-motion: reduce)');
  const updateMotion = () => {
    motionAllowed.value = !reduced.matches && !document.hidden;
  };
  const updatePaused = () => {
    root.setAttribute('data-paused', document.hidden ? 'true' : 'false');
    updateMotion();
  };
  applyAppearance();
  updatePaused();
  watch(appearance, applyAppearance);
  scheme.addEventListener('change', applyAppearance);
  reduced.addEventListener('change', updateMotion);
  document.addEventListener('visibilitychange', updatePaused);
}
