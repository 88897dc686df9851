// Opening and showing an archive, selecting its entries, and extracting them (with the password retry).
import { errorText, firstPath, invoke } from './bridge.js';
import { el, element } from './dom.js';
import { iconCell } from './icons.js';
import { askOpen, showProgress, showToast, startRecord } from './progress.js';
import { state } from './state.js';
import { onTaskEnd } from './tasks.js';
import { ARCHIVE_EXTENSIONS, baseName, dirName, formatSize } from './util.js';
import { showView } from './views.js';

export const MAX_ROWS = 800;
// How many times the rows' count the order's pool holds before it is cut back.
const POOL_ROUNDS = 4;

const collator = new Intl.Collator('zh-CN');
// What each running extraction was started with, by task id: its end, and a password retry, concern
// that archive, folder and selection, whatever is open or was extracted since.
const extractions = new Map();
// Ends of tasks not (yet) known here, the last few: should a task's end ever overtake the answer that
// names its id, the extraction is over at once instead of holding the card and the queue for ever.
const unclaimedEnds = new Map();
const UNCLAIMED_KEPT = 16;
// The raw entry name behind each drawn row.
const rowNames = new WeakMap();

// Answers the summary shown, or null when the archive could not be opened.
export async function openArchive(path) {
  const hint = el('drop-hint');
  hint.classList.add('busy');
  try {
    const summary = await invoke('open_archive', { path });
    state.currentArchive = summary;
    state.compressList = [];
    state.selectedEntries = new Set();
    updateSelectionButtons();
    renderArchive();
    showView('browse-view');
    return summary;
  } catch (e) {
    showToast(`打开失败:${errorText(e)}`, true);
    return null;
  } finally {
    hint.classList.remove('busy');
  }
}

function compareEntries(a, b) {
  if (Boolean(a.is_dir) !== Boolean(b.is_dir)) return a.is_dir ? -1 : 1;
  return collator.compare(String(a.name), String(b.name));
}

// Moves the k first items (by `before`) to items[0..k-1], the k-th of them to items[k-1]
// (quickselect; a random pivot, so that no listing order makes it quadratic).
function selectFirst(items, k, before) {
  let lo = 0;
  let hi = items.length - 1;
  while (lo < hi) {
    const pick = lo + Math.floor(Math.random() * (hi - lo + 1));
    const pivot = items[pick];
    items[pick] = items[hi];
    let store = lo;
    for (let i = lo; i < hi; i++) {
      if (before(items[i], pivot) < 0) {
        const item = items[i];
        items[i] = items[store];
        items[store] = item;
        store += 1;
      }
    }
    items[hi] = items[store];
    items[store] = pivot;
    if (store === k - 1) return;
    if (store < k - 1) lo = store + 1;
    else hi = store - 1;
  }
}

// The first `limit` entries of the stable sort order, without sorting the whole listing. Entries
// that come before the cut (the last of the first `limit` seen so far) gather in a pool; a full pool
// is cut back to its first `limit` by a selection, which moves the cut. A listing in order costs one
// comparison per entry, one in reverse order about five (a binary search and an insertion each cost
// eleven and a second at 1,000,000 entries).
export function firstInOrder(entries, limit, compare) {
  if (limit <= 0) return [];
  // Equal entries keep the listing's order: each pooled entry carries its position.
  const before = (a, b) => compare(a.entry, b.entry) || a.at - b.at;
  const pool = [];
  let cut = null;
  let at = 0;
  for (const entry of entries) {
    const position = at++;
    // At or after the cut is after `limit` others: a later equal one too.
    if (cut !== null && compare(entry, cut.entry) >= 0) continue;
    pool.push({ entry, at: position });
    if (pool.length === POOL_ROUNDS * limit) {
      selectFirst(pool, limit, before);
      pool.length = limit;
      cut = pool[limit - 1];
    }
  }
  pool.sort(before);
  if (pool.length > limit) pool.length = limit;
  return pool.map((item) => item.entry);
}

function displayName(entry) {
  const name = String(entry.name);
  return entry.is_dir ? name.replace(/[/\\]$/, '') : name;
}

function entryRow(entry) {
  const shown = displayName(entry);
  const row = element('div', state.selectedEntries.has(entry.name) ? 'entry-row selected' : 'entry-row');
  const name = element('span', 'entry-name', shown);
  name.title = shown;
  const size = element('span', 'entry-size', entry.is_dir ? '' : formatSize(entry.size));
  row.append(element('span', 'entry-check'), iconCell(shown, Boolean(entry.is_dir)), name, size);
  rowNames.set(row, entry.name);
  return row;
}

export function renderArchive() {
  const archive = state.currentArchive;
  if (!archive) return;
  const badge = el('fmt-badge');
  badge.textContent = archive.format;
  badge.className = 'badge';
  const title = el('arc-title');
  title.textContent = baseName(archive.path);
  title.title = archive.path;
  const layout = archive.singleTopDir ? '单顶层目录 → 智能解压不套娃' : '智能解压将创建同名文件夹';
  el('arc-meta').textContent = `${archive.fileCount} 个文件 · 解压后 ${formatSize(archive.totalUnpacked)} · ${layout}`;

  const entries = Array.isArray(archive.entries) ? archive.entries : [];
  const rows = document.createDocumentFragment();
  for (const entry of firstInOrder(entries, MAX_ROWS, compareEntries)) rows.append(entryRow(entry));
  if (entries.length > MAX_ROWS) {
    rows.append(element('div', 'entry-more', `… 其余 ${entries.length - MAX_ROWS} 个条目未展示(不影响解压)`));
  }
  el('entry-list').replaceChildren(rows);
}

