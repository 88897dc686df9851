// The compress list, its format and level controls, the proposed archive path, and starting a compression.
import { errorText, firstPath, invoke, pathList } from './bridge.js';
import { el, element } from './dom.js';
import { iconCell } from './icons.js';
import { askOpen, askSave, showProgress, showToast, startRecord } from './progress.js';
import { state } from './state.js';
import { baseName, dirName } from './util.js';
import { resetToEmpty, showView } from './views.js';

const FORMAT_BUTTONS = { zip: 'fmt-zip', '7z': 'fmt-7z' };
const LEVEL_BUTTONS = { fast: 'lvl-fast', normal: 'lvl-normal', max: 'lvl-max' };
// The source path behind each drawn row.
const rowPaths = new WeakMap();

export function addToCompressList(paths) {
  for (const path of paths) {
    if (typeof path !== 'string') continue;
    if (!state.compressList.some((item) => item.path === path)) state.compressList.push({ path, name: baseName(path) });
  }
  renderCompressList();
  showView('compress-view');
}

export function renderCompressList() {
  el('comp-count').textContent = `${state.compressList.length} 个项目`;
  el('comp-size').textContent = '';
  const rows = document.createDocumentFragment();
  for (const item of state.compressList) {
    const row = element('div', 'entry-row');
    const name = element('span', 'entry-name', item.name);
    name.title = item.path;
    const remove = element('button', 'row-remove', '✕');
    remove.title = '移除';
    row.append(iconCell(item.name, false), name, remove);
    rowPaths.set(row, item.path);
    rows.append(row);
  }
  el('comp-list').replaceChildren(rows);
}

function removeRow(ev) {
  const button = ev.target.closest('.row-remove');
  const row = button?.closest('.entry-row');
  if (!row || !rowPaths.has(row)) return;
  const path = rowPaths.get(row);
  state.compressList = state.compressList.filter((item) => item.path !== path);
  // Drawn even when empty, so that no row of a removed item stays behind the empty view.
  renderCompressList();
  if (state.compressList.length === 0) resetToEmpty();
}

export function syncCompressButtons() {
  for (const [format, id] of Object.entries(FORMAT_BUTTONS)) el(id).classList.toggle('active', format === state.compressFormat);
  for (const [level, id] of Object.entries(LEVEL_BUTTONS)) el(id).classList.toggle('active', level === state.compressLevel);
}

function isDriveName(text) {
  return /^[A-Za-z]:$/.test(text);
}

export function defaultArchiveName(paths) {
  if (paths.length === 1) {
    const name = baseName(paths[0]);
    const dot = name.lastIndexOf('.');
    const stem = dot >= 0 && dot < name.length - 1 ? name.slice(0, dot) : name;
    return stem === '' ? name : stem;
  }
  const folder = baseName(dirName(paths[0]));
  return folder === '' || folder === '.' || isDriveName(folder) ? '新建压缩包' : folder;
}

export function proposedArchivePath(paths, extension) {
  return `${dirName(paths[0])}/${defaultArchiveName(paths)}.${extension}`;
}

export async function pathExists(path) {
  try {
    return (await invoke('path_exists', { path })) === true;
  } catch {
    return false;
  }
}

// The path itself when free, else "stem (d).ext" for the first free d from 2 to 999, else a time stamp.
export async function uniqueArchivePath(path) {
  if (!(await pathExists(path))) return path;
  const dot = path.lastIndexOf('.');
  const split = dot > Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const stem = split ? path.slice(0, dot) : path;
  const extension = split ? path.slice(dot) : '';
  for (let d = 2; d <= 999; d++) {
    const candidate = `${stem} (${d})${extension}`;
    if (!(await pathExists(candidate))) return candidate;
  }
  return `${stem} (${Date.now()})${extension}`;
}

// Shared by the compress button and quick compression.
export async function startCompression(sources, dest, format, level) {
  try {
    const taskId = await invoke('compress_files', { args: { sources, dest, format, level }, password: null });
    state.compressTaskIds.add(taskId);
    showProgress(startRecord(taskId), true);
  } catch (e) {
    showToast(`无法开始压缩:${errorText(e)}`, true);
  }
}

async function compressWithDialog() {
  if (state.compressList.length === 0) return;
  const extension = state.compressFormat === 'zip' ? 'zip' : '7z';
  const proposal = await uniqueArchivePath(proposedArchivePath(state.compressList.map((item) => item.path), extension));
  const filter = extension === 'zip' ? { name: 'ZIP 压缩包', extensions: ['zip'] } : { name: '7Z 压缩包', extensions: ['7z'] };
  const dest = firstPath(await askSave({ title: '保存压缩包', defaultPath: proposal, filters: [filter] }));
  if (!dest) return;
  // The list, format and level may have changed while the dialog was open; the current ones count.
  if (state.compressList.length === 0) return;
  await startCompression(
    state.compressList.map((item) => item.path),
    dest,
    state.compressFormat,
    state.compressLevel,
  );
}

export async function pickFiles() {
  const answer = await askOpen({ title: '选择要压缩的文件', multiple: true, directory: false });
  const paths = pathList(answer);
  if (paths.length > 0) addToCompressList(paths);
}

export function setupCompress() {
  el('pick-files-btn').addEventListener('click', () => pickFiles());
  el('comp-list').addEventListener('click', removeRow);
  for (const [format, id] of Object.entries(FORMAT_BUTTONS)) {
    el(id).addEventListener('click', () => {
      state.compressFormat = format;
      syncCompressButtons();
    });
  }
  for (const [level, id] of Object.entries(LEVEL_BUTTONS)) {
    el(id).addEventListener('click', () => {
      state.compressLevel = level;
      syncCompressButtons();
    });
  }
  el('compress-btn').addEventListener('click', () => compressWithDialog());
  syncCompressButtons();
}
