// The page's only way to the native side: the shell injects `window.vantrel`
// ({ invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten })
// before any page script runs. invoke rejects with the error text.

export const LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

// Outside the window (a plain browser) there is nothing to talk to: every
// call fails instead of pretending to succeed.
const MISSING = Object.freeze({
  invoke: () => Promise.reject('native bridge unavailable'),
  listen: () => () => {},
});

export function nativeBridge() {
  return (typeof window !== 'undefined' && window.vantrel) || MISSING;
}

// The text of a rejection: the shell rejects with a string; anything else
// (an exception inside the page) is shown by its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// "file:line:column" of one stack frame, in either engine's format
// ("fn@http://host/assets/x.js:1:20" or "    at fn (http://host/x.js:1:20)");
// the trimmed frame itself when it has no such tail.
export function frameLocation(frame) {
  const text = frame.trim();
  const match = /([^/\s(@]+:\d+:\d+)\)?$/.exec(text);
  return match ? match[1] : text;
}

// The location of the code that called the function `depth` frames above
// this one. Engines differ in whether the stack starts with an "Error" line.
export function callerLocation(depth) {
  const stack = new Error().stack || '';
  const frames = stack.split('\n').filter((line) => /:\d+:\d+\)?\s*$/.test(line));
  const frame = frames[depth + 1];
  return frame ? frameLocation(frame) : 'unknown';
}

// A logger that writes page log lines through the log command. Logging never
// fails the caller: a refused write is dropped.
export function makeLogger(bridge) {
  const write = (level, message) => {
    const location = callerLocation(2);
    Promise.resolve()
      .then(() => bridge.invoke('log.write', { level, message, location }))
      .catch(() => {});
  };
  // Block bodies on purpose: WebKit's engine drops the frame of a function
  // that returns another call's result (a tail call), which would shift the
  // caller's frame by one.
  return {
    info(message) {
      write(LogLevel.Info, message);
    },
    error(message) {
      write(LogLevel.Error, message);
    },
  };
}
