import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createControl, NO_FOLDER_ERROR } from '../src/control.js';
import { qrPayload } from '../src/qr.js';
import { deferred, stubBridge } from '../dev/stub-bridge.js';
import { decodeQr } from './qr-decode.js';

const STOPPED = { folder: null, running: false, lan_ip: null };
const READY = { folder: '/home/ana/Backup', running: false, lan_ip: null };
const RUNNING = { folder: '/home/ana/Backup', running: true, lan_ip: '192.168.1.20' };
const ERROR = 5;
const INFO = 3;
// The commands of one rate-poll tick, in the order they are called.
const TICK = [
  'get_network_stats', 'get_transfers', 'get_library_overview', 'get_disk_space', 'get_connectivity', 'get_replaced_versions',
  'get_status', 'get_sessions', 'get_verification', 'get_damaged_items',
];

async function mounted(handlers) {
  const bridge = stubBridge(handlers);
  const control = createControl(bridge);
  await control.mount();
  await vi.advanceTimersByTimeAsync(0);
  return { bridge, control, state: control.state };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('start', () => {
  it('without a folder refuses on the page and never calls the native side', async () => {
    const { bridge, control, state } = await mounted({ get_status: () => STOPPED });
    await control.start();
    expect(state.error).toBe(NO_FOLDER_ERROR);
    expect(bridge.commands()).toEqual(['get_background', 'get_status', 'get_keep_awake']);
    expect(bridge.logs()).toEqual([]);
  });

  it('disables itself while the start is under way, then shows the running service', async () => {
    const reply = deferred();
    let started = false;
    const { bridge, control, state } = await mounted({
      get_status: () => (started ? RUNNING : READY),
      start_service: () => reply.promise.then((status) => { started = true; return status; }),
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
    });
    state.error = 'left from before';
    const starting = control.start();
    expect([state.starting, state.error]).toEqual([true, '']);
    await control.start(); // a second press while starting does nothing
    expect(bridge.commands()).toEqual(['get_background', 'get_status', 'get_disk_space', 'get_keep_awake', 'start_service']);

    reply.resolve({ folder: null, running: true, lan_ip: '192.168.1.20' });
    await starting;
    expect(state).toMatchObject({ starting: false, running: true, lanIp: '192.168.1.20', folder: READY.folder });
    expect(decodeQr(state.qrImage).text).toBe(qrPayload('192.168.1.20', READY.folder));
    expect(bridge.commands()).toEqual(['get_background', 'get_status', 'get_disk_space', 'get_keep_awake', 'start_service', ...TICK]);
    expect(bridge.logs()).toEqual([
      { level: INFO, message: '启动服务成功: ip=192.168.1.20', location: expect.stringMatching(/^control\.js:\d+:\d+$/) },
    ]);
  });
});

describe('stop', () => {
  it('stops the running service once, ends the poll and keeps the folder', async () => {
    const reply = deferred();
    let running = true;
    const { bridge, control, state } = await mounted({
      get_status: () => (running ? RUNNING : READY),
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      stop_service: () => reply.promise.then((status) => { running = false; return status; }),
    });
    const stopping = control.stop();
    expect(state.stopping).toBe(true);
    await control.stop(); // a second press while stopping does nothing
    await control.start(); // nor does a start
    reply.resolve(READY);
    await stopping;
    expect(state).toMatchObject({ running: false, stopping: false, lanIp: '', qrImage: '', folder: READY.folder });
    expect(vi.getTimerCount(), 'only the status is watched').toBe(1);
    expect(bridge.commands().filter((c) => c.endsWith('_service'))).toEqual(['stop_service']);
    expect(bridge.logs().map((l) => [l.level, l.message])).toEqual([[INFO, '停止服务成功']]);
    await control.stop(); // a stopped service is not stopped again
    expect(bridge.commands().filter((c) => c === 'stop_service')).toHaveLength(1);
  });

  it('keeps the running view and shows why when the stop fails', async () => {
    const { control, state, bridge } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      stop_service: () => Promise.reject('停止失败'),
    });
    await control.stop();
    expect(state).toMatchObject({ running: true, stopping: false, error: '停止失败', lanIp: '192.168.1.20' });
    expect(vi.getTimerCount()).toBe(1);
    expect(bridge.logs().map((l) => [l.level, l.message])).toEqual([[ERROR, '停止服务失败: 停止失败']]);
  });
});

