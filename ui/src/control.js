// The control window's state and the actions behind its buttons, apart
// from the view so that they run against a stub bridge in tests.
//
// States as the page shows them (all lost on reload):
//   no folder    folder ''        running false  starting false
//   ready        folder set       running false  starting false
//   starting     (either above)   running false  starting true    button disabled
//   running                       running true                    button disabled, stop shown
//   stopping                      running true   stopping true    both buttons disabled
// Transitions: choose folder (any state, the button is never disabled) sets
// the folder; while running it asks first (folderToConfirm, until the person
// confirms or keeps the folder served), and the QR code then follows; start moves no folder -> (error text only), ready -> starting ->
// running or back to ready with the error text; mount may enter running at
// once when the service already runs; stop moves running -> stopping ->
// ready (the folder stays chosen; the poll, the QR code and the figures of
// the running service go), or back to running with the error text.
// Invariants: the native start is never called without a folder text; at most
// one poll timer exists; the error text is cleared at the start of each
// folder choice and each start.
//
// Beside the states, three read-only figures, each asked again on every poll
// tick and each kept as it is when a call fails:
//   disk       room left where the folder is; asked on mount, after a folder
//              choice and on each tick; null (the native answer without a
//              folder) hides it
//   transfers  uploads and downloads in flight; asked on each tick
//   library    the catalogue's overview; asked on each tick (the first one
//              follows the start or a mount that finds the service running);
//              an answer of the revision already shown is not taken, so the
//              view keeps its items and images; lastBackup follows the clock
//   replaced   how many stored originals that a re-sent item replaced are
//              kept, and where, the room they hold, how many gave way to
//              new uploads, and, after an upload was refused for lack of
//              room, when the next may; asked on each tick; revealReplaced
//              opens that folder in the file manager
//   connectivity  the private addresses to choose from and what the firewall
//              says of the port; asked on each tick while running. The
//              address it names replaces the one shown (the machine moved to
//              another network, or the person picked another), and the QR
//              code follows.
// A reply of one of them that lands after a later reply of the same command
// is dropped: they may arrive out of order.
//
// keepAwake  the person's choice to keep the computer awake for as long as
//            the service runs ({ always, held }, null until known); asked on
//            mount, set by the checkbox (setKeepAwake). Without it the
//            computer stays awake only around transfers.
//
// A folder refused because it lies inside a backup folder gets that backup
// folder offered in its place (`offeredFolder`), until the next choice.
import { reactive } from 'vue';
import { errorText, makeLogger } from './bridge.js';
import { NO_RATE, formatAge, formatRate } from './format.js';
import { qrImage, qrPayload } from './qr.js';
import { readCondition } from './condition.js';

// From the project's build settings (vite.config.js).
export const VERSION = __VANTREL_VERSION__;
export const SERVICE_PORT = __VANTREL_SERVICE_PORT__;
export const POLL_INTERVAL_MS = 2000;
// The rate divisor is this fixed interval in seconds, whatever time passed.
const POLL_INTERVAL_S = POLL_INTERVAL_MS / 1000;

export const FOLDER_DIALOG_OPTIONS = Object.freeze({
  directory: true,
  multiple: false,
  title: '选择备份文件夹',
});

// The shell's question when the window would close during uploads.
export const CLOSE_EVENT = 'window://close-requested';
// How long a hand-over to the background service waits for transfers in flight.
export const HANDOVER_WAIT_MS = 60000;
export const NO_FOLDER_ERROR = '未选择备份文件夹，不能启动备份服务！';
// The backup disk's conditions the native side reports beside 'writable':
// 'foreign' is another disk at the folder's place, never the backup disk.
const STORAGE_CONDITIONS = ['writable', 'read_only', 'disconnected', 'foreign'];

// How the page names each kind of interface in the address list.
export const INTERFACE_KINDS = Object.freeze({
  wifi: 'Wi-Fi',
  ethernet: '以太网',
  bridge: '虚拟网桥',
  virtual: '容器/虚拟机',
  tunnel: '隧道/VPN',
  other: '其他',
});

