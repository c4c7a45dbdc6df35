// Start at login from the application tab. The request mark lives beside the store rather than in
// the tab, so leaving and re-opening the tab during a request cannot send a second one.
import { ref } from 'vue';
import { desktopApi } from '../../bridge/desktopApi';
import { errorToast, showToast, state } from '../../state/store';

export const autostartRunning = ref(false);

export async function setAutostart(enabled: boolean): Promise<void> {
  if (!state.loadedSettings || autostartRunning.value) return;
  autostartRunning.value = true;
  try {
    const reply = await desktopApi.setAutostart(enabled);
    if (state.loadedSettings) state.loadedSettings.autostart = reply;
    showToast(enabled ? 'Настройка автозапуска обновлена' : 'Автозапуск выключен');
  } catch (error) {
    errorToast(error);
  } finally {
    autostartRunning.value = false;
  }
}