describe('keep awake', () => {
  it('reads the choice on mount and sets it, taking the native answer', async () => {
    const { bridge, control, state } = await mounted({
      get_status: () => READY,
      get_keep_awake: () => ({ always: false, held: false }),
      set_keep_awake: ({ always }) => ({ always, held: always }),
    });
    expect(state.keepAwake).toEqual({ always: false, held: false });
    await control.setKeepAwake(true);
    expect(state.keepAwake).toEqual({ always: true, held: true });
    expect(bridge.calls.at(-2)).toEqual({ cmd: 'set_keep_awake', args: { always: true } });
    expect(bridge.logs().map((l) => l.message)).toEqual(['保持电脑唤醒: 开启']);
  });

  it('keeps the choice shown when the native side refuses it', async () => {
    const { control, state } = await mounted({
      get_status: () => READY,
      get_keep_awake: () => ({ always: true, held: false }),
      set_keep_awake: () => Promise.reject('set_keep_awake needs the boolean argument "always"'),
    });
    await control.setKeepAwake(false);
    expect(state.keepAwake).toEqual({ always: true, held: false });
    expect(state.error).toBe('set_keep_awake needs the boolean argument "always"');
  });
});

describe('failures fill the error box and log at Error', () => {
  it.each([
    {
      name: 'set_folder refuses the path',
      act: (c) => c.chooseFolder(),
      handlers: { 'dialog.open': () => '/etc/passwd', set_folder: () => { throw '所选路径不是有效目录'; } },
      error: '所选路径不是有效目录',
      log: '选择备份目录失败: 所选路径不是有效目录',
    },
    {
      name: 'start_service finds no address',
      act: (c) => c.start(),
      handlers: { start_service: () => { throw '请确定电脑已经连网？'; } },
      error: '请确定电脑已经连网？',
      log: '启动服务失败: 请确定电脑已经连网？',
    },
    {
      name: 'start_service cannot prepare the folder',
      act: (c) => c.start(),
      handlers: { start_service: () => Promise.reject('初始化存储失败: Permission denied (os error 13)') },
      error: '初始化存储失败: Permission denied (os error 13)',
      log: '启动服务失败: 初始化存储失败: Permission denied (os error 13)',
    },
  ])('$name', async ({ act, handlers, error, log }) => {
    const { bridge, control, state } = await mounted({ get_status: () => READY, ...handlers });
    await act(control);
    expect(state).toMatchObject({ error, folder: READY.folder, running: false, starting: false, qrImage: '' });
    expect(bridge.logs()).toEqual([{ level: ERROR, message: log, location: expect.stringMatching(/^control\.js:/) }]);
    expect(vi.getTimerCount(), 'no poll: the status alone is watched').toBe(1);
  });
});

describe('choose folder', () => {
  it('opens the picker, stores the path and logs it; a cancel changes nothing but the error box', async () => {
    let picked = '/media/usb/照片';
    const { bridge, control, state } = await mounted({
      get_status: () => STOPPED,
      'dialog.open': () => picked,
      set_folder: () => null,
    });
    await control.chooseFolder();
    expect(state.folder).toBe('/media/usb/照片');
    expect(bridge.calls.slice(3, 5)).toEqual([
      { cmd: 'dialog.open', args: { options: { directory: true, multiple: false, title: '选择备份文件夹' } } },
      { cmd: 'set_folder', args: { path: '/media/usb/照片' } },
    ]);
    expect(bridge.logs().map((l) => [l.level, l.message])).toEqual([[INFO, '选择备份目录: /media/usb/照片']]);

    picked = null;
    state.error = 'left from before';
    await control.chooseFolder();
    expect([state.folder, state.error]).toEqual(['/media/usb/照片', '']);
    expect(bridge.commands()).toEqual(
      ['get_background', 'get_status', 'get_keep_awake', 'dialog.open', 'set_folder', 'get_disk_space', 'dialog.open'],
    );
  });
});

