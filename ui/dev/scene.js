// Installs a stub `window.vantrel` for viewing the built page in a browser,
// set up as the scene named in the address (?scene=running). Loaded by
// dev/preview.mjs before the page's own script; never part of the build.
import { stubBridge } from './stub-bridge.js';

const FOLDER = '/home/ana/照片备份';
const STOPPED = { folder: null, running: false, lan_ip: null };
const READY = { folder: FOLDER, running: false, lan_ip: null };
const RUNNING = { folder: FOLDER, running: true, lan_ip: '192.168.1.20' };

// Counters that grow like an upload in progress with a little download.
let uploaded = 0;
let downloaded = 0;
const stats = () => {
  uploaded += 7_340_032;
  downloaded += 312_320;
  return { bytes_uploaded: uploaded, bytes_downloaded: downloaded };
};
const never = () => new Promise(() => {});

const scenes = {
  'no-folder': { status: STOPPED },
  'no-folder-error': { status: STOPPED, press: true },
  folder: { status: READY },
  starting: { status: READY, start: never, press: true },
  running: { status: RUNNING },
  'start-error': {
    status: READY,
    start: () => {
      throw '初始化存储失败: Permission denied (os error 13)';
    },
    press: true,
  },
};

const name = new URLSearchParams(location.search).get('scene') || 'no-folder';
const scene = scenes[name] || scenes['no-folder'];
let status = { ...scene.status };

window.vantrel = stubBridge({
  get_status: () => status,
  'dialog.open': () => FOLDER,
  set_folder: ({ path }) => {
    status = { ...status, folder: path };
    return null;
  },
  start_service:
    scene.start ||
    (() => {
      status = { ...status, running: true, lan_ip: '192.168.1.20' };
      return status;
    }),
  get_network_stats: stats,
  'log.write': (args) => console.log('log.write', JSON.stringify(args)),
});

if (scene.press) {
  window.addEventListener('load', () => {
    setTimeout(() => document.querySelector('.btn-start')?.click(), 200);
  });
}
