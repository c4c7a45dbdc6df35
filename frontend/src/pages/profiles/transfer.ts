// Importing and exporting one profile through the native file panels.
import { desktopApi } from '../../bridge/desktopApi';
import { appBusy, errorToast, showToast, state } from '../../state/store';
import { deepCopy } from '../../state/dirty';
import { appendImported, maxProfiles } from './profileList';

export const listChangedMessage = 'Список профилей изменился. Повторите импорт.';

export async function transferProfile(kind: 'import' | 'export'): Promise<void> {
  const draft = state.profileDraft;
  if (!draft || state.transferring || appBusy.value || state.saving) return;
  if (kind === 'import' && draft.items.length >= maxProfiles) return;
  state.transferring = true;
  try {
    if (kind === 'export') {
      const profile = draft.items[draft.active];
      if (profile && (await desktopApi.exportProfile(deepCopy(profile)))) showToast('Профиль экспортирован');
      return;
    }
    const imported = await desktopApi.importProfile();
    if (!imported) return;
    // The panel was open while the page lived on: a save or a reload may have replaced the draft.
    if (state.profileDraft !== draft || state.saving || draft.items.length >= maxProfiles) {
      throw new Error(listChangedMessage);
    }
    const name = appendImported(draft, imported);
    showToast(`Профиль «${name}» добавлен. Нажмите «Сохранить», чтобы применить его.`);
  } catch (error) {
    errorToast(error);
  } finally {
    state.transferring = false;
  }
}
