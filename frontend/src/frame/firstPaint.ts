// Runs `work` once the browser has painted what the document already holds (the frame written in
// index.html), so the window shows before the script's heavier start. A hidden window paints no
// frames: the fallback timer runs the work there.
export function afterFirstPaint(work: () => void, fallbackMs = 100): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    work();
  };
  if (!document.hidden) requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, document.hidden ? 0 : fallbackMs);
}
