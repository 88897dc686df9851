// The progress card of the running task, its cancel button, the end of a task, and the one toast.
import { errorText, invoke, listen, openDialog, saveDialog } from './bridge.js';
import { el, element } from './dom.js';
import { state } from './state.js';
import { publishTaskEnd } from './tasks.js';
import { fixedRatio, formatSize } from './util.js';

// The record a task start shows until its first report arrives.
export function startRecord(taskId) {
  return { taskId, processedBytes: 0, totalBytes: 0, currentFile: '', filesDone: 0, filesTotal: 0 };
}

export function showProgress(record, forced = false) {
  const card = el('progress-card');
  if (record == null) {
    card.classList.remove('visible');
    state.currentTaskId = null;
    return;
  }
  if (!card.classList.contains('visible')) {
    // The toast stacks above the card while both show (style.css), so it needs the card's height.
    document.documentElement.style.setProperty('--progress-card-height', `${card.offsetHeight}px`);
    card.classList.add('visible');
  }
  state.currentTaskId = record.taskId;
  const fill = el('progress-bar-fill');
  const text = el('progress-text');
  const total = Number(record.totalBytes) || 0;
  if (forced || total === 0) {
    fill.classList.add('indeterminate');
    fill.style.width = '100%';
    const filesTotal = Number(record.filesTotal) || 0;
    text.textContent = filesTotal !== 0 ? `${Number(record.filesDone) || 0}/${filesTotal} 个文件` : '处理中…';
  } else {
    fill.classList.remove('indeterminate');
    const processed = Math.min(Number(record.processedBytes) || 0, total);
    fill.style.width = `${fixedRatio(processed * 100, total, 1)}%`;
    const pct = fixedRatio(processed * 100, total, 0);
    text.textContent = `${formatSize(record.processedBytes)} / ${formatSize(record.totalBytes)}(${pct}%)`;
  }
  el('progress-file').textContent = record.currentFile || '';
}

// `behindError`: the toast waits while an error toast is still in its time, and shows when that time
// is over; a later toast of any other kind drops it, as it would have replaced it.
export function showToast(text, error = false, revealPath = undefined, { behindError = false } = {}) {
  const toast = el('toast');
  if (behindError && !error && toast.classList.contains('visible') && toast.classList.contains('error')) {
    state.heldToast = { text, revealPath };
    return;
  }
  state.heldToast = null;
  toast.className = error ? 'toast visible error' : 'toast visible';
  toast.replaceChildren(element('span', '', text));
  if (revealPath !== undefined && revealPath !== null) {
    const action = element('button', 'toast-action', '打开文件夹');
    action.addEventListener('click', () => {
      invoke('reveal_path', { path: revealPath }).catch(() => {});
    });
    toast.append(action);
  }
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => {
    toast.classList.remove('visible');
    const held = state.heldToast;
    if (held) showToast(held.text, false, held.revealPath);
  }, error ? 6000 : 4000);
}

// The shell's file dialogs as the page uses them: a dialog that fails to open is reported and
// counts as cancelled (undefined).
async function reportingFailure(dialog) {
  try {
    return await dialog;
  } catch (e) {
    showToast(`无法打开对话框:${errorText(e)}`, true);
    return undefined;
  }
}

export const askOpen = (options) => reportingFailure(openDialog(options));
export const askSave = (options) => reportingFailure(saveDialog(options));

export async function handleTaskDone(payload) {
  const done = payload ?? {};
  // The card belongs to its own task: the end of another one neither hides nor replaces it.
  if (state.currentTaskId !== null && done.taskId === state.currentTaskId) showProgress(null);
  const kind = state.compressTaskIds.has(done.taskId) ? 'compress' : 'extract';
  const ok = done.ok === true && done.stats != null;
  if (ok) {
    const { stats } = done;
    const text =
      kind === 'compress' ? `压缩完成:${stats.files} 个文件` : `解压完成:${stats.files} 个文件 · ${formatSize(stats.bytes)}`;
    // While queued extractions follow one another, the next success must not hide a failure.
    showToast(text, false, stats.outputDir, { behindError: state.extractQueueBusy });
  }
  // An empty error text is shown as it is; only a payload without one is unknown.
  const failure = ok ? null : done.error == null ? '未知错误' : String(done.error);
  const taken = await publishTaskEnd({ taskId: done.taskId, kind, ok, stats: ok ? done.stats : null, failure });
  if (!ok && !taken) showToast(`失败:${failure}`, true);
}

export function setupProgress() {
  el('cancel-btn').addEventListener('click', () => {
    if (state.currentTaskId === null) return;
    invoke('cancel_task', { taskId: state.currentTaskId }).catch(() => {});
    showToast('正在取消…');
  });
  listen('task-progress', (record) => showProgress(record));
  listen('task-done', (payload) => handleTaskDone(payload));
}
