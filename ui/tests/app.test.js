// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, nextTick } from 'vue';
import App from '../src/App.vue';
import { VERSION } from '../src/control.js';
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
    stop: root.querySelector('.btn-stop') ? [text(root, '.btn-stop'), root.querySelector('.btn-stop').disabled] : null,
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
  stop: null,
};
const READY = { folder: '/home/ana/Backup', running: false, lan_ip: null };
const RUNNING = { ...READY, running: true, lan_ip: '192.168.1.20' };
const stats = () => ({ bytes_uploaded: 3072, bytes_downloaded: 0 });
// A service that is stopped until the page starts it, then reports `running`.
function startable(running) {
  let started = false;
  return {
    get_status: () => (started ? running : READY),
    start_service: () => { started = true; return running; },
    get_network_stats: stats,
  };
}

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
      handlers: startable({ ...READY, running: true, lan_ip: '192.168.1.20' }),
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
        stop: ['停止服务', false],
      },
    },
    {
      state: 'stopping',
      handlers: { get_status: () => RUNNING, get_network_stats: stats, stop_service: () => deferred().promise },
      act: (root) => click(root, '.btn-stop'),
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
        stop: ['停止中…', true],
      },
    },
    {
      state: 'stopped',
      handlers: { get_status: () => RUNNING, get_network_stats: stats, stop_service: () => READY },
      act: (root) => click(root, '.btn-stop'),
      view: { ...NOT_STARTED, folder: READY.folder, folderSet: true, error: null, button: ['启动备份服务', false, false] },
    },
    {
      state: 'stop failed',
      handlers: { get_status: () => RUNNING, get_network_stats: stats, stop_service: () => { throw '停止失败'; } },
      act: (root) => click(root, '.btn-stop'),
      view: {
        folder: READY.folder,
        folderSet: true,
        dotRunning: true,
        title: '服务运行中',
        subtitle: 'http://192.168.1.20:5100',
        speeds: ['0 KB/s', '1.5 KB/s'],
        error: '停止失败',
        button: ['服务运行中', true, true],
        waiting: null,
        qr: '二维码',
        address: 'http://192.168.1.20:5100',
        stop: ['停止服务', false],
      },
    },
  ])('$state', async ({ handlers, act, view: expected }) => {
    const { root } = await render(handlers, act);
    expect(view(root)).toEqual(expected);
  });

  it('stops the service: the poll ends, and a start serves again', async () => {
    let running = true;
    const { root, bridge } = await render({
      get_status: () => (running ? RUNNING : READY),
      get_network_stats: stats,
      stop_service: () => { running = false; return READY; },
      start_service: () => { running = true; return RUNNING; },
    });
    expect(vi.getTimerCount()).toBe(1);
    click(root, '.btn-stop');
    await settle();
    expect(vi.getTimerCount(), 'the status is still watched').toBe(1);
    expect(root.querySelector('.qr-image')).toBeNull();
    const stopped = bridge.commands().length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(bridge.commands().slice(stopped), 'a stopped service is asked its status only')
      .toEqual(['get_status', 'get_status', 'get_status']);
    click(root, '.btn-start');
    await settle();
    expect(view(root)).toMatchObject({ title: '服务运行中', stop: ['停止服务', false], qr: '二维码' });
    expect(bridge.commands().filter((c) => c.endsWith('_service'))).toEqual(['stop_service', 'start_service']);
  });

  it('offers to keep the computer awake, and says why', async () => {
    let always = false;
    const { root, bridge } = await render({
      get_status: () => READY,
      get_keep_awake: () => ({ always, held: false }),
      set_keep_awake: (args) => {
        always = args.always;
        return { always, held: false };
      },
    });
    const box = () => root.querySelector('.keep-awake-box');
    expect(text(root, '.keep-awake')).toBe('保持电脑唤醒，以便随时备份');
    expect(text(root, '.keep-awake-note')).toBe('电脑睡眠时无法接收备份');
    expect(box().checked).toBe(false);
    box().click();
    await settle();
    expect(box().checked).toBe(true);
    box().click();
    await settle();
    expect(box().checked).toBe(false);
    expect(bridge.calls.filter((c) => c.cmd === 'set_keep_awake').map((c) => c.args)).toEqual([
      { always: true }, { always: false },
    ]);
  });

  it('shows no checkbox when the choice cannot be read, but still says why backups stop', async () => {
    const { root } = await render({ get_status: () => READY });
    expect(root.querySelector('.keep-awake')).toBeNull();
    expect(text(root, '.keep-awake-note')).toBe('电脑睡眠时无法接收备份');
  });

  it('shows the fixed parts of the left panel', async () => {
    const { root } = await render({ get_status: () => READY });
    expect(text(root, '.brand-name')).toBe('Vantrel');
    expect(VERSION).toMatch(/^\d+\.\d+\.\d+$/);
    expect(text(root, '.brand-version')).toBe(`v${VERSION} · 局域网照片备份`);
    expect([...root.querySelectorAll('.section-label')].map((e) => e.textContent)).toEqual(['备份目录', '服务状态']);
    expect(text(root, '.btn-folder')).toBe('选择文件夹');
    // One neutral tip; no warning before anything is known to block the phone.
    expect([...root.querySelectorAll('.tip')].map((e) => [e.textContent, e.classList.contains('neutral')])).toEqual([
      ['i电脑与手机需在同一路由器下', true],
    ]);
    expect(root.querySelector('.reach-hint')).toBeNull();
  });

  it('keeps the folder button enabled while running, asks before a switch, and the QR code follows it', async () => {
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
    // A folder chosen while running is asked about first: a no keeps the served one.
    click(root, '.btn-folder');
    await settle();
    expect(text(root, '.folder-confirm p')).toBe('备份服务正在运行。更换后，手机的备份将存入：/other');
    expect(text(root, '.folder-path')).toBe('/home/ana/Backup');
    click(root, '.btn-keep-folder');
    await settle();
    expect(root.querySelector('.folder-confirm')).toBeNull();
    expect(bridge.commands()).not.toContain('set_folder');
    // A yes switches, and the QR code follows.
    click(root, '.btn-folder');
    await settle();
    click(root, '.btn-confirm-folder');
    await settle();
    expect(root.querySelector('.folder-confirm')).toBeNull();
    expect(text(root, '.folder-path')).toBe('/other');
    expect(shownPayload(root)).toBe('{"IP":"10.0.0.5","path":"/other"}');
    expect(bridge.commands()).toContain('set_folder');
  });
});

