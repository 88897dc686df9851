// Shared page helpers: byte sizes and the pieces of a path.

// The extensions that the open dialog offers and that make a dropped file worth an archive check.
export const ARCHIVE_EXTENSIONS = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'];

// num / den with the given decimals, rounded half up. Working on num * 10^d first keeps sizes
// exact, because the units are powers of two.
export function fixedRatio(num, den, decimals) {
  const scale = 10 ** decimals;
  const r = Math.floor((num * scale) / den + 0.5);
  if (decimals === 0) return String(r);
  return `${Math.floor(r / scale)}.${String(r % scale).padStart(decimals, '0')}`;
}

export function formatSize(bytes) {
  if (!Number.isFinite(bytes)) return '-';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${fixedRatio(bytes, 1024, 1)} KB`;
  if (bytes < 1024 ** 3) return `${fixedRatio(bytes, 1024 ** 2, 1)} MB`;
  return `${fixedRatio(bytes, 1024 ** 3, 2)} GB`;
}

function lastSeparator(text) {
  return Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
}

export function baseName(path) {
  const trimmed = String(path).replace(/[/\\]+$/, '');
  return trimmed.slice(lastSeparator(trimmed) + 1);
}

export function dirName(path) {
  const text = String(path);
  const i = lastSeparator(text);
  return i <= 0 ? '.' : text.slice(0, i);
}

export function extensionOf(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}
