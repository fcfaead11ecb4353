// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, nextTick } from 'vue';
import App from '../src/App.vue';
import { deferred, stubBridge } from '../dev/stub-bridge.js';

// The view is checked here; the QR image itself in the control and QR tests.
// A readable stand-in keeps the payload visible in the image's address.
vi.mock('../src/qr.js', async (original) => ({
  ...(await original()),
  qrImage: async (payload) => `data:text/plain,${encodeURIComponent(payload)}`,
}));
const shownPayload = (root) => decodeURIComponent(root.querySelector('.qr-image').getAttribute('src').slice(16));

let app = null;

// Lets every reply and the re-render settle (all of them are promise steps).
async function settle() {
  for (let i = 0; i < 5; i += 1) await vi.advanceTimersByTimeAsync(0);
  await nextTick();
}

async function render(handlers, act = async () => {}) {
  const bridge = stubBridge(handlers);
  const root = document.createElement('div');
  document.body.append(root);
  app = createApp(App, { bridge });
  app.mount(root);
  await settle();
  await act(root);
  await settle();
  return { root, bridge };
}

const text = (root, selector) => root.querySelector(selector)?.textContent.trim() ?? null;
const click = (root, selector) => root.querySelector(selector).click();

// What a person sees in each state of the page.
function view(root) {
  const start = root.querySelector('.btn-start');
  return {
    folder: text(root, '.folder-path'),
    folderSet: root.querySelector('.folder-path').classList.contains('set'),
    dotRunning: root.querySelector('.status-dot').classList.contains('running'),
    title: text(root, '.status-title'),
    subtitle: text(root, '.status-subtitle'),
    speeds: [...root.querySelectorAll('.speed-value')].map((e) => e.textContent),
    error: text(root, '.error-box'),
    button: [start.textContent.trim(), start.disabled, start.classList.contains('running')],
    waiting: text(root, '.empty-state'),
    qr: root.querySelector('.qr-image')?.getAttribute('alt') ?? null,
    address: text(root, '.addr-text'),
  };
}

const NOT_STARTED = {
  dotRunning: false,
  title: '未启动',
  subtitle: '选择文件夹后启动服务',
  speeds: [],
  waiting: '📱等待启动选择备份目录并启动服务后二维码将在此显示，手机扫码即可连接',
  qr: null,
  address: null,
};
const READY = { folder: '/home/ana/Backup', running: false, lan_ip: null };
const stats = () => ({ bytes_uploaded: 3072, bytes_downloaded: 0 });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  app?.unmount();
  app = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('the page in each state', () => {
  it.each([
    {
      state: 'no folder',
      handlers: { get_status: () => ({ folder: null, running: false, lan_ip: null }) },
      view: { ...NOT_STARTED, folder: '尚未选择文件夹', folderSet: false, error: null, button: ['启动备份服务', false, false] },
    },
    {
      state: 'no folder, start pressed',
      handlers: { get_status: () => ({ folder: null, running: false, lan_ip: null }) },
      act: (root) => click(root, '.btn-start'),
      view: { ...NOT_STARTED, folder: '尚未选择文件夹', folderSet: false, error: '未选择备份文件夹，不能启动备份服务！', button: ['启动备份服务', false, false] },
    },
    {
      state: 'folder chosen',
      handlers: { get_status: () => READY },
      view: { ...NOT_STARTED, folder: READY.folder, folderSet: true, error: null, button: ['启动备份服务', false, false] },
    },
    {
      state: 'starting',
      handlers: { get_status: () => READY, start_service: () => deferred().promise },
      act: (root) => click(root, '.btn-start'),
      view: { ...NOT_STARTED, folder: READY.folder, folderSet: true, error: null, button: ['启动中…', true, false] },
    },
    {
      state: 'start failed',
      handlers: { get_status: () => READY, start_service: () => { throw '请确定电脑已经连网？'; } },
      act: (root) => click(root, '.btn-start'),
      view: { ...NOT_STARTED, folder: READY.folder, folderSet: true, error: '请确定电脑已经连网？', button: ['启动备份服务', false, false] },
    },
    {
      state: 'running',
      handlers: { get_status: () => READY, start_service: () => ({ ...READY, running: true, lan_ip: '192.168.1.20' }), get_network_stats: stats },
      act: (root) => click(root, '.btn-start'),
      view: {
        folder: READY.folder,
        folderSet: true,
        dotRunning: true,
        title: '服务运行中',
        subtitle: 'http://192.168.1.20:5100',
        speeds: ['0 KB/s', '1.5 KB/s'],
        error: null,
        button: ['服务运行中', true, true],
        waiting: null,
        qr: '二维码',
        address: 'http://192.168.1.20:5100',
      },
    },
  ])('$state', async ({ handlers, act, view: expected }) => {
    const { root } = await render(handlers, act);
    expect(view(root)).toEqual(expected);
  });

  it('shows the fixed parts of the left panel', async () => {
    const { root } = await render({ get_status: () => READY });
    expect(text(root, '.brand-name')).toBe('Vantrel');
    expect(text(root, '.brand-version')).toBe('v0.4.5 · 局域网照片备份');
    expect([...root.querySelectorAll('.section-label')].map((e) => e.textContent)).toEqual(['备份目录', '服务状态']);
    expect(text(root, '.btn-folder')).toBe('选择文件夹');
    expect([...root.querySelectorAll('.tip')].map((e) => e.textContent)).toEqual([
      '!电脑与手机需在同一路由器下',
      '!Windows 需在防火墙放行 5100 端口或关闭防火墙',
    ]);
  });

  it('keeps the folder button enabled while running, and the QR code on the folder of the start', async () => {
    const { root, bridge } = await render({
      get_status: () => ({ ...READY, running: true, lan_ip: '10.0.0.5' }),
      get_network_stats: stats,
      'dialog.open': () => '/other',
      set_folder: () => null,
    });
    expect(shownPayload(root)).toBe('{"IP":"10.0.0.5","path":"/home/ana/Backup"}');
    // WebKit's window snapshots leave out images still being decoded off the
    // main thread, and the end-to-end test reads the QR code from one.
    expect([...root.querySelectorAll('img')].map((i) => i.getAttribute('decoding'))).toEqual(['sync', 'sync', 'sync']);
    expect(root.querySelector('.btn-folder').disabled).toBe(false);
    click(root, '.btn-folder');
    await settle();
    expect(text(root, '.folder-path')).toBe('/other');
    expect(shownPayload(root)).toBe('{"IP":"10.0.0.5","path":"/home/ana/Backup"}');
    expect(bridge.commands()).toContain('set_folder');
  });
});