describe('room left, transfers and the library', () => {
  const NOW_S = 1765792800;
  const RUNNING = { ...READY, running: true, lan_ip: '192.168.1.20' };
  const DISK = { free_bytes: 123.4 * 1024 ** 3, total_bytes: 1.8 * 1024 ** 4, low: false };
  const transfer = (direction, name, bytes, total) => ({ direction, name, bytes, total });
  const OVERVIEW = {
    revision: 7, items: 1234, photos: 1000, videos: 200, live_photos: 30, other_items: 4,
    total_bytes: 38.6 * 1024 ** 3, newest_at: NOW_S - 180,
    newest: [
      { id: 'A4', kind: 'video', preview: '2026-12/VID 0004.JPG', backed_up_at: NOW_S - 180 },
      { id: 'A3', kind: 'live_photo', preview: '2026-12/家庭#1.JPG', backed_up_at: NOW_S - 240 },
      { id: 'A2', kind: 'photo', preview: null, backed_up_at: NOW_S - 300 },
      { id: 'A1', kind: 'other', preview: 'scan.JPG', backed_up_at: NOW_S - 360 },
    ],
  };
  const running = (handlers) => ({
    get_status: () => RUNNING,
    get_network_stats: stats,
    get_disk_space: () => DISK,
    get_library_overview: () => OVERVIEW,
    get_transfers: () => [],
    ...handlers,
  });
  const disk = (root) => {
    const line = root.querySelector('.disk-space');
    return line && [line.textContent, line.classList.contains('low')];
  };
  const rows = (root) => [...root.querySelectorAll('.transfer')].map((row) => ({
    direction: row.classList.contains('download') ? 'download' : 'upload',
    name: text(row, '.transfer-name'),
    amount: text(row, '.transfer-bytes'),
    bar: row.querySelector('.transfer-bar').classList.contains('indeterminate')
      ? 'no fraction' : row.querySelector('.transfer-fill').style.width,
  }));

  beforeEach(() => vi.setSystemTime(NOW_S * 1000));

  it.each([
    { state: 'no folder', handlers: { get_status: () => ({ folder: null, running: false, lan_ip: null }) }, line: null },
    { state: 'no room figures (null)', handlers: { get_status: () => READY, get_disk_space: () => null }, line: null },
    { state: 'folder chosen', handlers: { get_status: () => READY, get_disk_space: () => DISK }, line: ['剩余空间 123.4 GB / 共 1.8 TB', false] },
    {
      state: 'nearly full',
      handlers: running({ get_disk_space: () => ({ free_bytes: 1536 * 1024 ** 2, total_bytes: 500 * 1024 ** 3, low: true }) }),
      line: ['剩余空间 1.5 GB / 共 500.0 GB', true],
    },
    {
      state: 'the disk gone while serving',
      handlers: running({ get_disk_space: () => ({ free_bytes: 0, total_bytes: 0, low: false, storage: 'disconnected' }) }),
      line: ['备份磁盘已断开', true],
    },
    {
      state: 'another disk at the folder\'s place',
      handlers: running({ get_disk_space: () => ({ free_bytes: 0, total_bytes: 0, low: false, storage: 'foreign' }) }),
      line: ['这不是原来的备份磁盘', true],
    },
    {
      state: 'a read-only disk',
      handlers: running({ get_disk_space: () => ({ ...DISK, storage: 'read_only' }) }),
      line: ['只读：仅可恢复 · 剩余空间 123.4 GB / 共 1.8 TB', true],
    },
  ])('the room left: $state', async ({ handlers, line }) => {
    const { root } = await render(handlers);
    expect(disk(root)).toEqual(line);
  });

  it('offers another disk at the folder\'s place as the backup disk only on the person\'s word', async () => {
    let storage = 'foreign';
    const { root, bridge } = await render(running({
      get_disk_space: () => ({ free_bytes: 0, total_bytes: 0, low: false, storage }),
      accept_backup_disk: () => {
        storage = 'writable';
        return null;
      },
    }));
    expect(disk(root)).toEqual(['这不是原来的备份磁盘', true]);
    expect(text(root, '.btn-accept-disk')).toBe('使用这块磁盘作为备份磁盘');
    expect(bridge.calls.some((c) => c.cmd === 'accept_backup_disk')).toBe(false);

    click(root, '.btn-accept-disk');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'accept_backup_disk')).toHaveLength(1);
    expect(disk(root)).toEqual(['剩余空间 0 B / 共 0 B', false]);
    expect(root.querySelector('.btn-accept-disk')).toBeNull();
  });

  it.each([
    { how: 'udisks2 unmounts it', ejected: { unmounted: true, drive: 'powered_off' }, notice: '备份磁盘已卸载，可以拔下' },
    {
      how: 'the person unmounts it',
      ejected: { unmounted: false, drive: 'left_on' },
      notice: '备份磁盘已停止使用；请先卸载（umount）磁盘，再拔下',
    },
  ])('ejects the backup disk on the person\'s word, shows it gone, and serves it once back: $how',
    async ({ ejected, notice }) => {
      let storage = 'writable';
      const { root, bridge } = await render(running({
        get_disk_space: () => ({ ...DISK, storage }),
        eject_backup_disk: () => {
          storage = 'disconnected';
          return ejected;
        },
      }));
      expect(text(root, '.btn-eject-disk')).toBe('安全移除备份磁盘');
      expect(bridge.calls.some((c) => c.cmd === 'eject_backup_disk')).toBe(false);

      click(root, '.btn-eject-disk');
      await settle();
      expect(bridge.calls.filter((c) => c.cmd === 'eject_backup_disk')).toHaveLength(1);
      expect(text(root, '.eject-notice')).toBe(notice);
      expect(disk(root)).toEqual(['备份磁盘已断开', true]);
      expect(root.querySelector('.btn-eject-disk')).toBeNull();

      storage = 'writable'; // the same disk mounted again
      await vi.advanceTimersByTimeAsync(2000);
      await settle();
      expect(root.querySelector('.eject-notice')).toBeNull();
      expect(disk(root)).toEqual(['剩余空间 123.4 GB / 共 1.8 TB', false]);
      expect(text(root, '.btn-eject-disk')).toBe('安全移除备份磁盘');
    });

  it('shows why the disk could not be ejected yet and lets the person try again', async () => {
    let storage = 'writable';
    let busy = true;
    const { root, bridge } = await render(running({
      get_disk_space: () => ({ ...DISK, storage }),
      eject_backup_disk: () => {
        storage = 'disconnected'; // the service takes no writes from the first try on
        if (busy) throw new Error('备份磁盘上仍有文件在使用中（可能是正在进行的下载），请稍后再试');
        return { unmounted: true, drive: 'powered_off' };
      },
    }));
    click(root, '.btn-eject-disk');
    await settle();
    expect(text(root, '.error-box')).toBe('备份磁盘上仍有文件在使用中（可能是正在进行的下载），请稍后再试');
    expect(root.querySelector('.eject-notice')).toBeNull();
    expect(disk(root)).toEqual(['备份磁盘已断开', true]);

    busy = false; // the download ended
    click(root, '.btn-eject-disk');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'eject_backup_disk')).toHaveLength(2);
    expect(root.querySelector('.error-box')).toBeNull();
    expect(text(root, '.eject-notice')).toBe('备份磁盘已卸载，可以拔下');
    expect(root.querySelector('.btn-eject-disk')).toBeNull();
  });

  it('keeps the offer and shows why when the disk cannot be accepted', async () => {
    const { root } = await render(running({
      get_disk_space: () => ({ free_bytes: 0, total_bytes: 0, low: false, storage: 'foreign' }),
      accept_backup_disk: () => {
        throw new Error('初始化存储失败: 只读文件系统');
      },
    }));
    click(root, '.btn-accept-disk');
    await settle();
    expect(text(root, '.error-box')).toBe('初始化存储失败: 只读文件系统');
    expect(text(root, '.btn-accept-disk')).toBe('使用这块磁盘作为备份磁盘');
  });

  it('shows three transfers with their amounts and bars, then counts the rest', async () => {
    const { root } = await render(running({
      get_transfers: () => [
        transfer('upload', 'IMG_0001.JPG', 1024 * 1024, 4 * 1024 * 1024),
        transfer('download', '', 512 * 1024, null),
        transfer('upload', 'IMG_0002.JPG', 0, 0),
        transfer('upload', 'IMG_0003.JPG', 0, 100),
        transfer('download', 'IMG_0004.JPG', 0, 100),
      ],
    }));
    expect(rows(root)).toEqual([
      { direction: 'upload', name: 'IMG_0001.JPG', amount: '1.0 MB / 4.0 MB', bar: '25%' },
      { direction: 'download', name: '…', amount: '512.0 KB', bar: 'no fraction' },
      { direction: 'upload', name: 'IMG_0002.JPG', amount: '0 B / 0 B', bar: 'no fraction' },
    ]);
    expect(text(root, '.transfer-more')).toBe('另有 2 个传输');
  });

  it('shows no transfer rows when there are none, nor while the service is stopped', async () => {
    const busy = () => [transfer('upload', 'IMG_0001.JPG', 1, 2)];
    expect((await render(running({ get_transfers: () => [] }))).root.querySelector('.transfer-list')).toBe(null);
    app.unmount();
    const { root } = await render({ get_status: () => READY, get_transfers: busy, get_disk_space: () => DISK });
    expect(root.querySelector('.transfer-list')).toBe(null);
  });

  it('shows the library card with its figures, the latest backup in words and the newest previews', async () => {
    const { root } = await render(running());
    const panel = root.querySelector('.right-panel .library-panel');
    expect(text(panel, '.section-label')).toBe('图库');
    expect([...panel.querySelectorAll('.library-figure')].map((f) => f.textContent)).toEqual([
      '照片1000', '视频200', '实况照片30', '总大小38.6 GB',
    ]);
    expect(text(panel, '.library-latest')).toBe('最近备份3 分钟前');
    expect([...panel.querySelectorAll('.thumb')].map((t) => ({
      src: t.querySelector('img')?.getAttribute('src') ?? null,
      badge: t.querySelector('.thumb-badge')?.classList[1] ?? null,
    }))).toEqual([
      { src: 'vantrel://preview/2026-12/VID%200004.JPG', badge: 'video' },
      { src: 'vantrel://preview/2026-12/%E5%AE%B6%E5%BA%AD%231.JPG', badge: 'live' },
      { src: null, badge: null },
      { src: 'vantrel://preview/scan.JPG', badge: null },
    ]);
  });

  it.each([
    { state: 'empty library', reply: { ...OVERVIEW, items: 0, photos: 0, videos: 0, live_photos: 0, total_bytes: 0, newest_at: null, newest: [] }, latest: '最近备份尚无备份', thumbs: 0 },
    { state: 'no overview (null)', reply: null, latest: null, thumbs: 0 },
  ])('library card: $state', async ({ reply, latest, thumbs }) => {
    const { root } = await render(running({ get_library_overview: () => reply }));
    expect(text(root, '.library-latest')).toBe(latest);
    expect(root.querySelectorAll('.thumb')).toHaveLength(thumbs);
    expect(root.querySelector('.qr-panel')).not.toBe(null);
  });

  // Noon UTC, so that the local date is the same in every time zone the tests run in.
  const DEC_22_NOON = 1797940800;
  const KEPT_FOLDER = '/home/ana/Backup/.replaced';
  const kept = (fields) => ({ count: 0, folder: KEPT_FOLDER, bytes: 0, yielded: 0, next_yield_at: null, room_refused_at: null, ...fields });
  const NOTE = '保留 30 天；空间不足时，超过 7 天的可让出';
  it.each([
    { state: 'none kept', reply: kept({}), line: `已保留的被替换原件0${NOTE}已让出 0`, held: null, button: false },
    { state: 'two kept', reply: kept({ count: 2, bytes: 2048 }), line: `已保留的被替换原件2${NOTE}已让出 0在文件夹中显示`, held: null, button: true },
    {
      state: 'two kept after three gave way', reply: kept({ count: 2, bytes: 2048, yielded: 3 }),
      line: `已保留的被替换原件2${NOTE}已让出 3在文件夹中显示`, held: null, button: true,
    },
    {
      state: 'an upload refused while young versions hold the room',
      reply: kept({ count: 9, bytes: 41 * 1024 * 1024, yielded: 4, next_yield_at: DEC_22_NOON, room_refused_at: DEC_22_NOON - 86400 }),
      line: `已保留的被替换原件9${NOTE}已让出 4在文件夹中显示`,
      held: '空间不足，新的上传被拒：被替换原件占用 41.0 MB，最早 2026-12-22 可让出',
      button: true,
    },
    {
      state: 'an upload refused with no version waiting to give way',
      reply: kept({ room_refused_at: DEC_22_NOON }),
      line: `已保留的被替换原件0${NOTE}已让出 0`,
      held: '空间不足，新的上传被拒：被替换原件占用 0 B，没有等待让出的旧版本',
      button: false,
    },
    { state: 'no answer', reply: null, line: null, held: null, button: false },
  ])('replaced originals: $state', async ({ reply, line, held, button }) => {
    const { root, bridge } = await render(running({ get_replaced_versions: () => reply, 'opener.reveal': () => null }));
    expect(text(root, '.library-replaced')?.replace(/\s+/g, '') ?? null).toBe(line?.replace(/\s+/g, '') ?? null);
    expect(text(root, '.library-room-held')).toBe(held);
    expect(root.querySelector('.library-replaced-reveal') !== null).toBe(button);
    if (button) {
      click(root, '.library-replaced-reveal');
      await settle();
      expect(bridge.calls.filter((c) => c.cmd === 'opener.reveal').map((c) => c.args)).toEqual([
        { path: '/home/ana/Backup/.replaced' },
      ]);
    }
  });

  it('keeps the image of every item already shown when newer ones arrive; the time in words follows the clock', async () => {
    let reply = OVERVIEW;
    const { root } = await render(running({ get_library_overview: () => reply }));
    const images = () => [...root.querySelectorAll('.thumb-image')];
    const before = new Map(images().map((img) => [img.getAttribute('src'), img]));
    await vi.advanceTimersByTimeAsync(120_000);
    await settle();
    expect(text(root, '.library-latest')).toBe('最近备份5 分钟前');

    const added = { id: 'A5', kind: 'photo', preview: '2026-12/IMG_0005.JPG', backed_up_at: NOW_S + 110 };
    reply = { ...OVERVIEW, revision: 8, newest_at: NOW_S + 110, newest: [added, ...OVERVIEW.newest] };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text(root, '.library-latest')).toBe('最近备份刚刚');
    const after = images();
    expect(after.map((img) => img.getAttribute('src'))).toEqual(['vantrel://preview/2026-12/IMG_0005.JPG', ...before.keys()]);
    expect(after.slice(1).every((img) => before.get(img.getAttribute('src')) === img)).toBe(true);
  });
});

