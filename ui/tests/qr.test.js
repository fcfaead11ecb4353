import { describe, expect, it } from 'vitest';
import { decodeQr } from './qr-decode.js';
import { qrImage, qrPayload } from '../src/qr.js';

describe('qrPayload', () => {
  it.each([
    ['192.168.1.20', '/home/ana/Backup', '{"IP":"192.168.1.20","path":"/home/ana/Backup"}'],
    ['10.0.0.5', '/srv/"quoted" dir', '{"IP":"10.0.0.5","path":"/srv/\\"quoted\\" dir"}'],
    ['10.0.0.5', 'D:\\照片\\2026', '{"IP":"10.0.0.5","path":"D:\\\\照片\\\\2026"}'],
    ['172.16.0.1', 'a\nb\tc', '{"IP":"172.16.0.1","path":"a\\nb\\tc"}'],
  ])('%s + %j', (ip, folder, text) => {
    expect(qrPayload(ip, folder)).toBe(text);
  });
});

describe('qrImage', () => {
  it('is a 300 px black-on-white PNG with a light quiet zone that decodes to the payload', async () => {
    const payload = qrPayload('192.168.1.20', 'D:\\备份\\"手机"');
    const { png, text } = decodeQr(await qrImage(payload));
    expect(text).toBe(payload);
    expect([png.width, png.height]).toEqual([300, 300]);
    const colours = new Set();
    for (let i = 0; i < png.data.length; i += 4) colours.add(png.data.readUInt32BE(i));
    expect([...colours].sort()).toEqual([0x000000ff, 0xffffffff]);
    // The quiet zone: the outermost rows and columns are light.
    for (let i = 0; i < 300; i += 1) {
      for (const [x, y] of [[i, 0], [0, i], [i, 299], [299, i]]) {
        expect(png.data.readUInt32BE((y * 300 + x) * 4)).toBe(0xffffffff);
      }
    }
  });
});
