// Browsing an archive and extracting it, in a real browser with a fake shell.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { deferred, startHarness, summary, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const ARCHIVE_DIALOG = {
  title: '打开压缩包',
  multiple: false,
  directory: false,
  filters: [{ name: '压缩包', extensions: ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'tbz2', 'txz'] }],
  defaultPath: null,
};

function manyEntries(n) {
  return Array.from({ length: n }, (_, i) => ({ name: `f${String(i).padStart(6, '0')}.txt`, size: i }));
}

// Opens a page and an archive through the open button.
async function pageWithArchive(archive, handlers = {}) {
  const p = await harness.openPage({
    handlers: { 'dialog:open': () => archive.path, open_archive: () => archive, ...handlers },
  });
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  return p;
}

const rowNames = (p) => p.page.$$eval('#entry-list .entry-name', (cells) => cells.map((c) => c.textContent));

test('the open button asks for one archive and shows its summary', async () => {
  const opening = deferred();
  const archive = summary([{ name: 'a/', is_dir: true }, { name: 'a/x.bin', size: 1280 }], {
    path: '/d/e/报告 2024.tar.bz2',
    format: 'BZIP2',
    fileCount: 1,
    totalUnpacked: 1572864,
    singleTopDir: true,
  });
  const p = await harness.openPage({ handlers: { 'dialog:open': () => archive.path, open_archive: () => opening.promise } });
  await p.page.click('#pick-archive-btn');
  await p.waitCalls('open_archive');
  assert.deepEqual(p.callsOf('dialog:open'), [ARCHIVE_DIALOG]);
  assert.deepEqual(p.callsOf('open_archive'), [{ path: '/d/e/报告 2024.tar.bz2' }]);
  assert.equal(await p.page.getAttribute('#drop-hint', 'class'), 'drop-hint busy');
  opening.resolve(archive);
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  assert.equal(await p.page.getAttribute('#drop-hint', 'class'), 'drop-hint');
  assert.deepEqual(await p.visibleView(), ['browse-view']);
  assert.equal(await p.text('#fmt-badge'), 'BZIP2');
  assert.equal(await p.page.getAttribute('#fmt-badge', 'class'), 'badge');
  assert.equal(await p.text('#arc-title'), '报告 2024.tar.bz2');
  assert.equal(await p.page.getAttribute('#arc-title', 'title'), '/d/e/报告 2024.tar.bz2');
  assert.equal(await p.text('#arc-meta'), '1 个文件 · 解压后 1.5 MB · 单顶层目录 → 智能解压不套娃');
  assert.ok(await p.page.isVisible('#action-browse'));
  assert.ok(!(await p.page.isVisible('#action-compress')));
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a cancelled or refused open dialog does nothing; the meta line of a nested archive', async () => {
  const p = await harness.openPage({ handlers: { 'dialog:open': () => null } });
  await p.page.click('#pick-archive-btn');
  await p.waitCalls('dialog:open');
  await p.settle();
  assert.deepEqual(p.callsOf('open_archive'), []);
  assert.deepEqual(await p.visibleView(), ['empty-view']);
  await p.close();

  const q = await pageWithArchive(summary([{ name: 'a.txt', size: 3 }]));
  assert.equal(await q.text('#arc-meta'), '1 个文件 · 解压后 3 B · 智能解压将创建同名文件夹');
  await q.close();

  // A dialog the shell refuses to show is reported, and counts as cancelled.
  const r = await harness.openPage();
  await r.page.click('#pick-archive-btn');
  await until(() => r.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await r.text('#toast'), '无法打开对话框:Command dialog:open not found');
  assert.deepEqual(r.callsOf('open_archive'), []);
  await r.close();
});

test('at most 800 rows, with a line for the rest', async () => {
  for (const [count, more] of [
    [800, null],
    [801, '… 其余 1 个条目未展示(不影响解压)'],
    [2500, '… 其余 1700 个条目未展示(不影响解压)'],
  ]) {
    const p = await pageWithArchive(summary(manyEntries(count).reverse()));
    assert.equal(await p.page.locator('#entry-list .entry-row').count(), 800, `${count} entries`);
    const lines = await p.page.$$eval('#entry-list .entry-more', (els) => els.map((e) => e.textContent));
    assert.deepEqual(lines, more ? [more] : []);
    // The rows are the first 800 of the sorted order, even though the listing came reversed.
    const names = await rowNames(p);
    assert.equal(names[0], 'f000000.txt');
    assert.equal(names[799], 'f000799.txt');
    await p.close();
  }
});

