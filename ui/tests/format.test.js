import { describe, expect, it } from 'vitest';
import { formatAge, formatBytes, formatRate, formatDuration } from '../src/format.js';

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

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_524, '1023.9 KB'],
    [1_048_575, '1.0 MB'], // would print as 1024.0 KB: the next unit instead
    [1_048_576, '1.0 MB'],
    [123.4 * 1024 ** 3, '123.4 GB'],
    [1.8 * 1024 ** 4, '1.8 TB'],
    [5 * 1024 ** 5, '5120.0 TB'], // no unit above TB
    [-1, '—'],
    [Number.NaN, '—'],
    [null, '—'],
  ])('%s B -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatAge', () => {
  // Local noon, so that the dates below are the same in every time zone.
  const NOW_MS = new Date(2026, 11, 15, 12).getTime();
  const NOW_S = NOW_MS / 1000;
  const MIN = 60;
  const HOUR = 3600;
  const DAY = 86400;
  it.each([
    [null, '尚无备份'],
    [NOW_S, '刚刚'],
    [NOW_S - 59, '刚刚'],
    [NOW_S + 300, '刚刚'], // a clock behind the native side's
    [NOW_S - MIN, '1 分钟前'],
    [NOW_S - (HOUR - 1), '59 分钟前'],
    [NOW_S - HOUR, '1 小时前'],
    [NOW_S - (DAY - 1), '23 小时前'],
    [NOW_S - DAY, '1 天前'],
    [NOW_S - (30 * DAY - 1), '29 天前'],
    [NOW_S - 30 * DAY, '2026-11-15'],
    [new Date(2026, 2, 5, 12).getTime() / 1000, '2026-03-05'],
  ])('%s -> %s', (at, text) => {
    expect(formatAge(at, NOW_MS)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0 秒'], [59.9, '59 秒'], [60, '1 分 0 秒'], [190, '3 分 10 秒'], [3599, '59 分 59 秒'],
    [3600, '1 小时 0 分'], [3900, '1 小时 5 分'], [-1, '\u2014'], [Number.NaN, '\u2014'],
  ])('%s s is %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});
