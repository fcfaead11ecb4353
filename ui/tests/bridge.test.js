import { describe, expect, it } from 'vitest';
import { callerLocation, errorText, frameLocation } from '../src/bridge.js';

describe('frameLocation', () => {
  it.each([
    ['poll@vantrel://localhost/assets/index-Bx1.js:1:2345', 'index-Bx1.js:1:2345'],
    ['    at start (http://127.0.0.1:4173/assets/index-Bx1.js:1:99)', 'index-Bx1.js:1:99'],
    ['    at /work/ui/src/control.js:42:7', 'control.js:42:7'],
    ['@http://127.0.0.1/src/App.vue:42:7', 'App.vue:42:7'],
    ['  [native code]  ', '[native code]'],
  ])('%j -> %s', (frame, location) => {
    expect(frameLocation(frame)).toBe(location);
  });
});

describe('callerLocation', () => {
  it('names the line that called the function asking for it', () => {
    const whereAmI = () => callerLocation(1);
    const location = whereAmI(); const line = new Error().stack.split('\n')[1].match(/:(\d+):\d+/)[1];
    expect(location).toMatch(new RegExp(`^bridge\\.test\\.js:${line}:\\d+$`));
  });
});

describe('errorText', () => {
  it.each([
    ['所选路径不是有效目录', '所选路径不是有效目录'],
    [new Error('dialog failed'), 'dialog failed'],
    [null, 'null'],
  ])('%s', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
