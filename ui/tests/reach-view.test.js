// @vitest-environment jsdom
// What the page shows about the phone reaching the service: the firewall's
// hints, the neutral same-network tip, the list of addresses to pick from.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, nextTick } from 'vue';
import App from '../src/App.vue';
import { stubBridge } from '../dev/stub-bridge.js';
import { CLEAR, DOCKER, RUNNING, WIFI, connectivity, stats } from './reach-fixtures.js';

// The QR image itself is checked in reach.test.js; a readable stand-in here.
vi.mock('../src/qr.js', async (original) => ({
  ...(await original()),
  qrImage: async (payload) => `data:text/plain,${encodeURIComponent(payload)}`,
}));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('what the page shows', () => {
  let app = null;
  afterEach(() => {
    app?.unmount();
    app = null;
    document.body.innerHTML = '';
  });

  async function render(handlers) {
    const bridge = stubBridge({ get_status: () => RUNNING, get_network_stats: stats, ...handlers });
    const root = document.createElement('div');
    document.body.append(root);
    app = createApp(App, { bridge });
    app.mount(root);
    await settle();
    return { root, bridge };
  }
  // Lets every reply and the re-render settle (all of them are promise steps).
  async function settle() {
    for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(0);
    await nextTick();
  }
  const hints = (root) => [...root.querySelectorAll('.reach-hint')].map((e) => e.textContent.replace(/\s+/g, ' ').trim());

  it.each([
    { name: 'nothing blocks', firewall: CLEAR, hints: [] },
    {
      name: 'firewalld blocks',
      firewall: { ...CLEAR, firewalld: 'blocked', zone: 'public' },
      hints: ['防火墙（firewalld，区域 public）未放行 5100 端口，手机无法连接。 放行 5100 端口'],
    },
    { name: 'firewalld lets it in', firewall: { ...CLEAR, firewalld: 'open', zone: 'home' }, hints: [] },
    {
      name: 'ufw is on',
      firewall: { ...CLEAR, ufw_enabled: true },
      hints: ['ufw 防火墙已启用。若手机无法连接，请在终端运行：sudo ufw allow 5100/tcp复制'],
    },
  ])('$name', async ({ firewall, hints: expected }) => {
    const { root } = await render({ get_connectivity: () => connectivity('192.168.1.20', [WIFI], firewall) });
    expect(hints(root)).toEqual(expected);
    expect(root.textContent).not.toContain('Windows');
  });

  it('offers every address in a list when there are several, and a pick reaches the native side', async () => {
    const { root, bridge } = await render({
      get_connectivity: () => connectivity('192.168.1.20', [WIFI, DOCKER]),
      choose_lan_ip: ({ address }) => ({ ...RUNNING, lan_ip: address }),
    });
    const select = root.querySelector('.addr-select');
    expect([...select.options].map((o) => [o.value, o.textContent.trim()])).toEqual([
      ['192.168.1.20', '192.168.1.20（wlan0 · Wi-Fi）'],
      ['172.17.0.1', '172.17.0.1（docker0 · 虚拟网桥）'],
    ]);
    select.value = '172.17.0.1';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'choose_lan_ip').map((c) => c.args)).toEqual([{ address: '172.17.0.1' }]);
    expect(root.querySelector('.addr-text').textContent).toBe('http://172.17.0.1:5100');
  });

  it('shows no list with a single address', async () => {
    const { root } = await render({ get_connectivity: () => connectivity('192.168.1.20', [WIFI]) });
    expect(root.querySelector('.addr-select')).toBeNull();
  });
});