test('directories come first, then locale order; a trailing separator is dropped once', async () => {
  const p = await pageWithArchive(
    summary([
      { name: 'b.txt', size: 2048 },
      { name: 'docs//', is_dir: true },
      { name: 'A.txt', size: 5 },
      { name: 'a/', is_dir: true },
      { name: 'win\\', is_dir: true },
      { name: '<img src=x onerror="window.__pwned=1">.png', size: 1 },
    ]),
  );
  assert.deepEqual(await rowNames(p), ['a', 'docs/', 'win', '<img src=x onerror="window.__pwned=1">.png', 'A.txt', 'b.txt']);
  const first = await p.page.$eval('#entry-list .entry-row', (row) => ({
    cells: [...row.children].map((c) => c.className),
    size: row.querySelector('.entry-size').textContent,
    title: row.querySelector('.entry-name').title,
    folder: row.querySelector('.entry-ico svg path').getAttribute('fill'),
  }));
  assert.deepEqual(first, { cells: ['entry-check', 'entry-ico', 'entry-name', 'entry-size'], size: '', title: 'a', folder: 'url(#kld-dir)' });
  assert.equal(await p.page.locator('#entry-list .entry-row').last().locator('.entry-size').innerText(), '2.0 KB');
  assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null, 'names are text, never markup');
  await p.close();
});

test('clicking rows selects raw names in order; the buttons follow; smart extraction sends them', async () => {
  let task = 40;
  const p = await pageWithArchive(
    summary([{ name: 'a', size: 1 }, { name: 'b', size: 1 }, { name: 'docs/', is_dir: true }]),
    { extract_archive: () => ++task },
  );
  await p.page.click('#smart-extract-btn');
  await p.waitCalls('extract_archive');
  const row = (name) => p.page.locator('#entry-list .entry-name', { hasText: new RegExp(`^${name}$`) });
  await row('b').click();
  await row('docs').click();
  await row('a').click();
  assert.equal(await p.text('#smart-extract-btn'), '⚡ 解压所选 · 3 项');
  assert.equal(await p.text('#extract-to-btn'), '所选解压到…');
  assert.ok(await p.page.isVisible('#clear-selection-btn'));
  await row('docs').click();
  assert.equal(await p.text('#smart-extract-btn'), '⚡ 解压所选 · 2 项');
  assert.equal(await p.page.locator('#entry-list .entry-row.selected').count(), 2);
  await row('docs').click();
  await p.page.click('#smart-extract-btn');
  const calls = await p.waitCalls('extract_archive', 2);
  assert.deepEqual(calls, [
    { path: '/d/e/sample.zip', dest: '/d/e/sample', password: null, selection: null },
    { path: '/d/e/sample.zip', dest: '/d/e/sample', password: null, selection: ['b', 'a', 'docs/'] },
  ]);
  await until(() => p.page.isVisible('#progress-card.visible'), 'progress card');
  assert.equal(await p.text('#progress-text'), '处理中…');
  assert.equal(await p.page.getAttribute('#progress-bar-fill', 'class'), 'progress-fill indeterminate');

  await p.page.click('#clear-selection-btn');
  assert.equal(await p.page.locator('#entry-list .entry-row.selected').count(), 0);
  assert.equal(await p.text('#smart-extract-btn'), '⚡ 智能解压');
  assert.equal(await p.text('#extract-to-btn'), '解压到…');
  assert.ok(!(await p.page.isVisible('#clear-selection-btn')));
  await p.close();
});

test('a click while entry text is selected does not toggle the row', async () => {
  const p = await pageWithArchive(summary([{ name: 'copy-me.txt', size: 1 }]));
  await p.page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector('#entry-list .entry-name'));
    getSelection().addRange(range);
  });
  await p.page.click('#entry-list .entry-row');
  assert.equal(await p.page.locator('#entry-list .entry-row.selected').count(), 0);
  await p.page.evaluate(() => getSelection().removeAllRanges());
  await p.page.click('#entry-list .entry-row');
  assert.equal(await p.page.locator('#entry-list .entry-row.selected').count(), 1);
  await p.close();
});

