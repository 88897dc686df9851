// The compress list and starting a compression, in a real browser with a fake shell.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { deferred, startHarness, summary, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const listed = (p) =>
  p.page.$$eval('#comp-list .entry-row', (rows) =>
    rows.map((r) => [r.querySelector('.entry-name').textContent, r.querySelector('.entry-name').title]),
  );

async function pageWithFiles(paths, handlers = {}) {
  const p = await harness.openPage({ handlers: { 'dialog:open': () => paths, ...handlers } });
  await p.page.click('#pick-files-btn');
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  return p;
}

test('picked files are listed once each, by name with the path as tooltip', async () => {
  // A trailing separator names the same path.
  const p = await pageWithFiles(['/a/x.txt', '/a/x.txt', '/a/x.txt/', '/b/照片 🌸.heic', '/a/y.txt']);
  assert.deepEqual(p.callsOf('dialog:open'), [
    { title: '选择要压缩的文件', multiple: true, directory: false, filters: null, defaultPath: null },
  ]);
  assert.deepEqual(await listed(p), [
    ['x.txt', '/a/x.txt'],
    ['照片 🌸.heic', '/b/照片 🌸.heic'],
    ['y.txt', '/a/y.txt'],
  ]);
  assert.equal(await p.text('#comp-count'), '3 个项目');
  assert.equal(await p.page.$eval('#comp-count', (e) => e.parentElement.textContent), '3 个项目 待压缩');
  assert.equal(await p.text('#comp-size'), '');
  const row = await p.page.$eval('#comp-list .entry-row', (r) => ({
    cells: [...r.children].map((c) => c.className),
    remove: [r.querySelector('.row-remove').title, r.querySelector('.row-remove').textContent],
  }));
  assert.deepEqual(row, { cells: ['entry-ico', 'entry-name', 'row-remove'], remove: ['移除', '✕'] });
  assert.deepEqual(await p.visibleView(), ['compress-view']);
  assert.ok(await p.page.isVisible('#action-compress'));
  assert.ok(!(await p.page.isVisible('#action-browse')));
  assert.equal(await p.page.$eval('#fmt-zip', (b) => b.className), 'seg-btn active');
  assert.equal(await p.page.$eval('#lvl-normal', (b) => b.className), 'seg-btn active');
  await p.close();
});

test('removing rows; the last one returns to the empty view and forgets the open archive', async () => {
  const archive = summary([{ name: 'a', size: 1 }]);
  let dialogs = 0;
  const p = await harness.openPage({
    handlers: {
      'dialog:open': () => (++dialogs === 1 ? archive.path : ['/f/one', '/f/two']),
      open_archive: () => archive,
    },
  });
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  await p.emit('menu-open', 'files');
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  await p.page.click('#comp-list .entry-row >> nth=0 >> .row-remove');
  assert.deepEqual(await listed(p), [['two', '/f/two']]);
  assert.equal(await p.text('#comp-count'), '1 个项目');
  await p.page.click('#comp-list .row-remove');
  assert.deepEqual(await p.visibleView(), ['empty-view']);
  assert.equal(await p.page.locator('#comp-list .entry-row').count(), 0, 'no row outlives its item');
  // With no archive open a password failure has nothing to retry: no prompt, only the failure.
  await p.emit('task-done', { error: 'Wrong password', ok: false, taskId: 9 });
  await until(async () => (await p.text('#toast')) === '失败:Wrong password', 'failure toast');
  assert.equal(await p.page.locator('#password-modal').count(), 0);
  await p.close();
});

test('compress proposes a free name, and sends what is chosen when the dialog closes', async () => {
  const saving = deferred();
  const existing = new Set(['/d/e/a.zip', '/d/e/a (2).zip']);
  const p = await pageWithFiles(['/d/e/a.txt'], {
    path_exists: ({ path }) => existing.has(path),
    'dialog:save': () => saving.promise,
    compress_files: () => 12,
  });
  await p.page.click('#compress-btn');
  await p.waitCalls('dialog:save');
  assert.deepEqual(p.callsOf('path_exists'), [{ path: '/d/e/a.zip' }, { path: '/d/e/a (2).zip' }, { path: '/d/e/a (3).zip' }]);
  assert.deepEqual(p.callsOf('dialog:save'), [
    { title: '保存压缩包', defaultPath: '/d/e/a (3).zip', filters: [{ name: 'ZIP 压缩包', extensions: ['zip'] }] },
  ]);
  // Changed while the dialog is open: these count.
  await p.page.click('#fmt-7z');
  await p.page.click('#lvl-max');
  assert.equal(await p.page.$eval('#fmt-zip', (b) => b.className), 'seg-btn');
  assert.equal(await p.page.$eval('#lvl-max', (b) => b.className), 'seg-btn active');
  assert.equal(await p.page.$eval('#lvl-normal', (b) => b.className), 'seg-btn');
  saving.resolve('/out/my.zip');
  const [call] = await p.waitCalls('compress_files');
  assert.deepEqual(call, {
    args: { sources: ['/d/e/a.txt'], dest: '/out/my.zip', format: '7z', level: 'max' },
    password: null,
  });
  await until(() => p.page.isVisible('#progress-card.visible'), 'progress card');
  assert.equal(await p.text('#progress-text'), '处理中…');

  // A 7z proposal gets the 7z filter; the task id is a compression, and the list stays.
  await p.emit('task-done', { ok: true, stats: { bytes: 10, dirs: 0, files: 12, outputDir: '/out' }, taskId: 12 });
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.page.$eval('#toast', (t) => t.firstChild.textContent), '压缩完成:12 个文件');
  assert.deepEqual(await listed(p), [['a.txt', '/d/e/a.txt']]);
  await p.page.click('#compress-btn');
  await p.waitCalls('dialog:save', 2);
  assert.deepEqual(p.callsOf('dialog:save')[1].filters, [{ name: '7Z 压缩包', extensions: ['7z'] }]);
  assert.equal(p.callsOf('dialog:save')[1].defaultPath, '/d/e/a.7z');
  await p.close();
});

test('a cancelled save does nothing; a refused start says why', async () => {
  let answer = null;
  const p = await pageWithFiles(['/x/a.txt', '/x/b.txt'], {
    'dialog:save': () => answer,
    compress_files: () => {
      throw '不支持的压缩格式';
    },
  });
  await p.page.click('#compress-btn');
  await p.waitCalls('dialog:save');
  await p.settle();
  assert.deepEqual(p.callsOf('compress_files'), []);
  assert.equal(p.callsOf('dialog:save')[0].defaultPath, '/x/x.zip');
  answer = '/x/x.zip';
  await p.page.click('#compress-btn');
  await p.waitCalls('compress_files');
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '无法开始压缩:不支持的压缩格式');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible error');
  assert.deepEqual(await p.visibleView(), ['compress-view']);
  await p.close();
});

test('adding files keeps the open archive; opening an archive empties the list', async () => {
  const archive = summary([{ name: 'a', size: 1 }]);
  let dialogs = 0;
  const p = await harness.openPage({
    source: true,
    handlers: {
      'dialog:open': () => [archive.path, ['/f/1'], archive.path, ['/f/2']][dialogs++],
      open_archive: () => archive,
    },
  });
  const openPath = () => p.page.evaluate(() => import('/src/state.js').then((m) => m.state.currentArchive?.path ?? null));
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  await p.emit('menu-open', 'files');
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  assert.equal(await openPath(), archive.path, 'the archive is still open');
  await p.emit('menu-open', 'archive');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  await p.emit('menu-open', 'files');
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  assert.deepEqual(await listed(p), [['2', '/f/2']]);
  await p.close();
});
