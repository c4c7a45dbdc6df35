/*
 * Gives the page a client for the host's HTTP endpoints, held as one string constant. Commands go
 * out as JSON POSTs, and the parsed reply becomes the promise's value, or its rejection for any
 * status but 200. Events come back over one long-lived fetch, whose text is cut into blocks and
 * handed to the handlers registered by name. Both directions send the same key, and registering a
 * handler is what opens the event stream.
 */
#pragma once
// The loopback host's transport, served as /__brivel/transport.js: it reads the window's key from
// the page address's fragment (then removes it from the address bar), keeps it in the tab's session
// storage for reloads, and implements the page's Transport over fetch.
#include <string_view>

namespace brivel::desktop::loopback {

// Names only the script's own address: the endpoints it calls are written out inside the script
// text.
inline constexpr std::string_view kTransportPath = "/__brivel/transport.js";
// The script spells this header itself, as X-Brivel-Key, so a rename must be made in both places.
// The difference in case is harmless because HTTP header names ignore it.
inline constexpr std::string_view kKeyHeader = "x-brivel-key";

// Without a key in the fragment or the session storage the script returns early and
// window.__BRIVEL_TRANSPORT__ stays undefined. Callers of connect() share one promise, resolved by
// the first block with no event name or by a status other than 200, which also ends the loop; a
// dropped stream is reopened after 500 ms. The buffer keeps a partial block until its blank line
// arrives: "event: a\ndata: 1\n\n" gives name "a" and payload 1. Handlers are copied before the
// calls, so one may unregister itself meanwhile. A close request destroys the window unless a
// handler calls preventDefault() synchronously.
inline constexpr std::string_view kTransportScript = R"JS((() => {
  'use strict';
  const found = /^#key=([0-9a-f]{64})$/.exec(location.hash);
  if (found) {
    sessionStorage.setItem('brivel-key', found[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  const key = sessionStorage.getItem('brivel-key');
  if (!key) return;
  const headers = { 'Content-Type': 'application/json', 'X-Brivel-Key': key };
  async function post(path, body) {
    const response = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body ?? {}), cache: 'no-store' });
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    if (response.status === 200) return value;
    throw value;
  }
  const listeners = new Map();
  const closeHandlers = new Set();
  function deliver(name, data) {
    let payload = null;
    try { payload = data === '' ? null : JSON.parse(data); } catch { return; }
    if (name === 'brivel:close-requested') {
      let prevented = false;
      const request = { preventDefault() { prevented = true; } };
      for (const handler of [...closeHandlers]) handler(request);
      if (!prevented) post('/__brivel/window/destroy');
      return;
    }
    for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
  }
  let connected = null;
  function connect() {
    if (connected) return connected;
    connected = new Promise((ready) => {
      (async () => {
        for (;;) {
          try {
            const response = await fetch('/__brivel/events', { headers: { 'X-Brivel-Key': key }, cache: 'no-store' });
            if (response.status !== 200) { ready(); return; }
            const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
            let buffer = '';
            for (;;) {
              const { value, done } = await reader.read();
              if (done) break;
              buffer += value;
              let end;
              while ((end = buffer.indexOf('\n\n')) >= 0) {
                const block = buffer.slice(0, end);
                buffer = buffer.slice(end + 2);
                let name = '';
                const data = [];
                for (const line of block.split('\n')) {
                  if (line.startsWith('event: ')) name = line.slice(7);
                  else if (line.startsWith('data: ')) data.push(line.slice(6));
                }
                if (name === '') ready();
                else deliver(name, data.join('\n'));
              }
            }
          } catch {}
          await new Promise((wait) => setTimeout(wait, 500));
        }
      })();
    });
    return connected;
  }
  window.__BRIVEL_TRANSPORT__ = Object.freeze({
    invoke: (command, args) => post('/__brivel/invoke/' + encodeURIComponent(command), args),
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      await connect();
      return () => listeners.get(event)?.delete(handler);
    },
    window: Object.freeze({
      async onCloseRequested(handler) {
        closeHandlers.add(handler);
        await connect();
        return () => closeHandlers.delete(handler);
      },
      destroy: async () => { await post('/__brivel/window/destroy'); },
      close: async () => { await post('/__brivel/window/close'); },
      startDragging: async () => { await post('/__brivel/window/start-dragging'); },
      setTheme: async (theme) => { await post('/__brivel/window/set-theme', { theme }); },
    }),
  });
})();
)JS";

}  // namespace brivel::desktop::loopback
