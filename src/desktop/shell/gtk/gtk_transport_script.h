#pragma once
// The transport injected into the page's top frame at document start: commands as script messages
// to the "brivel" handler, answers and events evaluated by the native side into the two functions
// it keeps. The page cannot reach them except through the frozen transport.
#include <string_view>

namespace brivel::desktop::gtk {

inline constexpr std::string_view kTransportScript = R"JS((() => {
  'use strict';
  if (location.protocol !== 'brivel:' || window.top !== window) return;
  const channel = window.webkit.messageHandlers.brivel;
  const pending = new Map();
  const listeners = new Map();
  const closeHandlers = new Set();
  let next = 1;
  function send(kind, name, args) {
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ id, kind, name, args: args ?? {} }));
    });
  }
  Object.defineProperty(window, '__brivel_native', { value: Object.freeze({
    answer(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
    },
    closeRequested() {
      let prevented = false;
      const request = { preventDefault() { prevented = true; } };
      for (const handler of [...closeHandlers]) handler(request);
      if (!prevented) send('window', 'destroy');
    },
  }) });
  window.__BRIVEL_TRANSPORT__ = Object.freeze({
    invoke: (command, args) => send('command', command, args),
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    window: Object.freeze({
      async onCloseRequested(handler) {
        closeHandlers.add(handler);
        await send('window', 'close-hook');
        return () => closeHandlers.delete(handler);
      },
      destroy: async () => { await send('window', 'destroy'); },
      close: async () => { await send('window', 'close'); },
      startDragging: async () => { await send('window', 'start-dragging'); },
      setTheme: async (theme) => { await send('window', 'set-theme', { theme }); },
    }),
  });
})();
)JS";

}  // namespace brivel::desktop::gtk
