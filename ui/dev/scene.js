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

const GIB = 1024 ** 3;
const ROOMY_DISK = { free_bytes: 412.3 * GIB, total_bytes: 1863 * GIB, low: false };
const LOW_DISK = { free_bytes: 1.4 * GIB, total_bytes: 476.9 * GIB, low: true };

// Transfers that move on at each poll; one upload whose name and size have not
// arrived yet, and more than the three rows the page shows.
let tick = 0;
const transfers = () => {
  tick += 1;
  return [
    { direction: 'upload', name: 'IMG_2041.HEIC', bytes: Math.min(1_300_000 * tick, 3_565_158), total: 3_565_158 },
    { direction: 'download', name: 'VID_20261214_183022_生日聚会的完整视频_第二段.MOV', bytes: 8_912_896 * tick, total: 47_815_065 },
    { direction: 'upload', name: '', bytes: 262_144 * tick, total: null },
    { direction: 'upload', name: 'IMG_2043.JPG', bytes: 0, total: 2_411_724 },
    { direction: 'upload', name: 'IMG_2044.JPG', bytes: 0, total: 1_998_012 },
  ];
};

const now = () => Math.floor(Date.now() / 1000);
const newest = [
  { id: 'A8', kind: 'photo', preview: '2026-12/IMG_2040.JPG' },
  { id: 'A7', kind: 'video', preview: '2026-12/VID 0007.JPG' },
  { id: 'A6', kind: 'live_photo', preview: '2026-12/家庭#1.JPG' },
  { id: 'A5', kind: 'photo', preview: null },
  { id: 'A4', kind: 'photo', preview: '2026-11/IMG_1999.JPG' },
  { id: 'A3', kind: 'other', preview: 'scan.JPG' },
  { id: 'A2', kind: 'video', preview: '2026-11/VID_0002.JPG' },
  { id: 'A1', kind: 'photo', preview: '2026-11/IMG_1990.JPG' },
];
const library = () => ({
  revision: 41,
  items: 1385,
  photos: 1204,
  videos: 148,
  live_photos: 31,
  other_items: 2,
  total_bytes: 38.6 * GIB,
  newest_at: now() - 180,
  newest: newest.map((item, i) => ({ ...item, backed_up_at: now() - 180 - i * 600 })),
});
const EMPTY_LIBRARY = {
  revision: 1, items: 0, photos: 0, videos: 0, live_photos: 0, other_items: 0,
  total_bytes: 0, newest_at: null, newest: [],
};

// A pass that found one damaged item; another the person chose to have sent again.
const verification = () => ({
  state: 'idle', reason: null, current: null,
  last: { started_at: now() - 7200, finished_at: now() - 3600, files_read: 2771, verified: 2765, baseline: 5,
    baseline_label: '基线（未曾校验）', damaged: 1, unreadable: 0, braked: false },
  damaged: [],
});
const damagedItems = () => ({
  items: [
    { id: 'A9', names: ['IMG_1874.HEIC'], found_at: now() - 3600, state: 'damaged' },
    { id: 'B3', names: ['IMG_0412.JPG', 'IMG_0412.MOV'], found_at: now() - 90000, state: 'resend' },
  ],
});

const scenes = {
  'no-folder': { status: STOPPED },
  'no-folder-error': { status: STOPPED, press: true },
  folder: { status: READY },
  starting: { status: READY, start: never, press: true },
  running: { status: RUNNING },
  library: { status: RUNNING, library, transfers },
  'low-disk': { status: RUNNING, disk: LOW_DISK, library, transfers: () => [transfers()[2]] },
  'empty-library': { status: RUNNING, library: () => EMPTY_LIBRARY },
  damaged: { status: RUNNING, library, verification, damaged: damagedItems },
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
  get_disk_space: () => (status.folder ? scene.disk || ROOMY_DISK : null),
  get_transfers: scene.transfers || (() => []),
  get_library_overview: () => (status.running && scene.library ? scene.library() : null),
  get_verification: () => (scene.verification ? scene.verification() : null),
  get_damaged_items: () => (scene.damaged ? scene.damaged() : { items: [] }),
  'log.write': (args) => console.log('log.write', JSON.stringify(args)),
});

// The viewer has no preview scheme: each preview becomes a coloured stand-in
// tile carrying the first letters of its name.
function standIn(url) {
  const name = decodeURIComponent(url.split('/').pop());
  let hue = 0;
  for (const c of name) hue = (hue * 31 + c.codePointAt(0)) % 360;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="112" height="112">`
    + `<rect width="112" height="112" fill="hsl(${hue},55%,62%)"/>`
    + `<circle cx="80" cy="34" r="14" fill="hsl(${hue},70%,85%)"/>`
    + `<path d="M0 112 L40 56 L70 92 L88 74 L112 104 V112 Z" fill="hsl(${hue},45%,38%)"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}
function swapPreview(img) {
  const src = img.getAttribute('src') || '';
  if (!src.startsWith('vantrel://preview/')) return;
  img.addEventListener('load', () => { img.style.visibility = ''; }, { once: true });
  img.setAttribute('src', standIn(src));
}
new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === 'attributes') swapPreview(r.target);
    for (const node of r.addedNodes || []) {
      if (node.nodeType === 1) node.querySelectorAll('img').forEach(swapPreview);
    }
  }
}).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });

if (scene.press) {
  window.addEventListener('load', () => {
    setTimeout(() => document.querySelector('.btn-start')?.click(), 200);
  });
}
