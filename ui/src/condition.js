// The service's condition in words and colour for the status card, the big
// button and the QR panel: whether backups go on, and when they do not, why
// and what brings them back. The native side names the condition
// (get_status's "condition": state, reason, detail); the words are the page's.

export const CONDITION_STATES = ['stopped', 'running', 'paused', 'restore_only', 'failed'];

// The condition of a status answer, or null when it carries none readable.
export function readCondition(condition) {
  if (!condition || typeof condition !== 'object' || !CONDITION_STATES.includes(condition.state)) return null;
  return {
    state: condition.state,
    reason: typeof condition.reason === 'string' ? condition.reason : null,
    detail: typeof condition.detail === 'string' ? condition.detail : '',
  };
}

// Each reason's title and next step. `tone` picks the colour: ok (green),
// paused (amber), restore (blue), failed (red), stopped (grey).
const REASONS = {
  disk_gone: { tone: 'paused', title: '已暂停：备份磁盘已断开', next: '接回备份磁盘后自动继续', button: '已暂停' },
  waiting_for_disk: {
    tone: 'paused', title: '已暂停：等待备份磁盘', next: '接上备份磁盘后自动开始', button: '等待备份磁盘',
  },
  not_backup_disk: {
    tone: 'paused',
    title: '已暂停：这不是原来的备份磁盘',
    next: '接回原来的备份磁盘后自动继续；也可以改用这块磁盘',
    button: '已暂停',
  },
  read_only: {
    tone: 'restore',
    title: '仅可恢复：备份磁盘只读',
    next: '手机仍可取回已备份的文件；磁盘可写后才能继续备份',
    button: '仅可恢复',
  },
  no_room: {
    tone: 'failed', title: '备份失败：备份磁盘已满', next: '清理备份磁盘或换一块更大的磁盘后继续', button: '备份失败',
  },
  port_held: {
    tone: 'failed', title: '启动失败：端口已被占用', next: '关闭占用端口的程序后，再启动备份服务', button: '重新启动',
  },
  folder_held: {
    tone: 'failed',
    title: '启动失败：备份文件夹正被使用',
    next: '先停止正在使用这个文件夹的另一个备份服务，再启动',
    button: '重新启动',
  },
  start_refused: { tone: 'failed', title: '启动失败', next: '按提示处理后，再启动备份服务', button: '重新启动' },
};

const STOPPED = { tone: 'stopped', title: '未启动', next: '选择文件夹后启动服务', button: '启动备份服务' };
const RUNNING = { tone: 'ok', title: '服务运行中', next: '', button: '服务运行中' };

// { tone, title, next, detail, button } for `condition` as the page shows it;
// `starting` changes only the button, as the start is under way.
export function describeCondition(condition, { starting = false } = {}) {
  let words = STOPPED;
  if (condition?.state === 'running') words = RUNNING;
  else if (condition?.state !== 'stopped' && REASONS[condition?.reason]) words = REASONS[condition.reason];
  const described = { ...words, detail: condition?.detail ?? '' };
  if (starting) described.button = '启动中…';
  return described;
}