export function addressLabel(entry) {
  return `${entry.address}（${entry.interface} · ${INTERFACE_KINDS[entry.kind] ?? INTERFACE_KINDS.other}）`;
}

export function serviceAddress(lanIp) {
  return `http://${lanIp}:${SERVICE_PORT}`;
}

// The overview lists at most this many of the newest items; more are not shown.
export const NEWEST_LIMIT = __VANTREL_NEWEST_ITEMS__;

// A preview inside the backup folder's "compressed" folder, as the window's
// own scheme serves it; each path segment is encoded on its own.
export function previewUrl(path) {
  return `vantrel://preview/${path.split('/').map(encodeURIComponent).join('/')}`;
}

// Asks a command without arguments and hands the answer to `apply`, unless the
// answer to a later call has already been applied. A failed call is dropped.
function latestAnswer(bridge, cmd) {
  let asked = 0;
  let applied = 0;
  return async (apply) => {
    const ticket = ++asked;
    let answer;
    try {
      answer = await bridge.invoke(cmd);
    } catch {
      return;
    }
    if (ticket < applied) return;
    applied = ticket;
    apply(answer);
  };
}

const isCount = (n) => Number.isFinite(n) && n >= 0;

// The clipboard API where the page may use it, else the selection and the
// copy command; true when the text was copied.
async function copyText(text) {
  try {
    if (globalThis.navigator?.clipboard?.writeText) {
      await globalThis.navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back to the selection below
  }
  if (typeof document === 'undefined') return false;
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

export function createControl(bridge) {
  const log = makeLogger(bridge);
  const state = reactive({
    folder: '',
    running: false,
    // The service's condition in a word (describeCondition words it): whether
    // backups go on, and when not, why.
    condition: { state: 'stopped', reason: null, detail: '' },
    lanIp: '',
    qrImage: '',
    error: '',
    starting: false,
    stopping: false, // while the service stops
    keepAwake: null, // { always, held } or null
    upRate: NO_RATE,
    downRate: NO_RATE,
    disk: null, // { free_bytes, total_bytes, low, storage } or null
    transfers: [], // { direction, name, bytes, total }, oldest first
    library: null, // the overview shown, or null
    lastBackup: '', // the library's latest backup in words
    sessions: null, // { current, recent, devices } of the phones' backup sessions, or null
    // The reading back of stored files, as get_verification answers it, or null.
    verification: null,
    damaged: [], // { id, names, found_at, state }: items found damaged, newest first
    resending: '', // the id of the item being taken out for the phone to send again
    clock: Date.now(), // the page's time at the last tick, for the times in words
    replaced: null, // { count, folder, bytes, yielded, nextYieldAt, roomRefusedAt } of the kept versions, or null
    addresses: [], // { address, interface, kind }, the preferred first
    firewall: null, // { interface, firewalld: 'open'|'blocked'|null, zone, ufw_enabled, ufw_command } or null
    openingPort: false, // while firewalld is asked (and polkit asks for the password)
    copied: false, // the ufw command was copied
    offeredFolder: '', // the backup folder around a refused folder
    folderToConfirm: '', // a folder chosen while running, waiting for the person's yes
    acceptingDisk: false, // while the disk at the folder's place is made the backup disk
    ejectingDisk: false, // while the service lets go of the backup disk
    ejectNotice: '', // what the person does next once the disk was let go of; '' once it is back
    ejectRetry: false, // an eject stopped short (a file still open): the disk takes no writes, the button stays
    // The switch "后台持续备份": the user's systemd unit serves, the window shows it.
    background: { available: false, on: false, lingering: true, whyNot: '', busy: false, note: '' },
    closeAsk: 0, // uploads in flight when the person closed the window, while the question is open
  });
  // Counter values of the previous poll; plain fields, the view never shows them.
  let uploadedBaseline = 0;
  let downloadedBaseline = 0;
  // The one timer: the whole poll while the service runs; while it does not,
  // the status alone, so that a service that waits for its disk, or starts
  // without this page, is followed.
  let pollTimer = null;
  // False once the page is unmounted: a status that answers later starts nothing.
  let mounted = true;

  async function buildQr() {
    if (!state.lanIp || !state.folder) return;
    try {
      state.qrImage = await qrImage(qrPayload(state.lanIp, state.folder));
    } catch (error) {
      log.error(`生成二维码失败: ${errorText(error)}`);
    }
  }

  const askDisk = latestAnswer(bridge, 'get_disk_space');
  const askTransfers = latestAnswer(bridge, 'get_transfers');
  const askLibrary = latestAnswer(bridge, 'get_library_overview');
  const askReplaced = latestAnswer(bridge, 'get_replaced_versions');
  const askConnectivity = latestAnswer(bridge, 'get_connectivity');
  const askKeepAwake = latestAnswer(bridge, 'get_keep_awake');
  const askStatus = latestAnswer(bridge, 'get_status');
  const askSessions = latestAnswer(bridge, 'get_sessions');
  const askVerification = latestAnswer(bridge, 'get_verification');
  const askDamaged = latestAnswer(bridge, 'get_damaged_items');

  // A status without a readable condition is taken at the running flag shown.
  function takeCondition(status) {
    state.condition = readCondition(status?.condition)
      ?? { state: state.running ? 'running' : 'stopped', reason: null, detail: '' };
  }

  function applyKeepAwake(answer) {
    if (typeof answer?.always !== 'boolean') return; // as a failed call
    state.keepAwake = { always: answer.always, held: answer.held === true };
  }

  function refreshKeepAwake() {
    return askKeepAwake(applyKeepAwake);
  }

  // Without a folder the native side answers null: the line is hidden then anyway.
  function refreshDisk() {
    if (!state.folder) return Promise.resolve();
    return askDisk((disk) => {
      if (disk === null) {
        state.disk = null;
      } else if (isCount(disk?.free_bytes) && isCount(disk?.total_bytes)) {
        state.disk = {
          free_bytes: disk.free_bytes,
          total_bytes: disk.total_bytes,
          low: disk.low === true,
          storage: STORAGE_CONDITIONS.includes(disk.storage) ? disk.storage : 'writable',
        };
        // The disk is back and served again: the notice has done its job.
        if (state.disk.storage !== 'disconnected') {
          state.ejectNotice = '';
          state.ejectRetry = false;
        }
      } // anything else counts as a failed call
    });
  }

  function refreshTransfers() {
    return askTransfers((list) => {
      if (Array.isArray(list)) state.transfers = list;
    });
  }

  // Sessions whose lists are lists; anything else counts as a failed call.
  function refreshSessions() {
    return askSessions((sessions) => {
      const lists = ['current', 'recent', 'devices'];
      if (sessions && lists.every((key) => Array.isArray(sessions[key]))) {
        state.sessions = {
          current: sessions.current.map((s) => ({ ...s, failures: Array.isArray(s.failures) ? s.failures : [] })),
          recent: sessions.recent,
          devices: sessions.devices,
        };
      }
    });
  }

  function refreshVerification() {
    return askVerification((answer) => {
      if (answer === null || (typeof answer === 'object' && typeof answer.state === 'string')) {
        state.verification = answer;
      }
    });
  }

  // Items whose fields are what the panel shows; anything else counts as a failed call.
  function refreshDamaged() {
    return askDamaged((answer) => {
      if (answer === null) {
        state.damaged = [];
      } else if (Array.isArray(answer?.items)) {
        state.damaged = answer.items.filter((item) => typeof item?.id === 'string' && Array.isArray(item.names));
      }
    });
  }

  // The person's choice for a damaged item: it leaves the phone's list, so
  // that the phone sends it again whole.
  async function resendDamaged(id) {
    if (state.resending) return;
    state.resending = id;
    state.error = '';
    try {
      const answer = await bridge.invoke('resend_damaged_item', { id });
      if (Array.isArray(answer?.items)) state.damaged = answer.items;
    } catch (error) {
      state.error = `无法让手机重新发送：${errorText(error)}`;
    } finally {
      state.resending = '';
    }
  }

  function updateLastBackup() {
    state.clock = Date.now();
    state.lastBackup = state.library ? formatAge(state.library.newest_at, Date.now()) : '';
  }

  function refreshLibrary() {
    return askLibrary((overview) => {
      if (overview === null) {
        state.library = null;
      } else if (typeof overview !== 'object' || Array.isArray(overview)) {
        return; // as a failed call
      } else if (state.library === null || state.library.revision !== overview.revision) {
        const newest = Array.isArray(overview.newest) ? overview.newest.slice(0, NEWEST_LIMIT) : [];
        state.library = { ...overview, newest };
      }
      updateLastBackup();
    });
  }

  function refreshReplaced() {
    return askReplaced((replaced) => {
      if (replaced === null) {
        state.replaced = null;
      } else if (isCount(replaced?.count) && typeof replaced?.folder === 'string') {
        const timeOrNull = (t) => (isCount(t) ? t : null);
        state.replaced = {
          count: replaced.count,
          folder: replaced.folder,
          bytes: isCount(replaced.bytes) ? replaced.bytes : null,
          yielded: isCount(replaced.yielded) ? replaced.yielded : 0,
          nextYieldAt: timeOrNull(replaced.next_yield_at),
          roomRefusedAt: timeOrNull(replaced.room_refused_at),
        };
      } // anything else counts as a failed call
    });
  }

  async function revealReplaced() {
    if (!state.replaced?.count) return;
    try {
      await bridge.invoke('opener.reveal', { path: state.replaced.folder });
    } catch (error) {
      log.error(`打开被替换原件的文件夹失败: ${errorText(error)}`);
    }
  }

  function applyConnectivity(answer) {
    if (!answer || typeof answer !== 'object' || !Array.isArray(answer.addresses)) return; // as a failed call
    state.addresses = answer.addresses;
    state.firewall = answer.firewall && typeof answer.firewall === 'object' ? answer.firewall : null;
    if (typeof answer.lan_ip === 'string' && answer.lan_ip && answer.lan_ip !== state.lanIp) {
      state.lanIp = answer.lan_ip;
      return buildQr();
    }
    return undefined;
  }

  function refreshConnectivity() {
    if (!state.running) return Promise.resolve();
    return askConnectivity(applyConnectivity);
  }

  // Replies may arrive out of order; each one moves the baselines when it lands.
  async function pollRates() {
    let stats;
    try {
      stats = await bridge.invoke('get_network_stats');
    } catch {
      return; // a failed poll changes nothing
    }
    const uploaded = stats?.bytes_uploaded;
    const downloaded = stats?.bytes_downloaded;
    if (!Number.isFinite(uploaded) || !Number.isFinite(downloaded)) return; // as a failed poll
    const up = (downloaded - downloadedBaseline) / POLL_INTERVAL_S;
    const down = (uploaded - uploadedBaseline) / POLL_INTERVAL_S;
    uploadedBaseline = uploaded;
    downloadedBaseline = downloaded;
    state.upRate = formatRate(Math.max(up, 0));
    state.downRate = formatRate(Math.max(down, 0));
  }

  // The status asked again: its condition, and a service that started or
  // stopped without this page (the background service once its disk is
  // there, or stopped by its unit). Left alone while this page starts, stops
  // or hands the service over: those follow their own replies.
  function refreshStatus() {
    return askStatus((status) => {
      if (!status || typeof status !== 'object') return undefined; // as a failed call
      const busy = state.starting || state.stopping || state.background.busy;
      if (!busy && typeof status.running === 'boolean' && status.running !== state.running) return applyStatus(status);
      takeCondition(status);
      return undefined;
    });
  }

  // One tick of the poll: the rates, then the figures shown beside them.
  function poll() {
    updateLastBackup();
    return Promise.all([
      pollRates(), refreshTransfers(), refreshLibrary(), refreshDisk(), refreshConnectivity(), refreshReplaced(),
      refreshStatus(), refreshSessions(), refreshVerification(), refreshDamaged(),
    ]);
  }

  function stopPoll() {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
    state.upRate = NO_RATE;
    state.downRate = NO_RATE;
  }

  function tick() {
    return state.running ? poll() : refreshStatus();
  }

  function startPoll() {
    stopPoll();
    uploadedBaseline = 0;
    downloadedBaseline = 0;
    poll();
    pollTimer = setInterval(tick, POLL_INTERVAL_MS);
  }

  function watchStatus() {
    stopPoll();
    if (mounted) pollTimer = setInterval(tick, POLL_INTERVAL_MS);
  }

  // Shows the service's status: the QR code and the polled figures while it runs.
  async function showStatus() {
    let status;
    try {
      status = await bridge.invoke('get_status');
    } catch (error) {
      log.error(`获取状态失败: ${errorText(error)}`);
      return;
    }
    if (!mounted) return;
    await applyStatus(status);
  }

  async function applyStatus(status) {
    const wasRunning = state.running;
    state.folder = status.folder ?? '';
    state.running = Boolean(status.running);
    takeCondition(status);
    state.lanIp = status.lan_ip ?? '';
    if (state.running) {
      await buildQr();
      if (mounted && !wasRunning) startPoll(); // its first tick asks for the room left too
    } else {
      if (wasRunning) forgetRunningService();
      await refreshDisk();
    }
    if (mounted) await refreshKeepAwake();
  }

  // What only a running service has: the poll, the QR code, its figures.
  function forgetRunningService() {
    watchStatus();
    state.qrImage = '';
    state.transfers = [];
    state.addresses = [];
    state.firewall = null;
  }

  async function refreshBackground() {
    try {
      const answer = await bridge.invoke('get_background');
      Object.assign(state.background, {
        available: answer?.available === true,
        on: answer?.on === true,
        lingering: answer?.lingering !== false,
        whyNot: typeof answer?.why_not === 'string' ? answer.why_not : '',
      });
    } catch (error) {
      state.background.whyNot = errorText(error);
    }
  }

  let unlistenClose = null;

  async function mount() {
    unlistenClose = bridge.listen(CLOSE_EVENT, ({ payload }) => {
      state.closeAsk = Number.isInteger(payload?.receiving) ? payload.receiving : 1;
    });
    await refreshBackground();
    if (mounted) await showStatus();
    if (mounted && !state.running && pollTimer === null) watchStatus();
  }

  // The answers to "正在接收 N 个文件，关闭窗口会中断备份".
  async function finishInBackground() {
    state.closeAsk = 0;
    await bridge.invoke('window.finish_in_background').catch(() => {});
  }

  async function quitNow() {
    state.closeAsk = 0;
    await bridge.invoke('window.quit').catch(() => {});
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Transfers in flight finish before the hand-over, for HANDOVER_WAIT_MS at most.
  async function waitForTransfers() {
    const until = Date.now() + HANDOVER_WAIT_MS;
    await refreshTransfers();
    while (state.transfers.length > 0 && Date.now() < until) {
      state.background.note = `正在等待 ${state.transfers.length} 个传输完成后交给后台服务…`;
      await sleep(1000);
      await refreshTransfers();
    }
  }

  // The service the unit started reports "running" once its folder is ready.
  async function followHandOver() {
    const until = Date.now() + HANDOVER_WAIT_MS;
    await showStatus();
    while (mounted && !state.running && Date.now() < until) {
      await sleep(1000);
      await showStatus();
    }
  }

  async function setBackground(on) {
    if (state.background.busy) return;
    state.error = '';
    state.background.busy = true;
    state.background.note = '';
    try {
      if (on && state.running) await waitForTransfers();
      const answer = await bridge.invoke('set_background', { on });
      const cut = Array.isArray(answer?.cut) ? answer.cut : [];
      if (cut.length > 0) {
        state.background.note = `交给后台服务时中断了 ${cut.length} 个传输：${cut.join('、')}；手机会重新发送`;
      } else {
        state.background.note = on ? '后台服务正在备份，关闭窗口后备份继续' : '';
      }
      if (on) await followHandOver();
      else await showStatus();
    } catch (error) {
      state.error = errorText(error);
      state.background.note = '';
      log.error(`切换后台持续备份失败: ${state.error}`);
    } finally {
      state.background.busy = false;
      await refreshBackground();
    }
  }

  async function enableLinger() {
    try {
      await bridge.invoke('enable_linger');
    } catch (error) {
      state.error = errorText(error);
    }
    await refreshBackground();
  }

  function unmount() {
    mounted = false;
    unlistenClose?.();
    stopPoll();
  }

  // The backup folder around `path`, or '' (also when the question fails).
  async function backupFolderAround(path) {
    try {
      const found = await bridge.invoke('find_backup_folder', { path });
      return typeof found === 'string' ? found : '';
    } catch {
      return '';
    }
  }

  async function useFolder(path) {
    try {
      await bridge.invoke('set_folder', { path });
      state.folder = path;
      log.info(`选择备份目录: ${path}`);
    } catch (error) {
      state.error = errorText(error);
      log.error(`选择备份目录失败: ${state.error}`);
      state.offeredFolder = await backupFolderAround(path);
      return;
    }
    // A running service serves the new folder from now on: the phone must read it.
    if (state.running) await buildQr();
    await refreshDisk();
    // The unit remembers the folder, and its sandbox must open the new one.
    if (state.background.on) await setBackground(true);
  }

  async function chooseFolder() {
    state.error = '';
    state.offeredFolder = '';
    let picked;
    try {
      picked = await bridge.invoke('dialog.open', { options: { ...FOLDER_DIALOG_OPTIONS } });
    } catch (error) {
      state.error = errorText(error);
      log.error(`选择备份目录失败: ${state.error}`);
      return;
    }
    if (picked === null || picked === undefined) return; // cancelled
    await changeFolder(picked);
  }

  // The offered backup folder in place of the refused one.
  async function useOfferedFolder() {
    const offered = state.offeredFolder;
    if (!offered) return;
    state.error = '';
    state.offeredFolder = '';
    await changeFolder(offered);
  }

  // The running service switches to another folder only once the person
  // has said yes: the phone's next backups go there. A folder inside a
  // backup folder is refused whatever the answer, so it is not asked about.
  async function changeFolder(path) {
    if (state.running && path !== state.folder && !(await backupFolderAround(path))) {
      state.folderToConfirm = path;
      return;
    }
    await useFolder(path);
  }

  async function confirmFolder() {
    const path = state.folderToConfirm;
    state.folderToConfirm = '';
    if (path) await useFolder(path);
  }

  function keepFolder() {
    state.folderToConfirm = '';
  }

  // The person picks the address the phone should use; the QR code follows.
  async function chooseAddress(address) {
    if (!address || address === state.lanIp) return;
    state.error = '';
    try {
      const status = await bridge.invoke('choose_lan_ip', { address });
      state.lanIp = status?.lan_ip ?? address;
      log.info(`选择局域网地址: ${state.lanIp}`);
      await buildQr();
    } catch (error) {
      state.error = errorText(error);
      log.error(`选择局域网地址失败: ${state.error}`);
    }
  }

  // Asks firewalld to let the phone in; polkit may ask for a password first.
  async function openFirewall() {
    if (state.openingPort) return;
    state.error = '';
    state.openingPort = true;
    try {
      applyConnectivity(await bridge.invoke('open_firewall_port'));
      log.info('防火墙已放行端口');
    } catch (error) {
      state.error = errorText(error);
      log.error(`放行端口失败: ${state.error}`);
    } finally {
      state.openingPort = false;
    }
  }

  // Makes the disk now at the backup folder's place the backup disk: only on
  // the person's word, when the service says it is not the backup disk.
  async function acceptDisk() {
    if (state.acceptingDisk) return;
    state.error = '';
    state.acceptingDisk = true;
    try {
      await bridge.invoke('accept_backup_disk');
      log.info('已使用这块磁盘作为备份磁盘');
    } catch (error) {
      state.error = errorText(error);
      log.error(`使用这块磁盘作为备份磁盘失败: ${state.error}`);
    } finally {
      state.acceptingDisk = false;
    }
    await refreshDisk();
  }

  // Lets go of the backup disk while the service runs, so that it can be
  // removed: udisks2 unmounts it, or, where there is none, the person does.
  async function ejectDisk() {
    if (state.ejectingDisk) return;
    state.error = '';
    state.ejectingDisk = true;
    try {
      const ejected = await bridge.invoke('eject_backup_disk');
      state.ejectNotice = ejected?.unmounted
        ? '备份磁盘已卸载，可以拔下'
        : '备份磁盘已停止使用；请先卸载（umount）磁盘，再拔下';
      state.ejectRetry = false;
      log.info(state.ejectNotice);
    } catch (error) {
      state.ejectRetry = true;
      state.error = errorText(error);
      log.error(`安全移除备份磁盘失败: ${state.error}`);
    } finally {
      state.ejectingDisk = false;
    }
    await refreshDisk();
  }

  // Copies the ufw command for the terminal.
  async function copyUfwCommand() {
    const text = state.firewall?.ufw_command;
    if (!text) return;
    state.copied = await copyText(text);
  }

  async function start() {
    state.error = '';
    if (!state.folder) {
      state.error = NO_FOLDER_ERROR;
      return;
    }
    if (state.starting || state.running || state.stopping) return; // the button is disabled then
    state.starting = true;
    try {
      const status = await bridge.invoke('start_service');
      state.running = Boolean(status.running);
      takeCondition(status);
      state.lanIp = status.lan_ip ?? '';
      state.folder = status.folder ?? state.folder;
      await buildQr();
      startPoll();
      log.info(`启动服务成功: ip=${state.lanIp}`);
    } catch (error) {
      state.error = errorText(error);
      log.error(`启动服务失败: ${state.error}`);
    } finally {
      state.starting = false;
    }
    if (!state.running) await refreshStatus(); // the refusal's cause, for the status card
  }

  // Stops the service: the phone can no longer reach it, the folder stays.
  async function stop() {
    if (!state.running || state.stopping) return; // the button is hidden or disabled then
    state.error = '';
    state.stopping = true;
    try {
      const status = await bridge.invoke('stop_service');
      state.running = Boolean(status?.running);
      takeCondition(status);
      state.lanIp = status?.lan_ip ?? '';
      state.folder = status?.folder ?? state.folder;
      if (!state.running) forgetRunningService();
      log.info('停止服务成功');
    } catch (error) {
      state.error = errorText(error);
      log.error(`停止服务失败: ${state.error}`);
    } finally {
      state.stopping = false;
    }
  }

  // The checkbox: keep the computer awake for as long as the service runs.
  async function setKeepAwake(always) {
    state.error = '';
    try {
      applyKeepAwake(await bridge.invoke('set_keep_awake', { always: Boolean(always) }));
      log.info(`保持电脑唤醒: ${always ? '开启' : '关闭'}`);
    } catch (error) {
      state.error = errorText(error);
      log.error(`设置保持电脑唤醒失败: ${state.error}`);
    }
  }

  return {
    state,
    mount,
    unmount,
    chooseFolder,
    useOfferedFolder,
    confirmFolder,
    keepFolder,
    start,
    stop,
    setKeepAwake,
    poll,
    chooseAddress,
    openFirewall,
    copyUfwCommand,
    revealReplaced,
    resendDamaged,
    acceptDisk,
    ejectDisk,
    setBackground,
    enableLinger,
    finishInBackground,
    quitNow,
  };
}