describe('mount', () => {
  it('with a running service restores the running view, the QR code and the poll', async () => {
    const { bridge, state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
    });
    expect(state).toMatchObject({ running: true, lanIp: '192.168.1.20', folder: RUNNING.folder, error: '' });
    expect(decodeQr(state.qrImage).text).toBe('{"IP":"192.168.1.20","path":"/home/ana/Backup"}');
    expect(bridge.commands()).toEqual(['get_background', 'get_status', ...TICK, 'get_keep_awake']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(bridge.commands()).toEqual(['get_background', 'get_status', ...TICK, 'get_keep_awake', ...TICK, ...TICK]);
  });

  it('follows a service that starts and stops without the page: the background service and its unit', async () => {
    let status = { ...READY, condition: { state: 'paused', reason: 'waiting_for_disk', detail: '备份文件夹不存在: /srv/disk' } };
    const { control, state } = await mounted({
      get_status: () => status, get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
    });
    expect(state.condition).toEqual({ state: 'paused', reason: 'waiting_for_disk', detail: '备份文件夹不存在: /srv/disk' });
    status = { ...RUNNING, condition: { state: 'running', reason: null, detail: null } };
    await vi.advanceTimersByTimeAsync(2000);
    await vi.waitFor(() => expect(state.qrImage).not.toBe(''), { timeout: 10_000 }); // the QR image is drawn
    expect(state).toMatchObject({ running: true, lanIp: RUNNING.lan_ip, condition: { state: 'running' } });
    expect(decodeQr(state.qrImage).text).toBe(qrPayload(RUNNING.lan_ip, RUNNING.folder));
    expect(vi.getTimerCount(), 'the poll replaced the status watch').toBe(1);
    status = READY; // its unit stopped it
    await vi.advanceTimersByTimeAsync(2000);
    expect(state).toMatchObject({ running: false, qrImage: '', condition: { state: 'stopped' } });
    control.unmount();
  });

  it('of a stopped service starts no poll and builds no QR code', async () => {
    const { bridge, state } = await mounted({ get_status: () => ({ ...READY, lan_ip: '10.0.0.5' }) });
    expect(state).toMatchObject({ running: false, folder: READY.folder, lanIp: '10.0.0.5', qrImage: '' });
    expect(vi.getTimerCount(), 'only the status is watched').toBe(1);
    expect(bridge.commands()).toEqual(['get_background', 'get_status', 'get_disk_space', 'get_keep_awake']);
  });

  it('starts no poll when the page is gone before the status answers', async () => {
    const reply = deferred();
    const control = createControl(stubBridge({ get_status: () => reply.promise, get_network_stats: () => ({}) }));
    const mounting = control.mount();
    control.unmount();
    reply.resolve({ folder: '/b', running: true, lan_ip: '10.0.0.5' });
    await mounting;
    expect(vi.getTimerCount()).toBe(0);
  });

  it('logs a failed status and stays in the initial state', async () => {
    const { bridge, state } = await mounted({ get_status: () => { throw 'bridge closed'; } });
    expect(state).toMatchObject({ folder: '', running: false, lanIp: '', error: '', upRate: '—', downRate: '—' });
    expect(bridge.logs().map((l) => [l.level, l.message])).toEqual([[ERROR, '获取状态失败: bridge closed']]);
  });
});

