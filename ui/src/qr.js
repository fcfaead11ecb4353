// The QR code that tells the phone app where to connect: the LAN address and
// the backup folder as compact JSON ("IP" first, then "path"), UTF-8 in the
// symbol. The port is not in it: the app always uses 5100.
import QRCode from 'qrcode';

export function qrPayload(lanIp, folder) {
  return JSON.stringify({ IP: lanIp, path: folder });
}

const QR_OPTIONS = Object.freeze({
  errorCorrectionLevel: 'M',
  margin: 2,
  width: 300,
  type: 'image/png',
  color: { dark: '#000000', light: '#ffffff' },
});

// Resolves with a PNG data URL; rejects when the text does not fit a symbol.
export function qrImage(payload) {
  return QRCode.toDataURL(payload, QR_OPTIONS);
}
