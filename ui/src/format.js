// Texts of the page's figures: rates of the speed row, byte sizes, and how
// long ago the latest backup was. A rate is in bytes per second; below one
// kilobyte the row shows "0 KB/s" rather than a byte figure.

const KIB = 1024;
const MIB = 1024 * 1024;

export const NO_RATE = '\u2014'; // em dash: no figure yet

export function formatRate(bytesPerSecond) {
  const v = bytesPerSecond;
  if (v < KIB) return '0 KB/s';
  if (v / KIB < KIB) return `${(v / KIB).toFixed(1)} KB/s`;
  return `${(v / MIB).toFixed(1)} MB/s`;
}

// Byte sizes for the room left, the library and the transfers: 1024-based,
// one decimal from KB up. A figure that would print as "1024.0" of one unit
// is written in the next one instead.
const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return NO_RATE;
  if (bytes < KIB) return `${Math.floor(bytes)} B`;
  let value = bytes / KIB;
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && Number(value.toFixed(1)) >= KIB) {
    value /= KIB;
    unit += 1;
  }
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

const MINUTE_S = 60;
const HOUR_S = 60 * MINUTE_S;
const DAY_S = 24 * HOUR_S;
const WORDS_LIMIT_S = 30 * DAY_S;

// How long ago the latest backup was, in words, measured against nowMs; from
// 30 days on the local date. A time ahead of the clock counts as just now.
export function formatAge(unixSeconds, nowMs) {
  if (unixSeconds === null || unixSeconds === undefined || !Number.isFinite(unixSeconds)) return '尚无备份';
  const ago = nowMs / 1000 - unixSeconds;
  if (ago < MINUTE_S) return '刚刚';
  if (ago < HOUR_S) return `${Math.floor(ago / MINUTE_S)} 分钟前`;
  if (ago < DAY_S) return `${Math.floor(ago / HOUR_S)} 小时前`;
  if (ago < WORDS_LIMIT_S) return `${Math.floor(ago / DAY_S)} 天前`;
  const date = new Date(unixSeconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// A stretch of time in words: "45 秒", "3 分 10 秒", "1 小时 5 分".
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return NO_RATE;
  const s = Math.floor(seconds);
  if (s < MINUTE_S) return `${s} 秒`;
  if (s < HOUR_S) return `${Math.floor(s / MINUTE_S)} 分 ${s % MINUTE_S} 秒`;
  return `${Math.floor(s / HOUR_S)} 小时 ${Math.floor((s % HOUR_S) / MINUTE_S)} 分`;
}

// A moment as the local month, day and time: "12-18 10:02".
export function formatMoment(unixSeconds) {
  if (!Number.isFinite(unixSeconds)) return NO_RATE;
  const date = new Date(unixSeconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