describe('rate poll', () => {
  it('halves the counter differences per 2 s poll, spikes first after a reload, ignores failures', async () => {
    // Counters as the service reports them; "fail" rejects that poll.
    const replies = [
      // First poll after a reload: half the totals since the application started.
      { up: 4_194_304, down: 1_024_000, upText: '2.0 MB/s', downText: '500.0 KB/s' },
      { up: 4_196_352, down: 1_024_000, upText: '1.0 KB/s', downText: '0 KB/s' },
      'fail', // nothing changes, the baselines included
      'garbled', // a reply without the counters counts as a failed poll
      { up: 4_199_424, down: 1_030_000, upText: '1.5 KB/s', downText: '2.9 KB/s' },
      { up: 4_199_424, down: 1_030_000, upText: '0 KB/s', downText: '0 KB/s' },
      // Counters that went backwards show 0, not a negative rate.
      { up: 4_000_000, down: 0, upText: '0 KB/s', downText: '0 KB/s' },
    ];
    let next = 0;
    const { state } = await mounted({
      get_status: () => RUNNING,
      // bytes_downloaded (sent to the phone) is the upward rate.
      get_network_stats: () => {
        const reply = replies[next++];
        if (reply === 'fail') throw 'no reply';
        if (reply === 'garbled') return { bytes_uploaded: null, bytes_downloaded: 4_199_424 };
        return { bytes_uploaded: reply.down, bytes_downloaded: reply.up };
      },
    });
    const seen = [[state.upRate, state.downRate]];
    for (let i = 1; i < replies.length; i += 1) {
      await vi.advanceTimersByTimeAsync(2000);
      seen.push([state.upRate, state.downRate]);
    }
    expect(next).toBe(replies.length);
    const expected = [];
    replies.forEach((r, i) => expected.push(typeof r === 'string' ? expected[i - 1] : [r.upText, r.downText]));
    expect(seen).toEqual(expected);
  });

  it('lets each reply move the baselines when it arrives, even out of order', async () => {
    const pending = [];
    const { control, state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => {
        const reply = deferred();
        pending.push(reply);
        return reply.promise;
      },
    });
    await vi.advanceTimersByTimeAsync(2000);
    pending[1].resolve({ bytes_uploaded: 0, bytes_downloaded: 20480 }); // the later poll lands first
    await vi.advanceTimersByTimeAsync(0);
    expect(state.upRate).toBe('10.0 KB/s');
    pending[0].resolve({ bytes_uploaded: 0, bytes_downloaded: 10240 });
    await vi.advanceTimersByTimeAsync(0);
    expect(state.upRate).toBe('0 KB/s'); // behind the baseline: raised to 0
    control.unmount();
  });

  it('stops on unmount: the timer is cleared and the rate texts go back to the dash', async () => {
    const { bridge, control, state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 8192, bytes_downloaded: 8192 }),
    });
    expect([state.upRate, state.downRate]).toEqual(['4.0 KB/s', '4.0 KB/s']);
    control.unmount();
    expect([state.upRate, state.downRate]).toEqual(['—', '—']);
    expect(vi.getTimerCount()).toBe(0);
    const calls = bridge.calls.length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.calls.length).toBe(calls);
  });
});

