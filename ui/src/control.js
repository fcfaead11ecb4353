// The control window's state and the actions behind its two buttons, apart
// from the view so that they run against a stub bridge in tests.
//
// States as the page shows them (all lost on reload):
//   no folder    folder ''        running false  starting false
//   ready        folder set       running false  starting false
//   starting     (either above)   running false  starting true    button disabled
//   running                       running true                    button disabled
// Transitions: choose folder (any state, the button is never disabled) sets
// the folder; start moves no folder -> (error text only), ready -> starting ->
// running or back to ready with the error text; mount may enter running at
// once when the service already runs. There is no way back from running.
// Invariants: the native start is never called without a folder text; at most
// one poll timer exists; the error text is cleared at the start of each
// folder choice and each start.
import { reactive } from 'vue';
import { errorText, makeLogger } from './bridge.js';
import { NO_RATE, formatRate } from './format.js';
import { qrImage, qrPayload } from './qr.js';

export const VERSION = '0.4.5';
export const SERVICE_PORT = 5100;
export const POLL_INTERVAL_MS = 2000;
// The rate divisor is this fixed interval in seconds, whatever time passed.
const POLL_INTERVAL_S = POLL_INTERVAL_MS / 1000;

export const FOLDER_DIALOG_OPTIONS = Object.freeze({
  directory: true,
  multiple: false,
  title: '选择备份文件夹',
});

export const NO_FOLDER_ERROR = '未选择备份文件夹，不能启动备份服务！';

export function serviceAddress(lanIp) {
  return `http://${lanIp}:${SERVICE_PORT}`;
}

export function createControl(bridge) {
  const log = makeLogger(bridge);
  const state = reactive({
    folder: '',
    running: false,
    lanIp: '',
    qrImage: '',
    error: '',
    starting: false,
    upRate: NO_RATE,
    downRate: NO_RATE,
  });
  // Counter values of the previous poll; plain fields, the view never shows them.
  let uploadedBaseline = 0;
  let downloadedBaseline = 0;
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

  // Replies may arrive out of order; each one moves the baselines when it lands.
  async function poll() {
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

  function stopPoll() {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
    state.upRate = NO_RATE;
    state.downRate = NO_RATE;
  }

  function startPoll() {
    stopPoll();
    uploadedBaseline = 0;
    downloadedBaseline = 0;
    poll();
    pollTimer = setInterval(poll, POLL_INTERVAL_MS);
  }

  async function mount() {
    let status;
    try {
      status = await bridge.invoke('get_status');
    } catch (error) {
      log.error(`获取状态失败: ${errorText(error)}`);
      return;
    }
    if (!mounted) return;
    state.folder = status.folder ?? '';
    state.running = Boolean(status.running);
    state.lanIp = status.lan_ip ?? '';
    if (state.running) {
      await buildQr();
      if (mounted) startPoll();
    }
  }

  function unmount() {
    mounted = false;
    stopPoll();
  }

  async function chooseFolder() {
    state.error = '';
    try {
      const picked = await bridge.invoke('dialog.open', { options: { ...FOLDER_DIALOG_OPTIONS } });
      if (picked === null || picked === undefined) return; // cancelled
      await bridge.invoke('set_folder', { path: picked });
      state.folder = picked;
      log.info(`选择备份目录: ${picked}`);
    } catch (error) {
      state.error = errorText(error);
      log.error(`选择备份目录失败: ${state.error}`);
    }
  }

  async function start() {
    state.error = '';
    if (!state.folder) {
      state.error = NO_FOLDER_ERROR;
      return;
    }
    if (state.starting || state.running) return; // the button is disabled then
    state.starting = true;
    try {
      const status = await bridge.invoke('start_service');
      state.running = Boolean(status.running);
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
  }

  return { state, mount, unmount, chooseFolder, start, poll };
}