describe('closing the window during uploads', () => {
  it('asks first, and each answer goes to the shell once', async () => {
    const { root, bridge } = await render({
      get_status: () => ({ ...READY, running: true, lan_ip: '192.168.1.20' }),
      get_background: () => ({ available: true, on: false, lingering: true, why_not: null }),
      get_network_stats: stats, get_transfers: () => [], get_library_overview: () => null,
      get_disk_space: () => null, get_connectivity: () => ({ lan_ip: '192.168.1.20', addresses: [], firewall: null }),
      get_replaced_versions: () => null, get_keep_awake: () => ({ always: false, held: false }),
      'window.finish_in_background': () => null, 'window.quit': () => null,
    });
    expect(root.querySelector('.close-confirm')).toBeNull();
    bridge.emit('window://close-requested', { receiving: 3 });
    await settle();
    expect(text(root, '#close-confirm-text')).toBe('正在接收 3 个文件，关闭窗口会中断备份');
    expect([text(root, '.btn-finish-background'), text(root, '.btn-quit')]).toEqual(['在后台完成本次备份', '退出']);
    click(root, '.btn-finish-background');
    await settle();
    expect(root.querySelector('.close-confirm')).toBeNull();
    bridge.emit('window://close-requested', { receiving: 1 });
    await settle();
    click(root, '.btn-quit');
    await settle();
    expect(bridge.commands().filter((c) => c.startsWith('window.'))).toEqual(['window.finish_in_background', 'window.quit']);
  });
});

