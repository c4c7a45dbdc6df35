// Command-S or Control-S while a page (or a tab of it) is shown. Pages are kept alive, so the
// listener follows the page's activation rather than its mounting.
import { onActivated, onBeforeUnmount, onDeactivated, onMounted } from 'vue';

export function isSaveShortcut(event: KeyboardEvent): boolean {
  return (event.metaKey || event.ctrlKey) && !event.altKey && event.key.toLowerCase() === 's';
}

export function useSaveShortcut(save: () => void): void {
  const onKeydown = (event: KeyboardEvent) => {
    if (!isSaveShortcut(event)) return;
    event.preventDefault();
    save();
  };
  let listening = false;
  const start = () => {
    if (!listening) window.addEventListener('keydown', onKeydown);
    listening = true;
  };
  const stop = () => {
    window.removeEventListener('keydown', onKeydown);
    listening = false;
  };
  onMounted(start);
  onActivated(start);
  onDeactivated(stop);
  onBeforeUnmount(stop);
}
