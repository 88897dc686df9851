// The progress card, cancelling, the end of a task and the toast, in a real browser with a fake shell.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHarness, summary, until } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const record = (fields) => ({ currentFile: '', filesDone: 0, filesTotal: 0, processedBytes: 0, taskId: 5, totalBytes: 0, ...fields });

async function cardState(p) {
  return p.page.evaluate(() => ({
    visible: document.getElementById('progress-card').classList.contains('visible'),
    text: document.getElementById('progress-text').textContent,
    fill: document.getElementById('progress-bar-fill').className,
    width: document.getElementById('progress-bar-fill').style.width,
    file: document.getElementById('progress-file').textContent,
  }));
}

test('progress reports set the texts, the fill and its mode', async () => {
  const p = await harness.openPage();
  const cases = [
    [{}, { text: '处理中…', fill: 'progress-fill indeterminate', width: '100%', file: '' }],
    [{ filesDone: 3, filesTotal: 10, currentFile: 'docs/a 文件.txt' }, { text: '3/10 个文件', fill: 'progress-fill indeterminate', width: '100%', file: 'docs/a 文件.txt' }],
    [{ processedBytes: 1572864, totalBytes: 3145728 }, { text: '1.5 MB / 3.0 MB(50%)', fill: 'progress-fill', width: '50%', file: '' }],
    // 1/8 = 12.5 % rounds up to 13 in the text and keeps one decimal in the width.
    [{ processedBytes: 128, totalBytes: 1024 }, { text: '128 B / 1.0 KB(13%)', fill: 'progress-fill', width: '12.5%', file: '' }],
    [{ processedBytes: 2, totalBytes: 3 }, { text: '2 B / 3 B(67%)', fill: 'progress-fill', width: '66.7%', file: '' }],
    [{ processedBytes: 5000, totalBytes: 1000 }, { text: '4.9 KB / 1000 B(100%)', fill: 'progress-fill', width: '100%', file: '' }],
  ];
  for (const [fields, expected] of cases) {
    await p.emit('task-progress', record(fields));
    assert.deepEqual(await cardState(p), { visible: true, ...expected }, JSON.stringify(fields));
  }
  await p.close();
});

test('the fill shows the percentage of its text at the next frame, however fast reports come', async () => {
  const p = await harness.openPage();
  // Reports as an extraction sends them: the start's sliding bar, then one per file, many per frame.
  const shown = (reports) =>
    p.page.evaluate(async (list) => {
      for (const r of list) window.__fakeShell.emit('task-progress', r);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const fill = document.getElementById('progress-bar-fill').getBoundingClientRect().width;
      const track = document.querySelector('.progress-track').getBoundingClientRect().width;
      return { text: document.getElementById('progress-text').textContent, percent: (fill / track) * 100 };
    }, reports);
  await shown([record({ taskId: 6 })]);
  for (const [from, to] of [[1, 18], [19, 19], [20, 64], [3, 3]]) {
    const reports = [];
    for (let n = from; n <= to; n++) reports.push(record({ taskId: 6, processedBytes: n * 10, totalBytes: 1000 }));
    const { text, percent } = await shown(reports);
    assert.equal(text, `${to * 10} B / 1000 B(${to}%)`);
    assert.ok(Math.abs(percent - to) < 0.5, `the fill is at ${percent.toFixed(1)}% while the text reads ${to}%`);
  }
  await p.close();
});

test('cancel asks the core for the shown task and says so; without a task it does nothing', async () => {
  const p = await harness.openPage({ handlers: { cancel_task: () => { throw 'ignored'; } } });
  await p.page.evaluate(() => document.getElementById('cancel-btn').click());
  await p.settle();
  assert.deepEqual(p.callsOf('cancel_task'), []);
  await p.emit('task-progress', record({ taskId: 77 }));
  await p.page.click('#cancel-btn');
  assert.deepEqual(await p.waitCalls('cancel_task'), [{ taskId: 77 }]);
  assert.equal(await p.text('#toast'), '正在取消…');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible');
  await p.settle();
  assert.equal((await cardState(p)).visible, true, 'the card waits for the task to end');
  await p.close();
});

