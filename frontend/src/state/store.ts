// The page state store: one instance for the page's lifetime, read directly by every screen.
import { computed, nextTick, reactive, watch } from 'vue';
import { desktopApi, listenEvent } from '../bridge/desktopApi';
import { errorText } from '../bridge/errorText';
import { insideShell, type CloseRequest, type Unlisten } from '../bridge/transport';
import type { Profiles, Service, SettingsPayload, Snapshot } from '../bridge/types';
import { isSnapshot, noPayload } from '../bridge/validate';
import { deepCopy, isProfilesDirty, isRulesDirty, type RulesDraft } from './dirty';
import { commandField, profileOfMessage, timeoutProblem, type FieldError } from './fieldError';

export type LeaveKind = 'close' | 'quit';

export interface Toast {
  id: number;
  text: string;
  error: boolean;
}

export const state = reactive({
  snapshot: null as Snapshot | null,
  loadedSettings: null as SettingsPayload | null,
  profileDraft: null as Profiles | null,
  rulesDraft: { zones: '', addresses: '' } as RulesDraft,
  serviceList: [] as Service[],
  serviceListError: '',
  loading: true,
  loadError: '',
  saving: false,
  journalOpen: false,
  pendingLeave: null as LeaveKind | null,
  // "Не сохранять" is under way: the dialog holds still until the window goes or the quit is refused.
  leaving: false,
  // An import or export of a profile is running.
  transferring: false,
  toast: null as Toast | null,
  // The last refused save's field, marked in its editor until that editor's draft changes.
  fieldError: null as FieldError | null,
});

export const profilesDirty = computed(() => isProfilesDirty(state.loadedSettings, state.profileDraft));
export const rulesDirty = computed(() => isRulesDirty(state.loadedSettings, state.rulesDraft));
export const dirty = computed(() => profilesDirty.value || rulesDirty.value);
export const appBusy = computed(() => state.snapshot?.busy ?? false);

export const toastDurations = { normal: 3500, error: 7000 };
let toastTimer: ReturnType<typeof setTimeout> | undefined;

export function showToast(text: string, error = false): void {
  clearTimeout(toastTimer);
  state.toast = { id: Date.now(), text, error };
  toastTimer = setTimeout(hideToast, error ? toastDurations.error : toastDurations.normal);
}

export function hideToast(): void {
  clearTimeout(toastTimer);
  toastTimer = undefined;
  state.toast = null;
}

export function errorToast(error: unknown): void {
  showToast(errorText(error), true);
}

// Every change of `dirty` is reported; nothing is sent while it stays false from the start.
watch(dirty, (value) => {
  desktopApi.setDirty(value).catch(errorToast);
});

function loadServices(): void {
  desktopApi.services().then(
    (services) => {
      state.serviceList = services;
      state.serviceListError = '';
    },
    (error) => {
      state.serviceListError = errorText(error);
    },
  );
}

export async function loadState(): Promise<void> {
  state.loading = true;
  state.loadError = '';
  const [snapshot, settings] = await Promise.allSettled([desktopApi.snapshot(), desktopApi.settings()]);
  if (snapshot.status === 'rejected') {
    state.loadError = errorText(snapshot.reason);
  } else if (settings.status === 'rejected') {
    state.loadError = errorText(settings.reason);
  } else {
    try {
      // Copy first, so that a malformed reply changes nothing and shows as a load error.
      const profileDraft = deepCopy(settings.value.profiles);
      const rulesDraft = { zones: settings.value.zones, addresses: settings.value.addresses };
      state.snapshot = snapshot.value;
      state.loadedSettings = settings.value;
      state.profileDraft = profileDraft;
      state.rulesDraft = rulesDraft;
      loadServices();
    } catch (error) {
      state.loadError = errorText(error);
    }
  }
  state.loading = false;
}

let started = false;
let unlisteners: Unlisten[] = [];

async function onWindowCloseRequested(request: CloseRequest): Promise<void> {
  request.preventDefault();
  if (dirty.value || state.saving) {
    state.pendingLeave = 'close';
    return;
  }
  const { destroyWindow } = await import('../bridge/window');
  await destroyWindow().catch(errorToast);
}

function onQuitRequested(): void {
  if (dirty.value || state.saving) {
    state.pendingLeave = 'quit';
    return;
  }
  desktopApi.confirmQuit().catch(errorToast);
}

