// The page's own window, loaded only when first needed (closing, destroying, theming the window).
import { currentTransport, type CloseRequest, type Unlisten } from './transport';

const noop: Unlisten = () => {};

export async function onCloseRequested(handler: (request: CloseRequest) => void): Promise<Unlisten> {
  const transport = currentTransport();
  return transport ? transport.window.onCloseRequested(handler) : noop;
}

export async function destroyWindow(): Promise<void> {
  await currentTransport()?.window.destroy();
}

export async function closeWindow(): Promise<void> {
  await currentTransport()?.window.close();
}

export async function setWindowTheme(theme: 'dark' | 'light' | null): Promise<void> {
  await currentTransport()?.window.setTheme(theme);
}

export async function startDragging(): Promise<void> {
  await currentTransport()?.window.startDragging();
}
