// Paths from outside the page's buttons: drops, the menu, the launch request, the extraction queue and quick compression.
import { openArchive, pickArchive, startExtract } from './browse.js';
import { invoke, listen } from './bridge.js';
import {
  addToCompressList,
  pickFiles,
  proposedArchivePath,
  startCompression,
  syncCompressButtons,
  uniqueArchivePath,
} from './compress.js';
import { showToast } from './progress.js';
import { state } from './state.js';
import { ARCHIVE_EXTENSIONS, dirName, extensionOf, withoutTrailingSeparators } from './util.js';

const QUICK_COMPRESS_DELAY_MS = 300;
const archiveExtensions = new Set(ARCHIVE_EXTENSIONS);

async function isArchive(path) {
  try {
    return (await invoke('is_archive', { path })) === true;
  } catch {
    return false;
  }
}

export async function handleDrop(paths) {
  document.body.classList.remove('dragging');
  const dropped = outsidePaths(paths);
  if (dropped.length === 0) return;
  const archives = [];
  const files = [];
  for (const path of dropped) {
    if (archiveExtensions.has(extensionOf(path)) && (await isArchive(path))) archives.push(path);
    else files.push(path);
  }
  if (archives.length > 0) {
    const opened = await openArchive(archives[0]);
    if (opened && files.length > 0) showToast(`已打开压缩包;${files.length} 个普通文件待压缩列表未加入`);
    return;
  }
  addToCompressList(files);
}

// Paths that reach the page from outside, as texts without trailing separators.
function outsidePaths(paths) {
  return Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p !== '').map(withoutTrailingSeparators) : [];
}

export function handleLaunchAction(request) {
  if (!request || typeof request !== 'object') return;
  const paths = outsidePaths(request.paths);
  if (paths.length === 0) return;
  switch (request.type) {
    case 'open':
      openArchive(paths[0]);
      break;
    case 'extract':
    case 'extract-here':
      for (const path of paths) state.extractQueue.push({ path, here: request.type === 'extract-here' });
      runExtractQueue();
      break;
    case 'compress':
      addToCompressList(paths);
      break;
    case 'compress-zip':
    case 'compress-7z':
      queueQuickCompress(request.type, paths);
      break;
    default:
      break;
  }
}

// One queued archive at a time: the next is taken when the extraction of the one before has ended (its
// own end, after any password retry; other tasks' ends do not count), or when it was given up.
export async function runExtractQueue() {
  if (state.extractQueueBusy) return;
  state.extractQueueBusy = true;
  try {
    for (let entry = state.extractQueue.shift(); entry; entry = state.extractQueue.shift()) {
      const archive = await openArchive(entry.path);
      if (!archive) continue;
      const dest = entry.here ? dirName(archive.path) : archive.suggestedDir;
      const extraction = await startExtract(dest, null, null, archive);
      if (extraction) await extraction.ended;
    }
  } finally {
    state.extractQueueBusy = false;
  }
}

export function queueQuickCompress(type, paths) {
  if (state.quickCompressBatch && state.quickCompressBatch.type !== type) flushQuickCompress();
  const earlier = state.quickCompressBatch ? state.quickCompressBatch.paths : [];
  state.quickCompressBatch = { type, paths: [...new Set([...earlier, ...paths])] };
  clearTimeout(state.quickCompressTimer);
  state.quickCompressTimer = setTimeout(flushQuickCompress, QUICK_COMPRESS_DELAY_MS);
}

export function flushQuickCompress() {
  clearTimeout(state.quickCompressTimer);
  state.quickCompressTimer = null;
  const batch = state.quickCompressBatch;
  state.quickCompressBatch = null;
  if (batch) quickCompress(batch.paths, batch.type === 'compress-zip' ? 'zip' : '7z');
}

export async function quickCompress(paths, format) {
  state.compressList = [];
  addToCompressList(paths);
  state.compressFormat = format;
  syncCompressButtons();
  const dest = await uniqueArchivePath(proposedArchivePath(paths, format));
  await startCompression(paths, dest, format, 'normal');
}

export function setupLaunch() {
  listen('shell:drag-enter', () => document.body.classList.add('dragging'));
  listen('shell:drag-leave', () => document.body.classList.remove('dragging'));
  listen('shell:file-drop', (payload) => handleDrop(payload?.paths));
  listen('menu-open', (what) => {
    if (what === 'archive') pickArchive();
    else if (what === 'files') pickFiles();
  });
}

// The core keeps the request of its own start; each load of the page asks for it once.
export function fetchPendingLaunch() {
  invoke('get_pending_launch', {}).then(
    (request) => {
      if (request != null) handleLaunchAction(request);
    },
    () => {},
  );
}