test('reopening empties the selection; a failed open keeps archive, rows and selection', async () => {
  let answer = summary([{ name: 'a', size: 1 }, { name: 'b', size: 1 }]);
  const p = await pageWithArchive(answer, {
    open_archive: () => {
      if (answer instanceof Error) throw answer;
      return answer;
    },
  });
  await p.page.click('#entry-list .entry-row >> nth=0');
  await p.page.click('#entry-list .entry-row >> nth=1');
  await p.emit('menu-open', 'archive');
  await p.waitCalls('open_archive', 2);
  await until(async () => (await p.text('#smart-extract-btn')) === '⚡ 智能解压', 'reset buttons');
  assert.equal(await p.page.locator('#entry-list .entry-row.selected').count(), 0);
  assert.equal(await p.text('#extract-to-btn'), '解压到…');

  await p.page.click('#entry-list .entry-row >> nth=1');
  answer = new Error('无法识别的压缩格式');
  await p.emit('menu-open', 'archive');
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '打开失败:无法识别的压缩格式');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible error');
  assert.deepEqual(await p.visibleView(), ['browse-view']);
  assert.equal(await p.text('#smart-extract-btn'), '⚡ 解压所选 · 1 项');
  assert.equal(await p.page.locator('#entry-list .entry-row').count(), 2);
  assert.equal(await p.page.getAttribute('#drop-hint', 'class'), 'drop-hint');
  await p.close();
});

test('extract-to starts in the archive folder and keeps the selection of the moment it closes', async () => {
  const folder = deferred();
  const archive = summary([{ name: 'a', size: 1 }, { name: 'b', size: 1 }], { path: '/home/u/下载/x.7z', format: '7Z' });
  let dialogs = 0;
  const p = await pageWithArchive(archive, {
    'dialog:open': () => (++dialogs === 1 ? archive.path : folder.promise),
    extract_archive: () => 7,
  });
  await p.page.click('#extract-to-btn');
  await p.waitCalls('dialog:open', 2);
  assert.deepEqual(p.callsOf('dialog:open')[1], {
    title: '选择解压位置',
    multiple: false,
    directory: true,
    filters: null,
    defaultPath: '/home/u/下载',
  });
  await p.page.click('#entry-list .entry-row >> nth=1');
  folder.resolve('/mnt/out');
  const [call] = await p.waitCalls('extract_archive');
  assert.deepEqual(call, { path: '/home/u/下载/x.7z', dest: '/mnt/out', password: null, selection: ['b'] });
  await p.close();
});

test('extraction that cannot start says why; with no archive the buttons do nothing', async () => {
  const p = await pageWithArchive(summary([{ name: 'a', size: 1 }]), {
    extract_archive: () => {
      throw '创建目标目录失败: Permission denied (os error 13)';
    },
  });
  await p.page.click('#smart-extract-btn');
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '无法开始解压:创建目标目录失败: Permission denied (os error 13)');
  assert.ok(!(await p.page.isVisible('#progress-card.visible')));
  await p.close();

  const q = await harness.openPage();
  await q.page.evaluate(() => {
    document.getElementById('smart-extract-btn').click();
    document.getElementById('extract-to-btn').click();
  });
  await q.settle();
  assert.deepEqual(q.calls.map((c) => c.cmd), ['get_pending_launch']);
  await q.close();
});

