// A stand-in for the shell's `window.vantrel`, for tests and for viewing the
// page in a browser. Never part of the built page.
//
// handlers: { [command]: (args) => result }; a handler that throws rejects the
// call with what it threw (the shell rejects with the error text). Every call
// is recorded in `calls`.
export function stubBridge(handlers = {}) {
  const table = { 'log.write': () => null, ...handlers };
  const calls = [];
  const listeners = [];
  return {
    calls,
    handlers: table,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = table[cmd];
      if (!handler) return Promise.reject(`unknown command: ${cmd}`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      listeners.push({ event, handler });
      return () => {
        const at = listeners.findIndex((l) => l.handler === handler);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    // Delivers an event of the shell to the page's listeners.
    emit(event, payload) {
      for (const l of listeners.filter((entry) => entry.event === event)) l.handler({ event, payload });
    },
    // The commands called, log lines left out.
    commands() {
      return calls.filter((c) => c.cmd !== 'log.write').map((c) => c.cmd);
    },
    logs() {
      return calls.filter((c) => c.cmd === 'log.write').map((c) => c.args);
    },
  };
}

// A promise with its resolve and reject exposed, for replies that arrive later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
