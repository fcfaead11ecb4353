// Whether the phone can reach the service: the address it is shown (followed
// while the machine's addresses change, or picked by the person), the
// firewall's hints, and the backup folder offered in place of a folder
// inside it, as the control's state (the view in reach-view.test.js).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addressLabel, createControl } from '../src/control.js';
import { stubBridge } from '../dev/stub-bridge.js';
import { decodeQr } from './qr-decode.js';
import { CLEAR, DOCKER, FOLDER, RUNNING, WIFI, WIRED, connectivity, stats } from './reach-fixtures.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function running(handlers) {
  const bridge = stubBridge({ get_status: () => RUNNING, get_network_stats: stats, ...handlers });
  const control = createControl(bridge);
  await control.mount();
  await vi.advanceTimersByTimeAsync(0);
  return { bridge, control, state: control.state };
}

describe('the address shown to the phone', () => {
  it('follows the machine to another network: the address and the QR code change by themselves', async () => {
    let answer = connectivity('192.168.1.20', [WIFI, DOCKER]);
    const { state, control } = await running({ get_connectivity: () => answer });
    expect(state.addresses).toEqual([WIFI, DOCKER]);
    expect(decodeQr(state.qrImage).text).toBe(`{"IP":"192.168.1.20","path":"${FOLDER}"}`);

    answer = connectivity('10.0.0.9', [WIRED, DOCKER]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.lanIp).toBe('10.0.0.9');
    await vi.waitFor(() => expect(decodeQr(state.qrImage).text).toBe(`{"IP":"10.0.0.9","path":"${FOLDER}"}`));
    control.unmount();
  });

  it('is the one the person picks; a refused pick is shown in the error box', async () => {
    let chosen = '192.168.1.20';
    const { bridge, state, control } = await running({
      get_connectivity: () => connectivity(chosen, [WIFI, DOCKER]),
      choose_lan_ip: ({ address }) => {
        if (address === '10.9.9.9') throw '所选地址已不在本机的局域网地址中：10.9.9.9';
        chosen = address;
        return { ...RUNNING, lan_ip: address };
      },
    });
    await control.chooseAddress('172.17.0.1');
    expect(bridge.calls.find((c) => c.cmd === 'choose_lan_ip').args).toEqual({ address: '172.17.0.1' });
    expect(decodeQr(state.qrImage).text).toBe(`{"IP":"172.17.0.1","path":"${FOLDER}"}`);
    await control.chooseAddress('10.9.9.9');
    expect([state.lanIp, state.error]).toEqual(['172.17.0.1', '所选地址已不在本机的局域网地址中：10.9.9.9']);
    control.unmount();
  });

  it('is labelled with its interface and kind', () => {
    expect([WIFI, WIRED, DOCKER, { address: '10.8.0.2', interface: 'tun0', kind: 'tunnel' }].map(addressLabel)).toEqual([
      '192.168.1.20（wlan0 · Wi-Fi）',
      '10.0.0.9（enp3s0 · 以太网）',
      '172.17.0.1（docker0 · 虚拟网桥）',
      '10.8.0.2（tun0 · 隧道/VPN）',
    ]);
  });
});

describe('the firewall', () => {
  it('asks firewalld to open the port, shows the wait, and the hint goes once it is open', async () => {
    let firewall = { ...CLEAR, firewalld: 'blocked', zone: 'public' };
    let release;
    const { state, control } = await running({
      get_connectivity: () => connectivity('192.168.1.20', [WIFI], firewall),
      open_firewall_port: () =>
        new Promise((resolve) => {
          release = () => {
            firewall = { ...firewall, firewalld: 'open' };
            resolve(connectivity('192.168.1.20', [WIFI], firewall));
          };
        }),
    });
    expect(state.firewall.firewalld).toBe('blocked');
    const opening = control.openFirewall();
    expect(state.openingPort).toBe(true);
    release();
    await opening;
    expect([state.openingPort, state.firewall.firewalld, state.error]).toEqual([false, 'open', '']);
    control.unmount();
  });

  it('shows a refused opening in the error box and keeps the hint', async () => {
    const firewall = { ...CLEAR, firewalld: 'blocked', zone: 'public' };
    const { state, control } = await running({
      get_connectivity: () => connectivity('192.168.1.20', [WIFI], firewall),
      open_firewall_port: () => Promise.reject('防火墙未能放行 5100/tcp: Not authorized'),
    });
    await control.openFirewall();
    expect([state.error, state.firewall.firewalld, state.openingPort]).toEqual([
      '防火墙未能放行 5100/tcp: Not authorized',
      'blocked',
      false,
    ]);
    control.unmount();
  });

  it('copies the ufw command', async () => {
    const written = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: async (text) => written.push(text) } });
    const { state, control } = await running({
      get_connectivity: () => connectivity('192.168.1.20', [WIFI], { ...CLEAR, ufw_enabled: true }),
    });
    await control.copyUfwCommand();
    expect([written, state.copied]).toEqual([['sudo ufw allow 5100/tcp'], true]);
    vi.unstubAllGlobals();
    control.unmount();
  });
});

describe('a folder inside a backup folder', () => {
  it('is refused, its backup folder is offered and taken with one press', async () => {
    const inside = `${FOLDER}/origin`;
    const refusal = `所选文件夹位于备份文件夹 ${FOLDER} 之内，不能作为备份文件夹。请选择备份文件夹本身：${FOLDER}`;
    const bridge = stubBridge({
      get_status: () => ({ folder: null, running: false, lan_ip: null }),
      'dialog.open': () => inside,
      set_folder: ({ path }) => {
        if (path === inside) throw refusal;
        return null;
      },
      find_backup_folder: ({ path }) => (path === inside ? FOLDER : null),
      get_disk_space: () => null,
    });
    const control = createControl(bridge);
    await control.mount();
    await control.chooseFolder();
    expect([control.state.folder, control.state.error, control.state.offeredFolder]).toEqual(['', refusal, FOLDER]);
    await control.useOfferedFolder();
    expect([control.state.folder, control.state.error, control.state.offeredFolder]).toEqual([FOLDER, '', '']);
  });
});
