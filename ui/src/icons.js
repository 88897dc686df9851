// File-type icons: a folder, or a sheet coloured by the file's kind and labelled with its extension.
import { extensionOf } from './util.js';

// kind -> [top, bottom] of its vertical gradient; the order is the order of the definitions.
export const iconColors = {
  dir: ['#4a7de8', '#2f5bcd'],
  dirFront: ['#8ab5f8', '#4a7de8'],
  video: ['#a78bfa', '#6d28d9'],
  audio: ['#fb7185', '#e11d48'],
  image: ['#34d399', '#047857'],
  pdf: ['#f87171', '#dc2626'],
  word: ['#60a5fa', '#2563eb'],
  excel: ['#4ade80', '#166534'],
  ppt: ['#fb923c', '#c2410c'],
  text: ['#94a3b8', '#526175'],
  code: ['#38bdf8', '#0369a1'],
  archive: ['#fbbf24', '#b45309'],
  apk: ['#84cc16', '#3f6212'],
  exe: ['#7b8ca8', '#2c3a52'],
  font: ['#e879f9', '#a21caf'],
  plain: ['#a3b1c6', '#66788f'],
};

export const iconExtensions = {
  video: 'mp4 mkv avi mov webm flv wmv m4v mpg mpeg ts rmvb rm 3gp m2ts'.split(' '),
  audio: 'mp3 flac wav aac ogg m4a wma opus aiff mid midi'.split(' '),
  image: 'png jpg jpeg gif webp bmp svg ico tif tiff heic avif psd ai raw'.split(' '),
  pdf: ['pdf'],
  word: 'doc docx rtf odt pages'.split(' '),
  excel: 'xls xlsx xlsb csv ods numbers'.split(' '),
  ppt: 'ppt pptx odp key'.split(' '),
  text: 'txt md log nfo ini cfg conf list'.split(' '),
  code: ('js jsx ts tsx html htm css scss less json xml yml yaml toml py rs go java c h cpp hpp cs php rb kt ' +
    'swift vue svelte dart lua sql sh bash zsh ps1 gradle properties').split(' '),
  archive: 'zip 7z rar tar gz tgz bz2 tbz2 xz txz zst lz4 cab iso dmg arj lzh'.split(' '),
  apk: 'apk aab xapk'.split(' '),
  exe: 'exe msi app appx deb rpm bat cmd com dll so dylib bin'.split(' '),
  font: 'ttf otf woff woff2 eot'.split(' '),
};

// A later kind wins for an extension listed twice, so "ts" is code, not video.
export const kindByExtension = new Map();
for (const [kind, extensions] of Object.entries(iconExtensions)) {
  for (const ext of extensions) kindByExtension.set(ext, kind);
}

// Label font size and forced text width by label length (1 to 6 characters).
const LABEL_FIT = [null, [12, null], [12, null], [12, 24], [10, 25], [8.5, 26], [7.5, 27]];

const SVG_OPEN = '<svg class="kld-icon" viewBox="0 0 44 48" width="22" height="24" aria-hidden="true" focusable="false">';

const FOLDER_ICON =
  SVG_OPEN +
  '<path d="M4 14a4 4 0 0 1 4-4h9l4.5 4.5H36a4 4 0 0 1 4 4V36a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4V14Z" fill="url(#kld-dir)"/>' +
  '<rect x="4" y="20" width="36" height="20" rx="4" fill="url(#kld-dirFront)"/></svg>';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeMarkup(text) {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// What the sheet of a file shows: its kind, label, label size and forced width (null for natural width).
export function fileIconLabel(name) {
  const ext = extensionOf(name);
  const kind = kindByExtension.get(ext) ?? 'plain';
  // Whole code points, so a label never ends in half a surrogate pair.
  const label = ext === '' ? 'FILE' : Array.from(ext.toUpperCase()).slice(0, 6).join('');
  const [size, width] = LABEL_FIT[Array.from(label).length];
  return { kind, label, size, width };
}

export function fileIconSvg(name, isDirectory) {
  if (isDirectory) return FOLDER_ICON;
  const { kind, label, size, width } = fileIconLabel(name);
  const fit = width === null ? '' : ` textLength="${width}" lengthAdjust="spacingAndGlyphs"`;
  return (
    SVG_OPEN +
    `<path d="M10 4h17l11 11v29a4 4 0 0 1-4 4H10a4 4 0 0 1-4-4V8a4 4 0 0 1 4-4Z" fill="url(#kld-${kind})"/>` +
    '<path d="M27 4l11 11h-9a2 2 0 0 1-2-2V4Z" fill="#fff" fill-opacity="0.4"/>' +
    `<text x="22" y="28" text-anchor="middle" dominant-baseline="central" fill="#fff" font-weight="700" ` +
    `font-size="${size}"${fit}>${escapeMarkup(label)}</text></svg>`
  );
}

// Parsed icons by markup: a list draws few distinct icons, and cloning beats parsing 800 times.
const parsedIcons = new Map();

// The icon cell of a list row.
export function iconCell(name, isDirectory) {
  const markup = fileIconSvg(name, isDirectory);
  let icon = parsedIcons.get(markup);
  if (!icon) {
    const holder = document.createElement('template');
    holder.innerHTML = markup;
    icon = holder.content.firstChild;
    parsedIcons.set(markup, icon);
  }
  const cell = document.createElement('span');
  cell.className = 'entry-ico';
  cell.append(icon.cloneNode(true));
  return cell;
}

// Appends the shared gradients once, at the end of the body, before any list is drawn.
export function installIconGradients(doc = document) {
  if (doc.getElementById('kld-icon-defs')) return;
  const stops = Object.entries(iconColors)
    .map(
      ([kind, [top, bottom]]) =>
        `<linearGradient id="kld-${kind}" x1="0" y1="0" x2="0" y2="1">` +
        `<stop offset="0" stop-color="${top}"/><stop offset="1" stop-color="${bottom}"/></linearGradient>`,
    )
    .join('');
  const holder = doc.createElement('div');
  holder.id = 'kld-icon-defs';
  holder.setAttribute('aria-hidden', 'true');
  holder.style.cssText = 'position:absolute;width:0;height:0;overflow:hidden';
  holder.innerHTML = `<svg width="0" height="0" focusable="false"><defs>${stops}</defs></svg>`;
  doc.body.append(holder);
}
