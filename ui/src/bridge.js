// The page's only way to the shell: commands, events and the shell's dialog services.
import { withoutTrailingSeparators } from './util.js';

function shellBridge() {
  const bridge = globalThis.__kelvad;
  if (!bridge) throw new Error('kelvad bridge is missing');
  return bridge;
}

// Calls a core command or a shell service; the promise rejects with the error text as the shell sends it.
export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(shellBridge().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  return shellBridge().listen(event, handler);
}

// Core errors arrive as strings; anything else (a thrown Error) is shown by its message.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function openDialog({ title, multiple = false, directory = false, filters = null, defaultPath = null }) {
  return invoke('dialog:open', { title, multiple, directory, filters, defaultPath });
}

export function saveDialog({ title, defaultPath = null, filters = null }) {
  return invoke('dialog:save', { title, defaultPath, filters });
}

// The dialog answers null when cancelled, a path, or a list of paths; these read it either way,
// as paths without trailing separators.
export function firstPath(answer) {
  const p = Array.isArray(answer) ? answer[0] : answer;
  return typeof p === 'string' && p !== '' ? withoutTrailingSeparators(p) : null;
}

export function pathList(answer) {
  const list = Array.isArray(answer) ? answer : [answer];
  return list.filter((p) => typeof p === 'string' && p !== '').map(withoutTrailingSeparators);
}