export async function startDesktop(): Promise<void> {
  if (started) return;
  started = true;
  await loadState();
  if (insideShell()) {
    try {
      const { onCloseRequested } = await import('../bridge/window');
      unlisteners.push(await onCloseRequested((request) => void onWindowCloseRequested(request)));
      unlisteners.push(
        await listenEvent(
          'desktop-state',
          isSnapshot,
          (payload) => {
            state.snapshot = payload;
          },
          errorToast,
        ),
      );
      unlisteners.push(
        await listenEvent('open-journal', noPayload, () => {
          state.journalOpen = true;
        }),
      );
      unlisteners.push(
        await listenEvent('close-requested', noPayload, () => {
          state.pendingLeave = 'close';
        }),
      );
      unlisteners.push(await listenEvent('quit-requested', noPayload, onQuitRequested));
      if (!started) return stopDesktop();
      // A state sent before the listener existed would otherwise be missed.
      state.snapshot = await desktopApi.snapshot();
    } catch {
      // The start-up stops here: without ui_ready the shell keeps the window in the background.
      return;
    }
  }
  await desktopApi.ready().catch(() => {});
}

export function stopDesktop(): void {
  for (const unlisten of unlisteners) unlisten();
  unlisteners = [];
  started = false;
}

// Command-W / Control-W anywhere in the page.
export function handleCloseShortcut(event: KeyboardEvent): void {
  if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== 'w') return;
  event.preventDefault();
  if (dirty.value) {
    state.pendingLeave = 'close';
  } else if (insideShell()) {
    import('../bridge/window').then((w) => w.closeWindow()).catch(errorToast);
  }
}

// The native side is told "nothing unsaved" first, so that it lets the window or the application go.
// If the quit or the destroy is then refused, the page is still there with its drafts: tell the
// native side again that changes are unsaved.
export async function discardAndLeave(): Promise<void> {
  const leave = state.pendingLeave;
  if (!leave || state.leaving || state.saving) return;
  state.leaving = true;
  try {
    await desktopApi.setDirty(false);
  } catch (error) {
    errorToast(error);
    state.leaving = false;
    return;
  }
  state.pendingLeave = null;
  try {
    if (leave === 'quit') {
      await desktopApi.confirmQuit();
    } else if (insideShell()) {
      const { destroyWindow } = await import('../bridge/window');
      await destroyWindow();
    }
  } catch (error) {
    errorToast(error);
    if (dirty.value) await desktopApi.setDirty(true).catch(errorToast);
  } finally {
    state.leaving = false;
  }
}

// A change of a draft clears its editor's mark.
watch(
  () => state.profileDraft,
  () => {
    if (state.fieldError?.scope === 'profiles') state.fieldError = null;
  },
  { deep: true },
);
watch(
  () => state.rulesDraft,
  () => {
    if (state.fieldError?.scope === 'rules') state.fieldError = null;
  },
  { deep: true },
);

function refuse(problem: FieldError): void {
  state.fieldError = problem;
  showToast(problem.message, true);
}

// Controls are disabled while a save runs, which drops the keyboard focus; it goes back where it was
// unless a refusal marks a field, which takes it instead.
async function keepingFocus(scope: FieldError['scope'], save: () => Promise<void>): Promise<void> {
  const focused = document.activeElement;
  state.saving = true;
  try {
    await save();
  } finally {
    state.saving = false;
  }
  await nextTick();
  if (state.fieldError?.scope === scope) return;
  const lost = document.activeElement === null || document.activeElement === document.body;
  if (lost && focused instanceof HTMLElement && focused !== document.body && focused.isConnected) {
    focused.focus({ preventScroll: true });
  }
}

export async function saveProfileDraft(): Promise<void> {
  if (!state.profileDraft || state.saving || !profilesDirty.value) return;
  const draft = state.profileDraft;
  const badTimeout = timeoutProblem(draft.items);
  if (badTimeout) return refuse(badTimeout);
  await keepingFocus('profiles', async () => {
    try {
      const saved = await desktopApi.saveProfiles(deepCopy(draft));
      if (state.loadedSettings) {
        state.loadedSettings.profiles = deepCopy(saved);
        state.loadedSettings.recovery = false;
      }
      state.profileDraft = deepCopy(saved);
      showToast('Профили сохранены');
    } catch (error) {
      const field = commandField(error);
      const message = errorText(error);
      if (field) refuse({ scope: 'profiles', profile: profileOfMessage(message, draft.items), field, message });
      else errorToast(error);
    }
  });
}

export async function saveRulesDraft(): Promise<void> {
  if (state.saving || !rulesDirty.value) return;
  await keepingFocus('rules', async () => {
    try {
      const [zones, addresses] = await desktopApi.saveRules(state.rulesDraft.zones, state.rulesDraft.addresses);
      if (state.loadedSettings) {
        state.loadedSettings.zones = zones;
        state.loadedSettings.addresses = addresses;
      }
      state.rulesDraft = { zones, addresses };
      showToast('Правила сохранены. Служба применит изменения автоматически.');
    } catch (error) {
      const field = commandField(error);
      if (field === 'zones' || field === 'addresses') {
        refuse({ scope: 'rules', profile: null, field, message: errorText(error) });
      } else {
        errorToast(error);
      }
    }
  });
}

export function runAction(action: string): void {
  desktopApi.action(action).catch(errorToast);
}
