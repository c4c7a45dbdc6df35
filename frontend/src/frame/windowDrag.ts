// Window dragging by the drag regions (the sidebar's top strip and the header): a primary press on
// the region itself or on its text, never on a control inside it, asks the shell to move the window.
const controls = 'button, a, input, select, textarea, summary, [role="button"], [tabindex]';

export function startsWindowDrag(event: MouseEvent): boolean {
  if (event.button !== 0 || event.detail > 1) return false;
  const target = event.target instanceof Element ? event.target : null;
  const region = target?.closest('.drag-region');
  if (!target || !region) return false;
  const control = target.closest(controls);
  return !control || !region.contains(control);
}

export function handleDragPress(event: MouseEvent): void {
  if (!startsWindowDrag(event)) return;
  // A shell that cannot drag leaves the window where it is; there is nothing to tell the user.
  import('../bridge/window').then((w) => w.startDragging()).catch(() => {});
}
