// Drops, the menu's requests, the launch request, the extraction queue and quick compression.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { deferred, startHarness, summary, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

// A fake core whose archives are named in `archives` (path -> summary); other opens fail.
function archiveCore(archives, extra = {}) {
  let task = 0;
  return {
    is_archive: ({ path }) => path in archives,
    open_archive: ({ path }) => {
      if (!(path in archives)) throw `打开 ZIP 失败: ${path}`;
      return archives[path];
    },
    extract_archive: () => ++task,
    ...extra,
  };
}

const zipAt = (path) => summary([{ name: 'x', size: 1 }], { path, suggestedDir: path.replace(/\.zip$/, '') });

test('drag-enter and drag-leave switch the overlay; a drop removes it', async () => {
  const p = await harness.openPage();
  const dragging = () => p.page.evaluate(() => document.body.classList.contains('dragging'));
  await p.emit('shell:drag-enter', { paths: ['/a'] });
  assert.equal(await dragging(), true);
  await p.emit('shell:drag-leave', null);
  assert.equal(await dragging(), false);
  await p.emit('shell:drag-enter', { paths: ['/a'] });
  await p.emit('shell:file-drop', {});
  assert.equal(await dragging(), false);
  await p.emit('shell:file-drop', { paths: [] });
  await p.settle();
  assert.deepEqual(p.calls.map((c) => c.cmd), ['get_pending_launch'], 'an empty drop calls nothing');
  assert.deepEqual(await p.visibleView(), ['empty-view']);
  await p.close();
});

test('a drop opens its first real archive and leaves its ordinary files out', async () => {
  const p = await harness.openPage({ handlers: archiveCore({ '/d/a.zip': zipAt('/d/a.zip'), '/d/c.7z': zipAt('/d/c.7z') }) });
  await p.emit('shell:file-drop', { paths: ['/d/b.txt', '/d/notes.zip', '/d/a.zip', '/d/folder', '/d/c.7z'] });
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  // Only names with an archive extension are checked, in drop order.
  assert.deepEqual(p.callsOf('is_archive'), [{ path: '/d/notes.zip' }, { path: '/d/a.zip' }, { path: '/d/c.7z' }]);
  assert.deepEqual(p.callsOf('open_archive'), [{ path: '/d/a.zip' }]);
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '已打开压缩包;3 个普通文件待压缩列表未加入');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible');
  assert.equal(await p.page.locator('#comp-list .entry-row').count(), 0);
  await p.close();
});

test('a drop of ordinary files lists them; an archive that will not open shows only its error', async () => {
  const p = await harness.openPage({
    handlers: archiveCore({}, { is_archive: ({ path }) => (path === '/d/broken.zip' ? true : Promise.reject('io')) }),
  });
  await p.emit('shell:file-drop', { paths: ['/d/notes.zip', '/d/folder', '/d/b.txt'] });
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  const names = await p.page.$$eval('#comp-list .entry-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['notes.zip', 'folder', 'b.txt']);

  await p.emit('shell:file-drop', { paths: ['/d/broken.zip', '/d/c.txt'] });
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '打开失败:打开 ZIP 失败: /d/broken.zip');
  assert.deepEqual(await p.visibleView(), ['compress-view']);
  assert.equal(await p.page.locator('#comp-list .entry-row').count(), 3, 'c.txt is not listed');
  await p.close();
});

test('the menu opens the archive or the files dialog', async () => {
  const p = await harness.openPage({ handlers: { 'dialog:open': () => null } });
  await p.emit('menu-open', 'files');
  await p.emit('menu-open', 'other');
  await p.emit('menu-open', 'archive');
  const dialogs = await p.waitCalls('dialog:open', 2);
  await p.settle();
  assert.deepEqual(dialogs.map((d) => d.title), ['选择要压缩的文件', '打开压缩包']);
  await p.close();
});

test('the launch request is asked for once, after set-up, with no arguments; nothing listens for more', async () => {
  const p = await harness.openPage({ handlers: archiveCore({ '/x/a.zip': zipAt('/x/a.zip') }, { get_pending_launch: () => ({ type: 'open', paths: ['/x/a.zip', '/x/b.zip'] }) }) });
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  assert.deepEqual(p.calls.slice(0, 2), [
    { cmd: 'get_pending_launch', args: {} },
    { cmd: 'open_archive', args: { path: '/x/a.zip' } },
  ]);
  const events = await p.page.evaluate(() => window.__fakeShell.events().sort());
  assert.deepEqual(events, ['menu-open', 'shell:drag-enter', 'shell:drag-leave', 'shell:file-drop', 'task-done', 'task-progress']);
  await p.close();
});