describe('the figures beside the rates', () => {
  const FAIL = Symbol('fail');
  const ROOMY = { free_bytes: 400 * 1024 ** 3, total_bytes: 1800 * 1024 ** 3, low: false, storage: 'writable' };
  const LOW = { free_bytes: 1024 ** 3, total_bytes: 500 * 1024 ** 3, low: true, storage: 'writable' };
  const GONE = { free_bytes: 0, total_bytes: 0, low: false, storage: 'disconnected' };
  const KEPT = {
    count: 3, folder: '/home/ana/Backup/.replaced', bytes: 3000, yielded: 2, next_yield_at: 1765792800, room_refused_at: 1765700000,
  };
  const KEPT_SHOWN = {
    count: 3, folder: KEPT.folder, bytes: 3000, yielded: 2, nextYieldAt: 1765792800, roomRefusedAt: 1765700000,
  };
  const T1 = { direction: 'upload', name: 'IMG_0001.JPG', bytes: 10, total: 20 };
  const T2 = { direction: 'download', name: '', bytes: 5, total: null };
  const item = (n) => ({ id: `A${n}`, kind: 'photo', preview: `2026-12/IMG_${n}.JPG`, backed_up_at: 1765792800 });
  const overview = (revision, count) => ({
    revision, items: count, photos: count, videos: 0, live_photos: 0, other_items: 0,
    total_bytes: count * 1000, newest_at: 1765792800, newest: Array.from({ length: count }, (_, i) => item(i)),
  });

  // Each command answers from its list, one answer per tick; FAIL rejects.
  it.each([
    {
      cmd: 'get_disk_space', field: 'disk',
      // An unknown or missing disk condition counts as writable.
      replies: [ROOMY, FAIL, { free_bytes: 'lots' }, null, LOW, GONE, { ...ROOMY, storage: 'odd' },
        { ...LOW, storage: 'read_only' }, { ...LOW, storage: undefined }],
      shown: [ROOMY, ROOMY, ROOMY, null, LOW, GONE, ROOMY, { ...LOW, storage: 'read_only' }, LOW],
    },
    {
      cmd: 'get_transfers', field: 'transfers',
      replies: [[T1, T2], FAIL, { direction: 'upload' }, []],
      shown: [[T1, T2], [T1, T2], [T1, T2], []],
    },
    {
      cmd: 'get_library_overview', field: 'library',
      replies: [overview(1, 2), FAIL, 'garbled', null, overview(2, 10)],
      // At most eight of the newest items are kept.
      shown: [overview(1, 2), overview(1, 2), overview(1, 2), null, { ...overview(2, 10), newest: overview(2, 8).newest }],
    },
    {
      cmd: 'get_replaced_versions', field: 'replaced',
      // Figures missing from an answer read as unknown (the size), none (those that
      // gave way) or never (the times).
      replies: [KEPT, FAIL, { count: -1, folder: '/x' }, null, { count: 0, folder: KEPT.folder }],
      shown: [KEPT_SHOWN, KEPT_SHOWN, KEPT_SHOWN, null,
        { count: 0, folder: KEPT.folder, bytes: null, yielded: 0, nextYieldAt: null, roomRefusedAt: null }],
    },
  ])('$cmd: a failed or garbled answer keeps the last figures', async ({ cmd, field, replies, shown }) => {
    let next = 0;
    const { state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      [cmd]: () => {
        const reply = replies[next++];
        if (reply === FAIL) throw 'no reply';
        return reply;
      },
    });
    const seen = [JSON.parse(JSON.stringify(state[field]))];
    for (let i = 1; i < replies.length; i += 1) {
      await vi.advanceTimersByTimeAsync(2000);
      seen.push(JSON.parse(JSON.stringify(state[field])));
    }
    expect(seen).toEqual(shown);
  });

  it('keeps the shown overview, its very items, while the revision stays; the time in words follows the clock', async () => {
    vi.setSystemTime(1765792800 * 1000 + 30_000);
    let reply = overview(7, 3);
    const { state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      get_library_overview: () => reply,
    });
    const items = state.library.newest;
    expect(state.lastBackup).toBe('刚刚');
    reply = { ...overview(7, 3), photos: 99 }; // cannot happen: taken as unchanged
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state.library.newest).toBe(items);
    expect(state.library.photos).toBe(3);
    expect(state.lastBackup).toBe('1 分钟前');
    reply = overview(8, 4);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.library.newest).not.toBe(items);
    expect(state.library.newest).toHaveLength(4);
  });

  it('drops a reply that lands after the reply to a later call', async () => {
    const pending = [];
    const { control, state } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      get_disk_space: () => {
        const reply = deferred();
        pending.push(reply);
        return reply.promise;
      },
    });
    await vi.advanceTimersByTimeAsync(2000);
    pending[1].resolve(LOW);
    pending[0].resolve(ROOMY);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.disk).toEqual(LOW);
    control.unmount();
  });

  it('asks no figures from a stopped service but the room left of its folder, once', async () => {
    const { bridge, state } = await mounted({ get_status: () => READY, get_disk_space: () => LOW });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.commands()).toEqual(['get_background', 'get_status', 'get_disk_space', 'get_keep_awake',
      ...Array(5).fill('get_status')]);
    expect([state.disk, state.transfers, state.library]).toEqual([LOW, [], null]);
  });
});