describe('the condition in words and colour', () => {
  const condition = (state, reason = null, detail = null) => ({ state, reason, detail });
  const HELD = '备份文件夹正被另一个 Vantrel 服务使用：another（进程 42）。请先停止那个服务';
  // What the status card, the big button and the QR panel say in each condition.
  it.each([
    { name: 'stopped', status: { ...READY, condition: condition('stopped') },
      card: ['tone-stopped', '未启动', '选择文件夹后启动服务', null], button: ['启动备份服务', false], qr: null },
    { name: 'running', status: { ...RUNNING, condition: condition('running') },
      card: ['tone-ok', '服务运行中', 'http://192.168.1.20:5100', null], button: ['服务运行中', true], qr: null },
    { name: 'disk gone', status: { ...RUNNING, condition: condition('paused', 'disk_gone') },
      card: ['tone-paused', '已暂停：备份磁盘已断开', 'http://192.168.1.20:5100', null], button: ['已暂停', true],
      next: '接回备份磁盘后自动继续', qr: '已暂停：备份磁盘已断开接回备份磁盘后自动继续' },
    { name: 'not the backup disk', status: { ...RUNNING, condition: condition('paused', 'not_backup_disk') },
      card: ['tone-paused', '已暂停：这不是原来的备份磁盘', 'http://192.168.1.20:5100', null], button: ['已暂停', true],
      next: '接回原来的备份磁盘后自动继续；也可以改用这块磁盘',
      qr: '已暂停：这不是原来的备份磁盘接回原来的备份磁盘后自动继续；也可以改用这块磁盘' },
    { name: 'read-only', status: { ...RUNNING, condition: condition('restore_only', 'read_only') },
      card: ['tone-restore', '仅可恢复：备份磁盘只读', 'http://192.168.1.20:5100', null], button: ['仅可恢复', true],
      next: '手机仍可取回已备份的文件；磁盘可写后才能继续备份',
      qr: '仅可恢复：备份磁盘只读手机仍可取回已备份的文件；磁盘可写后才能继续备份' },
    { name: 'no room', status: { ...RUNNING, condition: condition('failed', 'no_room') },
      card: ['tone-failed', '备份失败：备份磁盘已满', 'http://192.168.1.20:5100', null], button: ['备份失败', true],
      next: '清理备份磁盘或换一块更大的磁盘后继续', qr: '备份失败：备份磁盘已满清理备份磁盘或换一块更大的磁盘后继续' },
    { name: 'waiting for the disk', status: { ...READY, condition: condition('paused', 'waiting_for_disk', '备份文件夹不存在: /srv/disk') },
      card: ['tone-paused', '已暂停：等待备份磁盘', '接上备份磁盘后自动开始', '备份文件夹不存在: /srv/disk'],
      button: ['等待备份磁盘', true], qr: null },
    { name: 'port held', status: { ...READY, condition: condition('failed', 'port_held', '无法绑定 0.0.0.0:5100') },
      card: ['tone-failed', '启动失败：端口已被占用', '关闭占用端口的程序后，再启动备份服务', '无法绑定 0.0.0.0:5100'],
      button: ['重新启动', false], qr: null },
    { name: 'folder held', status: { ...READY, condition: condition('failed', 'folder_held', HELD) },
      card: ['tone-failed', '启动失败：备份文件夹正被使用', '先停止正在使用这个文件夹的另一个备份服务，再启动', HELD],
      button: ['重新启动', false], qr: null },
  ])('$name', async ({ status, card, button, next, qr }) => {
    const { root } = await render({ get_status: () => status, get_network_stats: stats });
    const row = root.querySelector('.status-row');
    const start = root.querySelector('.btn-start');
    expect([[...row.classList].find((c) => c.startsWith('tone-')), text(root, '.status-title'),
      text(root, '.status-subtitle'), text(root, '.status-detail')]).toEqual(card);
    expect(text(root, '.status-next')).toBe(next ?? null);
    expect([start.textContent.trim(), start.disabled]).toEqual(button);
    expect(text(root, '.qr-condition')).toBe(qr);
    if (status.running) expect(root.querySelector('.qr-image'), 'the code stays').not.toBeNull();
  });

  it('follows the condition as the poll finds it, and the start refused', async () => {
    let status = { ...RUNNING, condition: condition('running') };
    const { root } = await render({ get_status: () => status, get_network_stats: stats });
    status = { ...RUNNING, condition: condition('paused', 'disk_gone') };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text(root, '.status-title')).toBe('已暂停：备份磁盘已断开');
    status = { ...RUNNING, condition: condition('running') };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text(root, '.status-title')).toBe('服务运行中');
    expect(text(root, '.qr-condition')).toBeNull();
  });

  it('shows why a start was refused once the error box is gone', async () => {
    const refusal = '无法绑定 0.0.0.0:5100（端口可能被占用）';
    let status = READY;
    const { root } = await render({
      get_status: () => status,
      start_service: () => {
        status = { ...READY, condition: condition('failed', 'port_held', refusal) };
        throw refusal;
      },
    });
    click(root, '.btn-start');
    await settle();
    expect([text(root, '.status-title'), text(root, '.error-box'), text(root, '.status-detail')])
      .toEqual(['启动失败：端口已被占用', refusal, null]);
  });
});