test('launches with no paths, no type or an unknown type change nothing', async () => {
  for (const request of [{ type: 'open', paths: [] }, { type: 'open' }, { type: 'print', paths: ['/a.zip'] }, { paths: ['/a.zip'] }, 'open']) {
    const p = await harness.openPage({ handlers: archiveCore({}, { get_pending_launch: () => request }) });
    await p.settle();
    assert.deepEqual(p.calls.map((c) => c.cmd), ['get_pending_launch'], JSON.stringify(request));
    assert.deepEqual(await p.visibleView(), ['empty-view']);
    await p.close();
  }
  const failing = await harness.openPage({ handlers: { get_pending_launch: () => { throw 'x'; } } });
  await failing.settle();
  assert.deepEqual(failing.errors, []);
  await failing.close();
});

test('a launch "compress" lists the paths', async () => {
  const p = await harness.openPage({ handlers: { get_pending_launch: () => ({ type: 'compress', paths: ['/p/a', '/p/b'] }) } });
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  assert.equal(await p.text('#comp-count'), '2 个项目');
  await p.settle();
  assert.deepEqual(p.callsOf('compress_files'), []);
  await p.close();
});

test('queued archives are extracted one after another; a broken one is skipped', async () => {
  const archives = {
    '/d/e/a.zip': zipAt('/d/e/a.zip'),
    '/d/e/c.zip': zipAt('/d/e/c.zip'),
    '/d/e/d.zip': zipAt('/d/e/d.zip'),
  };
  const p = await harness.openPage({
    handlers: archiveCore(archives, { get_pending_launch: () => ({ type: 'extract', paths: ['/d/e/a.zip', '/d/e/broken.zip', '/d/e/c.zip', '/d/e/d.zip'] }) }),
  });
  await p.waitCalls('extract_archive');
  await p.settle();
  assert.deepEqual(p.callsOf('extract_archive'), [{ path: '/d/e/a.zip', dest: '/d/e/a', password: null, selection: null }]);
  await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/e/a' }, taskId: 1 });
  await p.waitCalls('extract_archive', 2);
  await p.settle();
  // broken.zip failed to open while a.zip was shown: it is given up, not replaced by a.zip.
  assert.deepEqual(p.callsOf('open_archive').map((a) => a.path), ['/d/e/a.zip', '/d/e/broken.zip', '/d/e/c.zip']);
  assert.deepEqual(p.callsOf('extract_archive').map((a) => a.path), ['/d/e/a.zip', '/d/e/c.zip']);
  await p.emit('task-done', { ok: false, error: 'File CRC error', taskId: 2 });
  await p.waitCalls('extract_archive', 3);
  await p.settle();
  assert.deepEqual(p.callsOf('extract_archive').map((a) => a.path), ['/d/e/a.zip', '/d/e/c.zip', '/d/e/d.zip']);
  await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/e/d' }, taskId: 3 });
  await p.settle();
  assert.equal(p.callsOf('open_archive').length, 4);
  await p.close();
});

test('a failure in the queue stays in sight: later successes wait for its 6 s, and the newest is told then', async () => {
  const paths = ['/d/e/a.zip', '/d/e/notes.zip', '/d/e/b.zip', '/d/e/c.zip'];
  const archives = Object.fromEntries(paths.filter((p) => p !== '/d/e/notes.zip').map((p) => [p, zipAt(p)]));
  const p = await harness.openPage({
    clock: true,
    handlers: archiveCore(archives, { get_pending_launch: () => ({ type: 'extract', paths }) }),
  });
  const toast = () =>
    p.page.evaluate(() => {
      const t = document.getElementById('toast');
      return { text: t.firstChild?.textContent ?? '', cls: t.className, action: t.querySelector('.toast-action') !== null };
    });
  const done = (taskId, dir) => p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: dir }, taskId });
  const failure = { text: '打开失败:打开 ZIP 失败: /d/e/notes.zip', cls: 'toast visible error', action: false };

  await p.waitCalls('extract_archive');
  await done(1, '/d/e/a');
  // notes.zip is given up at once and b.zip starts; its end comes well inside the error's 6 s.
  await p.waitCalls('extract_archive', 2);
  await p.settle();
  assert.deepEqual(await toast(), failure);
  await p.page.clock.runFor(1000);
  await done(2, '/d/e/b');
  await p.waitCalls('extract_archive', 3);
  await p.settle();
  assert.deepEqual(await toast(), failure, "b.zip's success does not replace the failure");
  await p.page.clock.runFor(3000);
  await done(3, '/d/e/c');
  await p.settle();
  assert.deepEqual(await toast(), failure, "nor does c.zip's, past a success toast's 4 s");
  assert.equal(p.callsOf('open_archive').length, 4);

  await p.page.clock.runFor(1990);
  assert.deepEqual(await toast(), failure);
  await p.page.clock.runFor(20);
  assert.deepEqual(await toast(), { text: '解压完成:1 个文件 · 1 B', cls: 'toast visible', action: true }, 'the newest success follows');
  await p.page.click('#toast .toast-action');
  assert.deepEqual(await p.waitCalls('reveal_path'), [{ path: '/d/e/c' }]);
  // Shown when the error's 6 s ended, 10 ms ago.
  await p.page.clock.runFor(3980);
  assert.equal((await toast()).cls, 'toast visible');
  await p.page.clock.runFor(20);
  assert.equal((await toast()).cls, 'toast', 'its own 4 s, then nothing more');

  // With the queue done, toasts replace each other at once again.
  await p.emit('task-done', { ok: false, error: 'File CRC error', taskId: 9 });
  await p.settle();
  await done(10, '/o');
  await p.settle();
  assert.equal((await toast()).cls, 'toast visible');
  await p.close();
});