test('a finished extraction offers to open its folder; only the end of the card\'s own task hides it', async () => {
  const archive = summary([{ name: 'a', size: 1 }]);
  const p = await harness.openPage({ handlers: { 'dialog:open': () => archive.path, open_archive: () => archive, extract_archive: () => 1 } });
  await p.page.click('#pick-archive-btn');
  await p.page.click('#smart-extract-btn');
  await p.waitCalls('extract_archive');
  await p.emit('task-progress', record({ taskId: 2, filesDone: 1, filesTotal: 4 }));
  await p.emit('task-done', { ok: true, stats: { bytes: 2048, dirs: 1, files: 3, outputDir: '/d/e/sample' }, taskId: 1 });
  await until(() => p.page.isVisible('#toast.visible'), 'toast');
  assert.deepEqual(await cardState(p), { visible: true, text: '1/4 个文件', fill: 'progress-fill indeterminate', width: '100%', file: '' }, 'task 2 still runs');
  assert.equal(await p.page.$eval('#toast', (t) => t.firstChild.textContent), '解压完成:3 个文件 · 2.0 KB');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible');
  await p.page.click('#toast .toast-action');
  assert.equal(await p.text('#toast .toast-action'), '打开文件夹');
  assert.deepEqual(await p.waitCalls('reveal_path'), [{ path: '/d/e/sample' }]);
  assert.ok(await p.page.isVisible('#toast.visible'), 'the toast stays after revealing');
  await p.emit('task-done', { ok: false, error: '已取消', taskId: 2 });
  await until(async () => (await p.text('#toast')) === '失败:已取消', 'task 2 toast');
  assert.equal((await cardState(p)).visible, false);
  await p.close();
});

test('while the card shows, the toast stands above it at its right edge, and falls back when it hides', async () => {
  const p = await harness.openPage();
  const boxes = async () => {
    // The toast moves with a 0.2 s transition.
    await p.page.waitForTimeout(300);
    return p.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const [card, toast] = [box('progress-card'), box('toast')];
      return { gap: card.top - toast.bottom, rightEdges: [Math.round(card.right), Math.round(toast.right)], toastBottom: innerHeight - toast.bottom, toastRight: innerWidth - toast.right };
    });
  };
  await p.emit('task-progress', record({ taskId: 3, currentFile: 'a.txt' }));
  await p.page.click('#cancel-btn');
  let b = await boxes();
  assert.ok(b.gap >= 6 && b.gap <= 12, `gap of ${b.gap}px between the toast and the card`);
  assert.equal(b.rightEdges[0], b.rightEdges[1]);
  await p.emit('task-done', { ok: false, error: '已取消', taskId: 3 });
  await until(async () => (await p.text('#toast')) === '失败:已取消', 'failure toast');
  b = await boxes();
  assert.deepEqual([b.toastBottom, b.toastRight], [62, 12]);
  await p.close();
});

test('failures name their cause, or "未知错误"; a success without stats is a failure', async () => {
  const p = await harness.openPage();
  const cases = [
    [{ ok: false, taskId: 1 }, '失败:未知错误'],
    [{ ok: true, taskId: 2 }, '失败:未知错误'],
    [{ ok: true, error: '已取消', taskId: 3 }, '失败:已取消'],
    [{ ok: false, error: '', taskId: 5 }, '失败:'], // an empty text is shown as it is
    [{ ok: false, error: '<b>x</b> 失败: No space left on device (os error 28)', taskId: 4 }, '失败:<b>x</b> 失败: No space left on device (os error 28)'],
  ];
  for (const [payload, text] of cases) {
    await p.emit('task-done', payload);
    await until(async () => (await p.text('#toast')) === text, text);
    assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible error');
    assert.equal(await p.page.locator('#toast .toast-action').count(), 0);
  }
  await p.close();
});

test('one toast at a time: the newest replaces it and only its own timer runs', async () => {
  const p = await harness.openPage({ clock: true, handlers: { open_url: () => { throw 'refused'; } } });
  const visible = () => p.page.evaluate(() => document.getElementById('toast').classList.contains('visible'));
  await p.emit('task-done', { ok: true, stats: { bytes: 0, dirs: 0, files: 1, outputDir: '/o' }, taskId: 1 });
  await until(visible, 'first toast');
  await p.page.clock.runFor(1000);
  await p.emit('task-done', { ok: false, taskId: 2 });
  await until(async () => (await p.text('#toast')) === '失败:未知错误', 'second toast');
  assert.equal(await p.page.locator('#toast .toast-action').count(), 0, 'the replaced toast left nothing behind');
  await p.page.clock.runFor(4000); // the first toast's 4 s are over, the error's 6 s are not
  assert.equal(await visible(), true);
  await p.page.clock.runFor(1990);
  assert.equal(await visible(), true);
  await p.page.clock.runFor(20);
  assert.equal(await visible(), false);

  await p.page.click('#home-btn');
  await until(async () => (await p.text('#toast')) === '打开链接失败:refused', 'link toast');
  await p.emit('task-progress', record({ taskId: 8 }));
  await p.page.click('#cancel-btn');
  await until(async () => (await p.text('#toast')) === '正在取消…', 'cancel toast');
  await p.page.clock.runFor(3990);
  assert.equal(await visible(), true);
  await p.page.clock.runFor(20);
  assert.equal(await visible(), false);
  await p.close();
});