test('a password failure asks with a masked field and retries the same extraction', async () => {
  let dialogs = 0;
  const archive = summary([{ name: 'secret/', is_dir: true }, { name: 'secret/a.txt', size: 1 }]);
  const p = await pageWithArchive(archive, {
    'dialog:open': () => (++dialogs === 1 ? archive.path : '/chosen/'),
    extract_archive: (_, calls) => calls.filter((c) => c.cmd === 'extract_archive').length,
  });
  await p.page.click('#entry-list .entry-row >> nth=0');
  await p.page.click('#extract-to-btn');
  await p.waitCalls('extract_archive');
  await p.emit('task-done', { error: 'Wrong password was specified', ok: false, taskId: 1 });
  await p.page.waitForSelector('#password-modal');
  assert.equal(await p.text('#password-modal .password-archive'), 'sample.zip');
  assert.equal(await p.text('#password-modal .password-text'), '该压缩包已加密,请输入密码:');
  assert.equal(await p.page.getAttribute('#password-modal input', 'type'), 'password');
  await p.page.keyboard.type('s3cret 密');
  await p.page.keyboard.press('Enter');
  const calls = await p.waitCalls('extract_archive', 2);
  assert.deepEqual(calls[1], { path: '/d/e/sample.zip', dest: '/chosen', password: 's3cret 密', selection: ['secret/'] });
  assert.equal(await p.page.locator('#password-modal').count(), 0);
  assert.ok(!(await p.page.isVisible('#toast.visible')), 'a started retry shows no toast');

  // The retry fails again with a Chinese text: it asks again; cancelling shows the failure.
  await p.emit('task-done', { error: '该压缩包已加密,需要正确密码', ok: false, taskId: 2 });
  await p.page.click('#password-modal >> text=取消');
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.equal(await p.text('#toast'), '失败:该压缩包已加密,需要正确密码');

  // An empty answer is a refusal too.
  await p.page.click('#smart-extract-btn');
  await p.waitCalls('extract_archive', 3);
  await p.emit('task-done', { error: 'PASSWORD required', ok: false, taskId: 3 });
  await p.page.click('#password-modal >> text=确定');
  await until(async () => (await p.text('#toast')) === '失败:PASSWORD required', 'failure toast');

  // Other failures never ask, nor do tasks this page did not start.
  await p.page.click('#smart-extract-btn');
  await p.waitCalls('extract_archive', 4);
  for (const [taskId, error] of [[4, 'File CRC error'], [99, 'Wrong password']]) {
    await p.emit('task-done', { error, ok: false, taskId });
    await until(async () => (await p.text('#toast')) === `失败:${error}`, error);
    assert.equal(await p.page.locator('#password-modal').count(), 0);
  }
  assert.equal(p.callsOf('extract_archive').length, 4);
  await p.close();
});

test('a retry extracts what its task was started with, whatever is open since; a retry that cannot start says why', async () => {
  const a = summary([{ name: 'x', size: 1 }, { name: 'y', size: 1 }], { path: '/d/a.zip', suggestedDir: '/d/a' });
  const b = summary([{ name: 'z', size: 1 }], { path: '/e/b.7z', suggestedDir: '/e/b' });
  const answers = [a.path, '/chosen', b.path];
  const p = await harness.openPage({
    handlers: {
      'dialog:open': () => answers.shift(),
      open_archive: ({ path }) => (path === a.path ? a : b),
      extract_archive: ({ password }, calls) => {
        if (password === 'no-start') throw '创建目标目录失败: Permission denied (os error 13)';
        return calls.filter((c) => c.cmd === 'extract_archive').length;
      },
    },
  });
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  await p.page.click('#entry-list .entry-row >> nth=1');
  await p.page.click('#extract-to-btn'); // task 1: a.zip into /chosen, selection y
  await p.waitCalls('extract_archive');
  await p.emit('menu-open', 'archive');
  await until(async () => (await p.text('#arc-title')) === 'b.7z', 'b.7z open');
  await p.page.click('#smart-extract-btn'); // task 2: b.7z into /e/b
  await p.waitCalls('extract_archive', 2);

  await p.emit('task-done', { error: 'Wrong password', ok: false, taskId: 1 });
  await p.page.waitForSelector('#password-modal');
  assert.equal(await p.text('#password-modal .password-archive'), 'a.zip');
  await p.page.fill('#password-modal input', 'pw');
  await p.page.click('#password-modal >> text=确定');
  const calls = await p.waitCalls('extract_archive', 3);
  assert.deepEqual(calls[2], { path: '/d/a.zip', dest: '/chosen', password: 'pw', selection: ['y'] });

  await p.emit('task-done', { error: 'Wrong password', ok: false, taskId: 2 });
  await p.page.waitForSelector('#password-modal');
  assert.equal(await p.text('#password-modal .password-archive'), 'b.7z');
  await p.page.fill('#password-modal input', 'no-start');
  await p.page.click('#password-modal >> text=确定');
  await p.waitCalls('extract_archive', 4);
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  await p.settle();
  assert.equal(await p.text('#toast'), '无法开始解压:创建目标目录失败: Permission denied (os error 13)');
  assert.deepEqual(p.callsOf('extract_archive')[3], { path: '/e/b.7z', dest: '/e/b', password: 'no-start', selection: null });
  await p.close();
});
