// Rate texts shown in the speed row. A rate is in bytes per second; below
// one kilobyte the row shows "0 KB/s" rather than a byte figure.

const KIB = 1024;
const MIB = 1024 * 1024;

export const NO_RATE = '\u2014'; // em dash: no figure yet

export function formatRate(bytesPerSecond) {
  const v = bytesPerSecond;
  if (v < KIB) return '0 KB/s';
  if (v / KIB < KIB) return `${(v / KIB).toFixed(1)} KB/s`;
  return `${(v / MIB).toFixed(1)} MB/s`;
}
