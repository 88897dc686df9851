// File-type icons: kinds, labels and their fit, and that a label never becomes markup.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileIconLabel, fileIconSvg, iconColors, iconExtensions, kindByExtension } from '../../../ui/src/icons.js';
import { HOME_URL } from '../../../ui/src/links.js';

test('every listed extension has one kind, the later kind winning', () => {
  assert.equal(kindByExtension.size, 140);
  assert.equal(kindByExtension.get('ts'), 'code');
  for (const [kind, extensions] of Object.entries(iconExtensions)) {
    assert.ok(kind in iconColors, `${kind} has colours`);
    for (const ext of extensions) assert.equal(ext, ext.toLowerCase());
  }
  assert.equal(Object.keys(iconColors).length, 16);
  assert.equal(kindByExtension.get('constructor'), undefined);
});

test('fileIconLabel picks kind, label, size and forced width from the extension', () => {
  const cases = [
    // name, kind, label, size, width
    ['movie.TS', 'code', 'TS', 12, null],
    ['app.ts', 'code', 'TS', 12, null],
    ['archive.tar.gz', 'archive', 'GZ', 12, null],
    ['photo.JPEG', 'image', 'JPEG', 10, 25],
    ['song.flac', 'audio', 'FLAC', 10, 25],
    ['clip.mp4', 'video', 'MP4', 12, 24],
    ['README', 'plain', 'FILE', 10, 25],
    ['.bashrc', 'plain', 'FILE', 10, 25],
    ['name.', 'plain', 'FILE', 10, 25],
    ['data.backup', 'plain', 'BACKUP', 7.5, 27],
    ['x.verylongext', 'plain', 'VERYLO', 7.5, 27],
    ['main.c', 'code', 'C', 12, null],
    ['font.woff2', 'font', 'WOFF2', 8.5, 26],
    ['dir/sub.d/file', 'plain', 'FILE', 10, 25],
  ];
  for (const [name, kind, label, size, width] of cases) {
    assert.deepEqual(fileIconLabel(name), { kind, label, size, width }, name);
  }
});

test('fileIconSvg draws the sheet with the kind gradient and the fitted label', () => {
  const jpeg = fileIconSvg('photo.JPEG', false);
  assert.match(jpeg, /fill="url\(#kld-image\)"/);
  assert.match(jpeg, /font-size="10" textLength="25" lengthAdjust="spacingAndGlyphs">JPEG<\/text>/);
  const c = fileIconSvg('main.c', false);
  assert.match(c, /font-size="12">C<\/text>/);
  assert.doesNotMatch(c, /textLength/);
  assert.doesNotMatch(jpeg, /#[0-9a-f]{6}/i, 'colours live in the shared gradients only');
});

test('a directory is a folder whatever its name', () => {
  const folder = fileIconSvg('backup.zip', true);
  assert.match(folder, /url\(#kld-dir\)/);
  assert.match(folder, /url\(#kld-dirFront\)/);
  assert.doesNotMatch(folder, /<text/);
  assert.equal(fileIconSvg('', true), folder);
});

test('a label with markup characters is escaped', () => {
  const svg = fileIconSvg('evil.<b>&"\'', false);
  assert.match(svg, />&lt;B&gt;&amp;&quot;&#39;<\/text>/);
  assert.equal((svg.match(/</g) ?? []).length, (fileIconSvg('a.abcdef', false).match(/</g) ?? []).length);
});

test('the home button tooltip carries the configured home address', () => {
  const html = readFileSync(new URL('../../../ui/index.html', import.meta.url), 'utf8');
  assert.ok(html.includes(`title="打开官网主页 ${HOME_URL}"`));
  assert.match(HOME_URL, /^https:\/\/[^/]+\.example\/$/);
});
