// Sizes and path pieces that every part of the page shows or builds on.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { baseName, dirName, extensionOf, formatSize, withoutTrailingSeparators } from '../../../ui/src/util.js';

test('formatSize rounds half up and picks the unit after rounding', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // 1.25 rounds up
    [1075, '1.0 KB'], // 1.0498…
    [1076, '1.1 KB'],
    [1048524, '1023.9 KB'], // 1023.949…
    [1048525, '1.0 MB'], // 1023.950… rounds to 1024.0 KB, which is 1.0 MB
    [1024 ** 2 - 1, '1.0 MB'],
    [1572864, '1.5 MB'],
    [3145728, '3.0 MB'],
    [1073689395, '1023.9 MB'], // 1023.949…
    [1073689396, '1.00 GB'],
    [1024 ** 3 - 1, '1.00 GB'],
    [1024 ** 3, '1.00 GB'],
    [1079110533, '1.00 GB'], // 1.00499999…
    [1079110534, '1.01 GB'],
    [1024 ** 3 * 1.125, '1.13 GB'],
    [5 * 1024 ** 4, '5120.00 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `${bytes} bytes`);
});

test('formatSize answers "-" for anything that is not a finite number', () => {
  for (const value of [NaN, Infinity, -Infinity, undefined, null, '1024', {}]) {
    assert.equal(formatSize(value), '-', String(value));
  }
});

test('baseName, dirName and extensionOf split paths of both separators', () => {
  const cases = [
    // path, baseName, dirName, extensionOf
    ['/d/e/report.final.PDF', 'report.final.PDF', '/d/e', 'pdf'],
    ['C:\\Users\\a\\photo.JPG', 'photo.JPG', 'C:\\Users\\a', 'jpg'],
    ['/d/e/photos/', 'photos', '/d/e/photos', ''],
    ['/d/e/x.txt//\\', 'x.txt', '/d/e/x.txt//', 'txt'],
    ['/a.txt', 'a.txt', '.', 'txt'],
    ['a.txt', 'a.txt', '.', 'txt'],
    ['mixed/dir\\file.tar.gz', 'file.tar.gz', 'mixed/dir', 'gz'],
    ['/d/.bashrc', '.bashrc', '/d', ''],
    ['/d/..hidden', '..hidden', '/d', 'hidden'],
    ['/d/name.', 'name.', '/d', ''],
    ['/d.e/README', 'README', '/d.e', ''],
    ['/', '', '.', ''],
    ['', '', '.', ''],
  ];
  for (const [path, base, dir, ext] of cases) {
    assert.equal(baseName(path), base, `baseName(${path})`);
    assert.equal(dirName(path), dir, `dirName(${path})`);
    assert.equal(extensionOf(path), ext, `extensionOf(${path})`);
  }
});

test('paths from outside lose their trailing separators, a lone root kept', () => {
  const cases = [
    ['/home/u/照片/', '/home/u/照片'],
    ['/home/u/照片//\\', '/home/u/照片'],
    ['C:\\Users\\a\\', 'C:\\Users\\a'],
    ['/d/a.zip', '/d/a.zip'],
    ['/', '/'],
    ['///', '/'],
    ['relative/', 'relative'],
  ];
  for (const [path, trimmed] of cases) assert.equal(withoutTrailingSeparators(path), trimmed, path);
});