test('only the end of the queued task moves the queue on; other ends leave its card alone', async () => {
  const archives = { '/d/a.zip': zipAt('/d/a.zip'), '/d/b.zip': zipAt('/d/b.zip'), '/d/c.zip': zipAt('/d/c.zip') };
  const p = await harness.openPage({
    handlers: archiveCore(archives, { get_pending_launch: () => ({ type: 'extract', paths: Object.keys(archives) }) }),
  });
  await p.waitCalls('extract_archive');
  for (const other of [
    { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/o' }, taskId: 40 },
    { ok: false, error: '已取消', taskId: 41 },
  ]) {
    await p.emit('task-done', other);
    await until(() => p.page.isVisible('#toast.visible'), 'toast');
    await p.settle();
  }
  assert.deepEqual(p.callsOf('open_archive').map((a) => a.path), ['/d/a.zip'], 'b.zip waits for a.zip');
  assert.equal(await p.page.isVisible('#progress-card.visible'), true, "a.zip's card stays");
  assert.equal(await p.text('#arc-title'), 'a.zip');
  await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/a' }, taskId: 1 });
  const calls = await p.waitCalls('extract_archive', 2);
  assert.equal(calls[1].path, '/d/b.zip');
  await p.settle();
  assert.equal(p.callsOf('open_archive').length, 2);
  await p.close();
});

test('a task end that overtakes the answer naming its id still moves the queue on', async () => {
  let p;
  let task = 0;
  const archives = { '/d/a.zip': zipAt('/d/a.zip'), '/d/b.zip': zipAt('/d/b.zip') };
  p = await harness.openPage({
    handlers: archiveCore(archives, {
      get_pending_launch: () => ({ type: 'extract', paths: Object.keys(archives) }),
      extract_archive: async () => {
        const id = ++task;
        if (id === 1) await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/a' }, taskId: 1 });
        return id;
      },
    }),
  });
  const calls = await p.waitCalls('extract_archive', 2);
  assert.equal(calls[1].path, '/d/b.zip');
  await p.close();
});

test('paths from outside lose trailing separators: a folder is compressed beside itself', async () => {
  const p = await harness.openPage({
    handlers: archiveCore(
      { '/d/a.zip': zipAt('/d/a.zip') },
      { get_pending_launch: () => ({ type: 'compress-zip', paths: ['/home/u/照片/'] }), compress_files: () => 9 },
    ),
  });
  const [call] = await p.waitCalls('compress_files');
  assert.deepEqual(call, { args: { sources: ['/home/u/照片'], dest: '/home/u/照片.zip', format: 'zip', level: 'normal' }, password: null });
  assert.equal(await p.page.getAttribute('#comp-list .entry-name', 'title'), '/home/u/照片');

  await p.emit('shell:file-drop', { paths: ['/d/a.zip/'] });
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  assert.deepEqual([p.callsOf('is_archive'), p.callsOf('open_archive')], [[{ path: '/d/a.zip' }], [{ path: '/d/a.zip' }]]);
  await p.emit('shell:file-drop', { paths: ['/d/folder//', '/'] });
  await p.page.waitForSelector('#compress-view[style*="flex"]');
  const rows = await p.page.$$eval('#comp-list .entry-name', (els) => els.map((e) => e.title));
  assert.deepEqual(rows, ['/d/folder', '/']);
  await p.close();
});

test('"extract-here" extracts into the archive folder; a password retry holds the queue', async () => {
  const archives = { '/d/e/a.zip': zipAt('/d/e/a.zip'), '/d/e/b.zip': zipAt('/d/e/b.zip'), '/d/e/c.zip': zipAt('/d/e/c.zip') };
  let task = 0;
  const p = await harness.openPage({
    handlers: archiveCore(archives, {
      get_pending_launch: () => ({ type: 'extract-here', paths: Object.keys(archives) }),
      extract_archive: ({ password }) => {
        if (password === 'no-start') throw 'Permission denied (os error 13)';
        return ++task;
      },
    }),
  });
  await p.waitCalls('extract_archive');
  await p.emit('task-done', { ok: false, error: 'Wrong password', taskId: 1 });
  await p.page.waitForSelector('#password-modal');
  await p.page.fill('#password-modal input', 'pw');
  await p.page.click('#password-modal >> text=确定');
  const calls = await p.waitCalls('extract_archive', 2);
  assert.deepEqual(calls, [
    { path: '/d/e/a.zip', dest: '/d/e', password: null, selection: null },
    { path: '/d/e/a.zip', dest: '/d/e', password: 'pw', selection: null },
  ]);
  await p.settle();
  assert.equal(p.callsOf('open_archive').length, 1, 'b.zip waits for the retry to end');
  await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/e' }, taskId: 2 });
  const third = await p.waitCalls('extract_archive', 3);
  assert.deepEqual(third[2], { path: '/d/e/b.zip', dest: '/d/e', password: null, selection: null });
  // A retry that cannot start gives b.zip up: its toast stays and c.zip follows.
  await p.emit('task-done', { ok: false, error: 'Wrong password', taskId: 3 });
  await p.page.fill('#password-modal input', 'no-start');
  await p.page.click('#password-modal >> text=确定');
  const fifth = await p.waitCalls('extract_archive', 5);
  assert.equal(fifth[4].path, '/d/e/c.zip');
  assert.equal(await p.text('#toast'), '无法开始解压:Permission denied (os error 13)');
  await p.close();
});

test('quick compression waits 300 ms, marks the format and compresses at level "normal"', async () => {
  const p = await harness.openPage({
    clock: true,
    handlers: {
      get_pending_launch: () => ({ type: 'compress-7z', paths: ['/d/e/a.txt', '/d/e/a.txt'] }),
      path_exists: ({ path }) => path === '/d/e/a.7z',
      compress_files: () => 31,
    },
  });
  await p.settle();
  // The level chosen before (its buttons are out of sight in the empty view) does not count.
  await p.page.evaluate(() => document.getElementById('lvl-max').click());
  await p.page.clock.runFor(290);
  await p.settle();
  assert.deepEqual(await p.visibleView(), ['empty-view']);
  await p.page.clock.runFor(20);
  const [call] = await p.waitCalls('compress_files');
  assert.deepEqual(call, { args: { sources: ['/d/e/a.txt'], dest: '/d/e/a (2).7z', format: '7z', level: 'normal' }, password: null });
  assert.deepEqual(await p.visibleView(), ['compress-view']);
  assert.equal(await p.page.locator('#comp-list .entry-row').count(), 1);
  const active = await p.page.$$eval('.seg-btn.active', (els) => els.map((e) => e.id));
  assert.deepEqual(active, ['fmt-7z', 'lvl-max']);
  await until(() => p.page.isVisible('#progress-card.visible'), 'progress card');
  await p.emit('task-done', { ok: true, stats: { bytes: 1, dirs: 0, files: 1, outputDir: '/d/e' }, taskId: 31 });
  await until(async () => (await p.text('#toast')).startsWith('压缩完成:1 个文件'), 'compression toast');
  await p.close();
});

test('quick requests of one kind gather; a request of the other kind flushes the batch at once', async () => {
  // Only one launch reaches a page, so this drives the page's own module directly.
  const p = await harness.openPage({ clock: true, source: true, handlers: { compress_files: (_, calls) => calls.length } });
  const launch = (request) =>
    p.page.evaluate((r) => import('/src/launch.js').then((m) => m.handleLaunchAction(r)), request);
  await launch({ type: 'compress-zip', paths: ['/d/a.txt', '/d/b.txt'] });
  await p.page.clock.runFor(200);
  await launch({ type: 'compress-zip', paths: ['/d/b.txt', '/d/c.txt'] });
  await p.page.clock.runFor(200);
  await p.settle();
  assert.deepEqual(p.callsOf('compress_files'), [], 'each request restarts the 300 ms');
  await launch({ type: 'compress-7z', paths: ['/e/x.txt'] });
  const [zip] = await p.waitCalls('compress_files');
  assert.deepEqual(zip, { args: { sources: ['/d/a.txt', '/d/b.txt', '/d/c.txt'], dest: '/d/d.zip', format: 'zip', level: 'normal' }, password: null });
  await p.page.clock.runFor(299);
  await p.settle();
  assert.equal(p.callsOf('compress_files').length, 1);
  await p.page.clock.runFor(1);
  const calls = await p.waitCalls('compress_files', 2);
  assert.deepEqual(calls[1], { args: { sources: ['/e/x.txt'], dest: '/e/x.7z', format: '7z', level: 'normal' }, password: null });
  assert.deepEqual(await p.page.$$eval('#comp-list .entry-name', (els) => els.map((e) => e.textContent)), ['x.txt']);
  await p.close();
});
