// The channel between the page and the native side.
//
// The native shell injects its transport before the page's scripts run, as the global
// `__BRIVEL_TRANSPORT__` (the shell's message channel inside the window, or the loopback HTTP channel
// for tests of the real commands). Without it the page runs "outside the shell": every command fails
// with the connection message and no listener is registered.

export type Unlisten = () => void;

export interface CloseRequest {
  preventDefault(): void;
}

export interface Transport {
  // Resolves with the command's JSON reply; rejects with its JSON error value.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  window: {
    onCloseRequested(handler: (request: CloseRequest) => void): Promise<Unlisten>;
    destroy(): Promise<void>;
    close(): Promise<void>;
    // Starts moving the window with the pointer; called on a primary press in a drag region. WebKit
    // shells ignore "-webkit-app-region", so the page asks for the drag itself.
    startDragging(): Promise<void>;
    // null clears the window's own theme, so the window follows the system.
    setTheme(theme: 'dark' | 'light' | null): Promise<void>;
  };
}

declare global {
  interface Window {
    __BRIVEL_TRANSPORT__?: Transport;
  }
}

export function currentTransport(): Transport | null {
  return typeof window !== 'undefined' && window.__BRIVEL_TRANSPORT__ ? window.__BRIVEL_TRANSPORT__ : null;
}

export function insideShell(): boolean {
  return currentTransport() !== null;
}
