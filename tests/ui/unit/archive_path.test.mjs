// The name and the free path proposed for a new archive.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';
import { defaultArchiveName, proposedArchivePath, uniqueArchivePath } from '../../../ui/src/compress.js';

// A stand-in for the shell's bridge that answers path_exists from a set and records every check.
function fakeShell(existing, { failing = [] } = {}) {
  const checked = [];
  globalThis.__kelvad = {
    invoke(cmd, args) {
      assert.equal(cmd, 'path_exists');
      assert.deepEqual(Object.keys(args), ['path']);
      checked.push(args.path);
      if (failing.includes(args.path)) return Promise.reject('拒绝访问 (os error 13)');
      return Promise.resolve(existing.has(args.path));
    },
    listen: () => () => {},
  };
  return checked;
}

afterEach(() => {
  delete globalThis.__kelvad;
});

test('proposedArchivePath puts the default name next to the first source', () => {
  const cases = [
    [['/d/e/report.final.pdf'], 'zip', '/d/e/report.final.zip'],
    [['/d/e/.profile'], 'zip', '/d/e/.profile.zip'],
    [['/d/e/photos'], '7z', '/d/e/photos.7z'],
    [['/d/e/name.'], 'zip', '/d/e/name..zip'],
    [['/d/e/a.txt', '/d/e/b.txt'], 'zip', '/d/e/e.zip'],
    [['/d/e/a.txt', '/x/b.txt'], '7z', '/d/e/e.7z'],
    [['/a.txt', '/b.txt'], 'zip', './新建压缩包.zip'],
    [['C:\\a.txt', 'C:\\b.txt'], 'zip', 'C:/新建压缩包.zip'],
    [['D:\\work\\a.txt', 'D:\\work\\b.txt'], 'zip', 'D:\\work/work.zip'],
  ];
  for (const [paths, ext, expected] of cases) {
    assert.equal(proposedArchivePath(paths, ext), expected, paths.join(' + '));
  }
  assert.equal(defaultArchiveName(['/d/e/archive.tar.gz']), 'archive.tar');
});

test('uniqueArchivePath takes the path itself when it is free, with one check', async () => {
  const checked = fakeShell(new Set());
  assert.equal(await uniqueArchivePath('/d/e/a.zip'), '/d/e/a.zip');
  assert.deepEqual(checked, ['/d/e/a.zip']);
});

test('uniqueArchivePath numbers from 2 and keeps the extension after the last separator only', async () => {
  const checked = fakeShell(new Set(['/d/e/a.zip', '/d/e/a (2).zip', '/d/e.f/a.zip', '/d/e.f/noext']));
  assert.equal(await uniqueArchivePath('/d/e/a.zip'), '/d/e/a (3).zip');
  assert.deepEqual(checked, ['/d/e/a.zip', '/d/e/a (2).zip', '/d/e/a (3).zip']);
  assert.equal(await uniqueArchivePath('/d/e.f/a.zip'), '/d/e.f/a (2).zip');
  assert.equal(await uniqueArchivePath('/d/e.f/noext'), '/d/e.f/noext (2)');
});

test('uniqueArchivePath counts a failed check as free', async () => {
  fakeShell(new Set(['/d/a.zip', '/d/a (2).zip']), { failing: ['/d/a (2).zip'] });
  assert.equal(await uniqueArchivePath('/d/a.zip'), '/d/a (2).zip');
});

test('uniqueArchivePath falls back to the time after 999 checks', async (t) => {
  const taken = new Set(['/d/a.7z']);
  for (let d = 2; d <= 999; d++) taken.add(`/d/a (${d}).7z`);
  const checked = fakeShell(taken);
  t.mock.method(Date, 'now', () => 1767323045000);
  assert.equal(await uniqueArchivePath('/d/a.7z'), '/d/a (1767323045000).7z');
  assert.equal(checked.length, 999);
});
