// The script injected into the page before any of its own scripts run: it
// defines window.vantrel = { invoke(cmd, args) -> Promise, listen(event,
// handler) -> unlisten } over the WebKit message handler "vantrel". Calls
// carry the id first ({"id":N,"cmd":...,"args":...}), as the bridge expects.
#pragma once

namespace vantrel::shell::gtk {

inline constexpr const char* bridge_script = R"JS(
(function () {
  'use strict';
  if (window.vantrel) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  window.vantrel = Object.freeze({
    invoke(cmd, args) {
      return new Promise(function (resolve, reject) {
        const id = nextId++;
        let message;
        try {
          message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (error) {
          reject('malformed call: ' + error.message);
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.webkit.messageHandlers.vantrel.postMessage(message);
        } catch (error) {
          pending.delete(id);
          reject('native bridge unavailable: ' + error.message);
        }
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = { handler: handler };
      listeners.get(event).add(entry);
      return function () {
        const entries = listeners.get(event);
        if (entries) entries.delete(entry);
      };
    },
    __answer(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    __emit(event, payload) {
      const entries = listeners.get(event);
      if (!entries) return;
      for (const entry of Array.from(entries)) {
        try { entry.handler({ event: event, payload: payload }); } catch (error) { console.error(error); }
      }
    },
  });
})();
)JS";

}  // namespace vantrel::shell::gtk
