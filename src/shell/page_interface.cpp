/*
 * Supplies the script that connects a page to the shell in both directions. Calls leave as POST
 * requests and settle from the JSON reply, while native events enter through `dispatch`, which
 * hands the payload to the handlers stored under that event name. Listening needs both paths: a
 * command registers the event first, and the id it returns keys the handler.
 */
#include "shell/core.h"

namespace pelsar::shell::detail {

// window.__PELSAR__: commands over ipc://localhost, native events, the app version and the
// window requests the web UI makes. Defined only in the top frame on the asset origin.
const char* page_interface_script() {
    // A non-OK reply rejects with its parsed JSON value, and an empty reply counts as null.
    // `invokeBytes` sets its content type last, so caller headers spelled the same way cannot
    // replace it. Unlistening removes the entry before the command is sent, so events stop at
    // once; if the command fails, a silent entry goes back so that the call can be repeated.
    // `dispatch` walks a copy, which lets handlers add or remove listeners. A close request
    // destroys the window unless the handler yields exactly false; undefined or an exception still
    // closes it.
    return R"JS((() => {
  if (window !== window.top || window.location.origin !== 'pelsar://localhost') return;
  if (window.__PELSAR__) return;
  const base = 'ipc://localhost/';
  const post = async (command, body, headers) => {
    const response = await fetch(base + encodeURIComponent(command), {
      method: 'POST', body, headers, cache: 'no-store',
    });
    const text = await response.text();
    const value = text.length ? JSON.parse(text) : null;
    if (response.ok) return value;
    throw value;
  };
  const invoke = (command, args) =>
    post(command, JSON.stringify(args === undefined ? {} : args), { 'Content-Type': 'application/json' });
  const invokeBytes = (command, body, headers) =>
    post(command, body, Object.assign({}, headers || {}, { 'Content-Type': 'application/octet-stream' }));

  const listeners = new Map();
  const listen = async (event, handler) => {
    const id = await invoke('plugin:event|listen', { event });
    listeners.set(id, { event, handler });
    return async () => {
      if (!listeners.has(id)) return;
      listeners.delete(id);
      try {
        await invoke('plugin:event|unlisten', { event, eventId: id });
      } catch (error) {
        listeners.set(id, { event, handler: () => {} });
        throw error;
      }
    };
  };
  const dispatch = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try { entry.handler(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__PELSAR_INTERNAL__', { value: Object.freeze({ dispatch }) });

  const destroy = () => invoke('plugin:window|destroy').then(() => undefined);
  const shell = {
    invoke,
    invokeBytes,
    listen,
    app: Object.freeze({ version: () => invoke('plugin:app|version') }),
    window: Object.freeze({
      hide: () => invoke('plugin:window|hide').then(() => undefined),
      destroy,
      setFullscreen: (active) => invoke('plugin:window|set_fullscreen', { value: active === true })
        .then(() => undefined),
      onFocusChanged: (handler) => listen('window:focus', (focused) => handler(focused === true)),
      onCloseRequested: (handler) => listen('window:close-requested', async () => {
        let close = true;
        try { close = (await handler()) !== false; } catch (error) { console.error(error); }
        if (close) await destroy();
      }),
    }),
  };
  Object.defineProperty(window, '__PELSAR__', { value: Object.freeze(shell), enumerable: true });
})();
)JS";
}

}  // namespace pelsar::shell::detail
