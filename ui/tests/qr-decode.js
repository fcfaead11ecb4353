import jsQR from 'jsqr';
import { PNG } from 'pngjs';

// Reads a PNG data URL back into text, as a phone's scanner would.
export function decodeQr(dataUrl) {
  const prefix = 'data:image/png;base64,';
  if (!dataUrl.startsWith(prefix)) return { png: null, text: null };
  const png = PNG.sync.read(Buffer.from(dataUrl.slice(prefix.length), 'base64'));
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return { png, text: code && new TextDecoder().decode(new Uint8Array(code.binaryData)) };
}
