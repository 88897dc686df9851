// Shared page helpers: byte sizes and the pieces of a path.

// The extensions that the open dialog offers and that make a dropped file worth an archive check.
export const ARCHIVE_EXTENSIONS = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'];

// num / den scaled by 10^decimals and rounded half up. Working on num * 10^d first keeps sizes
// exact, because the units are powers of two.
function scaledHalfUp(num, den, decimals) {
  return Math.floor((num * 10 ** decimals) / den + 0.5);
}

function decimalText(scaled, decimals) {
  if (decimals === 0) return String(scaled);
  const scale = 10 ** decimals;
  return `${Math.floor(scaled / scale)}.${String(scaled % scale).padStart(decimals, '0')}`;
}

// num / den with the given decimals, rounded half up.
export function fixedRatio(num, den, decimals) {
  return decimalText(scaledHalfUp(num, den, decimals), decimals);
}

// The unit is chosen after rounding, so 1,048,575 B reads "1.0 MB" and never "1024.0 KB".
export function formatSize(bytes) {
  if (!Number.isFinite(bytes)) return '-';
  if (bytes < 1024) return `${bytes} B`;
  const kb = scaledHalfUp(bytes, 1024, 1);
  if (kb < 10240) return `${decimalText(kb, 1)} KB`;
  const mb = scaledHalfUp(bytes, 1024 ** 2, 1);
  if (mb < 10240) return `${decimalText(mb, 1)} MB`;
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

// Paths from outside the page (launch requests, drops, dialog answers) without trailing separators, a
// lone root kept: "/home/u/照片/" is the folder 照片, whose archive belongs beside it, not inside it.
export function withoutTrailingSeparators(path) {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed === '' ? path.slice(0, 1) : trimmed;
}