export function updateSelectionButtons() {
  const n = state.selectedEntries.size;
  el('smart-extract-btn').textContent = n > 0 ? `⚡ 解压所选 · ${n} 项` : '⚡ 智能解压';
  el('extract-to-btn').textContent = n > 0 ? '所选解压到…' : '解压到…';
  el('clear-selection-btn').hidden = n === 0;
}

export function currentSelection() {
  return state.selectedEntries.size > 0 ? [...state.selectedEntries] : null;
}

// Starts an extraction of the open archive (or of the given summary). Answers null when it did not
// start, else { ended }: a promise of the task's end, after any password retries.
export async function startExtract(dest, password, selection, archive = state.currentArchive) {
  if (!archive) return null;
  let finish;
  const ended = new Promise((resolve) => {
    finish = resolve;
  });
  const job = { path: archive.path, dest, selection: selection ?? null, finish };
  return (await launchExtraction(job, password)) ? { ended } : null;
}

async function launchExtraction(job, password) {
  try {
    const taskId = await invoke('extract_archive', {
      path: job.path,
      dest: job.dest,
      password: password ?? null,
      selection: job.selection,
    });
    if (unclaimedEnds.has(taskId)) {
      job.finish(unclaimedEnds.get(taskId));
      unclaimedEnds.delete(taskId);
      return true;
    }
    extractions.set(taskId, job);
    showProgress(startRecord(taskId), true);
    return true;
  } catch (e) {
    showToast(`无法开始解压:${errorText(e)}`, true);
    return false;
  }
}

// A modal of the page with a masked field; answers the typed text, or null when cancelled.
export function askPassword(archivePath) {
  return new Promise((resolve) => {
    const mask = element('div', 'modal-mask visible');
    mask.id = 'password-modal';
    const card = element('form', 'modal password-modal');
    // Several extractions may run, so the prompt says which archive it is for.
    const archive = element('div', 'password-archive', baseName(archivePath));
    archive.title = archivePath;
    const text = element('div', 'password-text', '该压缩包已加密,请输入密码:');
    const input = element('input', 'password-input');
    input.type = 'password';
    input.autocomplete = 'off';
    input.setAttribute('aria-label', text.textContent);
    const cancel = element('button', 'btn', '取消');
    cancel.type = 'button';
    const ok = element('button', 'btn primary', '确定');
    ok.type = 'submit';
    const actions = element('div', 'password-actions');
    actions.append(cancel, ok);
    card.append(archive, text, input, actions);
    mask.append(card);

    const finish = (answer) => {
      mask.remove();
      resolve(answer);
    };
    card.addEventListener('submit', (ev) => {
      ev.preventDefault();
      finish(input.value);
    });
    cancel.addEventListener('click', () => finish(null));
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') finish(null);
    });
    document.body.append(mask);
    input.focus();
  });
}

function asksForPassword(failure) {
  return failure.includes('密码') || failure.toLowerCase().includes('password');
}

// A failed extraction that wants a password asks for one and starts again exactly as it was started.
// Answers true when the user's answer was acted on: then the retry, or the toast of a retry that could
// not start, tells the rest, and the old failure is not shown over it.
async function extractionEnded(end) {
  const job = extractions.get(end.taskId);
  if (!job) {
    if (end.kind === 'extract') {
      unclaimedEnds.set(end.taskId, end);
      if (unclaimedEnds.size > UNCLAIMED_KEPT) unclaimedEnds.delete(unclaimedEnds.keys().next().value);
    }
    return false;
  }
  extractions.delete(end.taskId);
  if (!end.ok && asksForPassword(end.failure)) {
    const answer = await askPassword(job.path);
    if (answer) {
      if (!(await launchExtraction(job, answer))) job.finish(end);
      return true;
    }
  }
  job.finish(end);
  return false;
}

export async function pickArchive() {
  const answer = await askOpen({
    title: '打开压缩包',
    multiple: false,
    directory: false,
    filters: [{ name: '压缩包', extensions: ARCHIVE_EXTENSIONS }],
  });
  const path = firstPath(answer);
  if (path) await openArchive(path);
}

async function extractTo() {
  const archive = state.currentArchive;
  if (!archive) return;
  const folder = dirName(archive.path);
  const answer = await askOpen({
    title: '选择解压位置',
    multiple: false,
    directory: true,
    defaultPath: folder === '.' ? null : folder,
  });
  const dest = firstPath(answer);
  if (dest) await startExtract(dest, null, currentSelection());
}

function toggleRow(ev) {
  const row = ev.target.closest('.entry-row');
  if (!row || !rowNames.has(row)) return;
  // Entry names can be selected as text to copy them; such a click is not a choice.
  const textSelection = window.getSelection();
  if (textSelection && textSelection.toString() !== '') return;
  const name = rowNames.get(row);
  const selected = !state.selectedEntries.has(name);
  if (selected) state.selectedEntries.add(name);
  else state.selectedEntries.delete(name);
  row.classList.toggle('selected', selected);
  updateSelectionButtons();
}

export function setupBrowse() {
  onTaskEnd(extractionEnded);
  el('pick-archive-btn').addEventListener('click', () => pickArchive());
  el('entry-list').addEventListener('click', toggleRow);
  el('smart-extract-btn').addEventListener('click', () => {
    if (state.currentArchive) startExtract(state.currentArchive.suggestedDir, null, currentSelection());
  });
  el('extract-to-btn').addEventListener('click', () => extractTo());
  el('clear-selection-btn').addEventListener('click', () => {
    state.selectedEntries.clear();
    for (const row of el('entry-list').querySelectorAll('.entry-row.selected')) row.classList.remove('selected');
    updateSelectionButtons();
  });
}