// WCAG AA: text in the condition's colours reads at 4.5:1 at least on every
// background it is shown on; white among them stands for the big button's
// white text on each colour.
describe('contrast of the condition colours', () => {
  const css = readFileSync(`${process.cwd()}/src/styles.css`, 'utf8'); // the page's own folder
  const token = (name) => css.match(new RegExp(`${name}:\\s*(#[0-9a-fA-F]{6})`))[1];
  const luminance = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const backgrounds = ['#ffffff', '#f9f9fb', '#f5f5f7', '#fff8eb', '#fff4f3', '#f0f6fd'];
  it.each(['--ok-strong', '--paused-strong', '--restore-strong', '--failed-strong', '--text-secondary'])(
    '%s', (name) => {
      for (const background of backgrounds) {
        expect(contrast(token(name), background), `${name} on ${background}`).toBeGreaterThanOrEqual(4.5);
      }
    },
  );
});

describe('the backup sessions', () => {
  const NOW_S = 1_766_052_000; // a fixed clock: the ages in words do not drift
  const SESSIONS = {
    current: [{
      address: '192.168.1.23', user_agent: 'okhttp/4', started_at: NOW_S - 190, last_upload_at: NOW_S - 5,
      elapsed_seconds: 190, items: 12, bytes: 36_909_875, replaced: 0, rate: 1_572_864,
      failures: [{ name: 'IMG_0007.HEIC', reason: '备份磁盘已断开', at: NOW_S - 60 },
        { name: '', reason: '备份文件夹不能写入', at: NOW_S - 30 }], failure_count: 2,
    }],
    recent: [{
      address: '192.168.1.40', user_agent: 'okhttp/4', started_at: NOW_S - 7200, ended_at: NOW_S - 6900,
      items: 300, bytes: 1_073_741_824, replaced: 250, failures: [], failure_count: 0,
    }],
    devices: [
      { address: '192.168.1.23', last_backup_at: NOW_S - 5 },
      { address: '192.168.1.40', last_backup_at: NOW_S - 7200 },
    ],
  };

  it('shows the running session, its failed items and why, the latest ones and each device', async () => {
    vi.setSystemTime(NOW_S * 1000);
    const { root } = await render({ get_status: () => RUNNING, get_network_stats: stats, get_sessions: () => SESSIONS });
    // Each element's own pieces, one space between them.
    const lines = (selector) => [...root.querySelectorAll(selector)].map((e) => (e.children.length
      ? [...e.children].map((c) => c.textContent.trim()).join(' ') : e.textContent).replace(/\s+/g, ' ').trim());
    expect([lines('.session-current .session-head'), lines('.session-current .session-figures'),
      lines('.session-failures li')]).toEqual([
      ['设备 192.168.1.23 正在备份'],
      ['12 项 · 35.2 MB · 失败 2 项 · 1.5 MB/s · 已用时 3 分 10 秒'],
      ['IMG_0007.HEIC：备份磁盘已断开', '一次上传：备份文件夹不能写入'],
    ]);
    expect(lines('.session-recent li')).toEqual([
      expect.stringMatching(/^设备 192\.168\.1\.40 \d\d-\d\d \d\d:\d\d，用时 5 分 0 秒 300 项 · 1\.0 GB · 替换原件 250 个$/),
    ]);
    expect(lines('.session-devices li')).toEqual(['设备 192.168.1.23 最近备份 刚刚', '设备 192.168.1.40 最近备份 2 小时前']);
  });

  it('says when no phone has backed up yet, and keeps the list when an answer is garbled', async () => {
    let answer = { current: [], recent: [], devices: [] };
    const { root } = await render({ get_status: () => RUNNING, get_network_stats: stats, get_sessions: () => answer });
    expect(text(root, '.session-none')).toBe('还没有手机来备份');
    answer = { current: 'nonsense' };
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(text(root, '.session-none')).toBe('还没有手机来备份');
  });
});