describe('replaced originals', () => {
  it('reveals the folder of the kept versions, and only when some are kept', async () => {
    let replaced = { count: 0, folder: '/home/ana/Backup/.replaced' };
    const { bridge, control } = await mounted({
      get_status: () => RUNNING,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }),
      get_replaced_versions: () => replaced,
      'opener.reveal': () => null,
    });
    await control.revealReplaced();
    expect(bridge.calls.filter((c) => c.cmd === 'opener.reveal')).toEqual([]);
    replaced = { count: 2, folder: '/home/ana/Backup/.replaced' };
    await vi.advanceTimersByTimeAsync(2000);
    await control.revealReplaced();
    expect(bridge.calls.filter((c) => c.cmd === 'opener.reveal')).toEqual([
      { cmd: 'opener.reveal', args: { path: '/home/ana/Backup/.replaced' } },
    ]);
  });
});

describe('the background switch', () => {
  const OFF = { available: true, on: false, active: false, lingering: false, why_not: null };
  const ON = { ...OFF, on: true, active: true };

  it('is shown off and disabled, with the reason, where no user service manager answers', async () => {
    const why = '找不到本用户的 systemd 服务管理器，无法在后台持续备份';
    const { state } = await mounted({
      get_status: () => READY, get_disk_space: () => null,
      get_background: () => ({ ...OFF, available: false, why_not: why }),
    });
    expect(state.background).toMatchObject({ available: false, on: false, whyNot: why });
  });

  it('waits for the transfers in flight, at most a minute, hands over and names what was cut', async () => {
    let background = OFF;
    const status = RUNNING;
    const transfers = [{ direction: 'upload', name: 'IMG_1.HEIC', bytes: 1, total: 9 }];
    const { bridge, control, state } = await mounted({
      get_status: () => status, get_background: () => background, get_transfers: () => transfers,
      get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }), get_library_overview: () => null, get_disk_space: () => null,
      get_connectivity: () => ({ lan_ip: RUNNING.lan_ip, addresses: [], firewall: null }),
      get_replaced_versions: () => null,
      set_background: ({ on }) => {
        background = on ? ON : OFF;
        return { on, cut: ['IMG_1.HEIC'] };
      },
    });
    const switching = control.setBackground(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.background.note).toBe('正在等待 1 个传输完成后交给后台服务…');
    expect(bridge.commands()).not.toContain('set_background');
    await vi.advanceTimersByTimeAsync(60000);
    await switching;
    expect(bridge.calls.filter((c) => c.cmd === 'set_background')).toEqual([{ cmd: 'set_background', args: { on: true } }]);
    expect(state.background).toMatchObject({ on: true, busy: false });
    expect(state.background.note).toBe('交给后台服务时中断了 1 个传输：IMG_1.HEIC；手机会重新发送');
    expect(state.running).toBe(true);
  });

  it('follows the service the unit starts until it runs, and offers to keep it after logout', async () => {
    let background = OFF;
    let status = READY;
    const { control, state, bridge } = await mounted({
      get_status: () => status, get_background: () => background, get_disk_space: () => null,
      get_transfers: () => [], get_network_stats: () => ({ bytes_uploaded: 0, bytes_downloaded: 0 }), get_library_overview: () => null,
      get_connectivity: () => ({ lan_ip: RUNNING.lan_ip, addresses: [], firewall: null }),
      get_replaced_versions: () => null,
      set_background: () => {
        background = ON;
        return { on: true, cut: [] };
      },
      enable_linger: () => {
        background = { ...ON, lingering: true };
        return null;
      },
    });
    const switching = control.setBackground(true);
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.running).toBe(false);
    status = RUNNING; // the unit's service has prepared its folder
    await vi.advanceTimersByTimeAsync(1000);
    await switching;
    expect(state.running).toBe(true);
    expect(state.background).toMatchObject({ on: true, lingering: false, note: '后台服务正在备份，关闭窗口后备份继续' });
    await control.enableLinger();
    expect(bridge.commands()).toContain('enable_linger');
    expect(state.background.lingering).toBe(true);
  });

  it('shows a refused switch in the error box and stays off', async () => {
    const { control, state } = await mounted({
      get_status: () => READY, get_disk_space: () => null, get_background: () => OFF,
      set_background: () => {
        throw '备份磁盘的标识无法读取: Permission denied';
      },
    });
    await control.setBackground(true);
    expect(state.error).toBe('备份磁盘的标识无法读取: Permission denied');
    expect(state.background).toMatchObject({ on: false, busy: false, note: '' });
  });
});
