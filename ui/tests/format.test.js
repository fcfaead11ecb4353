import { describe, expect, it } from 'vitest';
import { formatRate } from '../src/format.js';

describe('formatRate', () => {
  it.each([
    [0, '0 KB/s'],
    [1023, '0 KB/s'],
    [1023.5, '0 KB/s'], // half a byte: an odd difference over the 2 s interval
    [1024, '1.0 KB/s'],
    [1075, '1.0 KB/s'], // 1.0498 rounds down
    [1100, '1.1 KB/s'], // 1.0742 rounds up
    [1536, '1.5 KB/s'],
    [10240, '10.0 KB/s'],
    [1048575, '1024.0 KB/s'], // still below one mebibyte, rounded up in print
    [1048576, '1.0 MB/s'],
    [1572864, '1.5 MB/s'],
    [5 * 1024 ** 3, '5120.0 MB/s'],
  ])('%s B/s -> %s', (bytes, text) => {
    expect(formatRate(bytes)).toBe(text);
  });
});