describe('the reading back of stored files', () => {
  const NOW_S = 1_766_052_000;
  const VERIFIED = {
    state: 'idle', reason: null, current: null,
    last: { started_at: NOW_S - 4000, finished_at: NOW_S - 3600, files_read: 1203, verified: 1200, baseline: 3,
      baseline_label: '基线（未曾校验）', damaged: 1, unreadable: 0, braked: false },
    damaged: [],
  };
  const ITEMS = [
    { id: 'A1/L0/001', names: ['IMG_0001.HEIC'], found_at: NOW_S - 3600, state: 'damaged' },
    { id: 'B2/L0/001', names: ['IMG_0002.JPG', 'IMG_0002.HEIC'], found_at: NOW_S - 9000, state: 'resend' },
  ];
  const lines = (root) => [...root.querySelectorAll('.damaged-items li')]
    .map((e) => [...e.children].map((c) => c.textContent.trim()).join(' '));

  it('shows the last pass, the files only baselined, and each damaged item with what the person may do', async () => {
    vi.setSystemTime(NOW_S * 1000);
    let items = ITEMS;
    const { root, bridge } = await render({
      get_status: () => RUNNING, get_network_stats: stats, get_verification: () => VERIFIED,
      get_damaged_items: () => ({ items }),
      resend_damaged_item: ({ id }) => {
        items = [{ ...ITEMS[0], state: id === ITEMS[0].id ? 'resend' : 'damaged' }, ITEMS[1]];
        return { items };
      },
    });
    expect(text(root, '.verification-summary')).toMatch(/^上次校验 \d\d-\d\d \d\d:\d\d：1200 个文件完好$/);
    expect(text(root, '.verification-baseline')).toBe('基线（未曾校验） 3 个');
    expect(lines(root)).toEqual([
      'IMG_0001.HEIC 此项已损坏：请用手机重新备份 让手机重新发送',
      'IMG_0002.JPG、IMG_0002.HEIC 等待手机重新发送',
    ]);
    expect(root.querySelector('.verification-panel').classList.contains('needs-choice')).toBe(true);
    click(root, '.btn-resend');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'resend_damaged_item')).toEqual([
      { cmd: 'resend_damaged_item', args: { id: 'A1/L0/001' } },
    ]);
    expect(lines(root)[0]).toBe('IMG_0001.HEIC 等待手机重新发送');
    expect(root.querySelector('.btn-resend')).toBeNull();
    expect(root.querySelector('.verification-panel').classList.contains('needs-choice')).toBe(false);
  });

  it('says why a pass braked, and keeps the list when an answer is garbled', async () => {
    let items = ITEMS.slice(0, 1);
    const { root } = await render({
      get_status: () => RUNNING, get_network_stats: stats,
      get_verification: () => ({ ...VERIFIED, state: 'braked' }), get_damaged_items: () => ({ items }),
    });
    expect(text(root, '.verification-summary')).toMatch(/^校验已停止：许多文件与备份时的校验值不符/);
    items = 'nonsense';
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(lines(root)).toEqual(['IMG_0001.HEIC 此项已损坏：请用手机重新备份 让手机重新发送']);
  });
});
