// The real application as another X client and the desktop reach it: files dragged in from a
// window of our own, quitting with Ctrl+Q while a compression runs, and the progress card over
// task starts that fail at once.
// Usage: node desktop_flows.mjs APP_BINARY ARTIFACT_DIR
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appEnvironment, e2eScript, startApp, startDriver, startXvfb } from './app_driver.mjs';
import { CARD_SHOWN, ROWS, run, sleep, waitFor, waitToast, waitView } from './page_probes.mjs';

const script = e2eScript('desktop_flows', 200_000);
const { app, work, check } = script;
// python3-gi is installed for the system's own Python.
const SYSTEM_PYTHON = '/usr/bin/python3';
const DRAG_SOURCE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'drag_source.py');

script.stage = 'making fixtures';
const files = path.join(work, 'files');
mkdirSync(files);
const plainZip = path.join(files, 'plain.zip');
writeFileSync(path.join(files, 'a.txt'), 'a\n');
writeFileSync(path.join(files, 'b.txt'), 'b\n');
run('zip', ['-q', plainZip, 'a.txt'], { cwd: files }); // zip -q plain.zip a.txt

script.stage = 'starting Xvfb';
const display = await startXvfb();
const env = appEnvironment(path.join(work, 'home'), display);
const wd = await startDriver(env);

const xdotool = (...args) => run('xdotool', args.map(String), { env });
// The visible top-level windows of the application.
const appWindows = () => {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'kelvad'], { env, encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
};
// The application process under the driver, while it has not exited.
const appRunning = () => {
  const r = spawnSync('ps', ['-o', 'stat=', '--ppid', String(wd.pid)], { encoding: 'utf8' });
  return r.stdout.split('\n').some((stat) => stat !== '' && !stat.startsWith('Z'));
};

// Presses in a drag source window at the screen's top-left corner offering `paths`, moves onto
// the middle of the application's window, runs `whileOver` there, and releases.
async function dragOnto(paths, whileOver) {
  const source = spawn(SYSTEM_PYTHON, [DRAG_SOURCE, '0', '0', ...paths], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  const saying = (word, timeoutMs = 15_000) =>
    new Promise((resolve, reject) => {
      const look = () => said.includes(word) && resolve();
      setTimeout(() => reject(new Error(`the drag source did not say "${word}"`)), timeoutMs).unref();
      source.stdout.on('data', (d) => {
        said += d;
        look();
      });
      source.on('exit', (code) => reject(new Error(`the drag source exited (${code}) before "${word}"`)));
      look();
    });
  try {
    await saying('ready');
    const rect = await wd.rect();
    const [tx, ty] = [rect.x + Math.round(rect.width / 2), rect.y + Math.round(rect.height / 2)];
    xdotool('mousemove', 60, 60);
    xdotool('mousedown', 1);
    // Past the drag threshold inside the source first, then across in small steps.
    for (let i = 1; i <= 20; i++) {
      xdotool('mousemove', 60 + Math.round(((tx - 60) * i) / 20), 60 + Math.round(((ty - 60) * i) / 20));
      await sleep(25);
    }
    const seen = await whileOver();
    xdotool('mouseup', 1);
    // The source hands the files over after the release; it must live until then.
    await saying('ended');
    return seen;
  } finally {
    source.kill();
  }
}

const DRAGGING = `return document.body.classList.contains('dragging');`;

await check('one archive dropped from another window opens it, with the overlay while over the window', async () => {
  await startApp(wd, app, []);
  await waitView(wd, 'empty-view');
  const overlay = await dragOnto([plainZip], () => waitFor(wd, DRAGGING, 'the drag overlay', [], 10_000));
  assert.equal(overlay, true, 'the drag overlay shows while the pointer is over the window');
  await waitView(wd, 'browse-view');
  assert.equal(await wd.execute(`return document.getElementById('arc-title').textContent;`), 'plain.zip');
  assert.deepEqual(await wd.execute(ROWS), ['a.txt']);
  assert.equal(await wd.execute(DRAGGING), false, 'the overlay is gone after the drop');
});

await check('two files dropped fill the compress list', async () => {
  await startApp(wd, app, []);
  await waitView(wd, 'empty-view');
  await dragOnto([path.join(files, 'a.txt'), path.join(files, 'b.txt')], () =>
    waitFor(wd, DRAGGING, 'the drag overlay', [], 10_000),
  );
  await waitView(wd, 'compress-view');
  const names = await wd.execute(`return [...document.querySelectorAll('#comp-list .entry-name')].map((e) => e.title);`);
  assert.deepEqual(names, [path.join(files, 'a.txt'), path.join(files, 'b.txt')]);
});

await check('the progress card is hidden after each of 20 quick compressions that fail at once', async () => {
  await startApp(wd, app, ['--compress-zip', path.join(work, 'missing', 'nothing.txt')]);
  for (let i = 0; i < 20; i++) {
    if (i > 0) await wd.refresh();
    await waitToast(wd, '失败:');
    // A start answered after its task-done would show the card again only now.
    await sleep(150);
    assert.equal(await wd.execute(CARD_SHOWN), false, `the card stays shown after failure ${i + 1}`);
  }
});

await check('Ctrl+Q during a compression hides the window, stops the task and leaves a readable archive', async () => {
  const many = path.join(work, 'many');
  // python3: 40,000 files of 4 KiB that do not compress: many entries, each with its progress
  // event, so that even compression on every core is still running at the quit.
  const count = 40000;
  run('python3', ['-c', `
import os, sys
for i in range(${count}):
    with open(os.path.join(sys.argv[1], 'f%05d.bin' % i), 'wb') as f:
        f.write(os.urandom(4096))
`, (mkdirSync(many), many)]);
  await startApp(wd, app, ['--compress-zip', many]);
  await waitFor(wd, CARD_SHOWN, 'the progress card');
  const [win] = appWindows();
  assert.ok(win, 'the application window is visible');
  xdotool('windowfocus', '--sync', win);
  xdotool('key', 'ctrl+q');
  const quitAt = Date.now();
  while (appWindows().length > 0) {
    assert.ok(Date.now() - quitAt < 5000, 'the window disappears at once');
    await sleep(20);
  }
  const hiddenMs = Date.now() - quitAt;
  while (appRunning()) {
    assert.ok(Date.now() - quitAt < 15_000, 'the application exits within a few seconds');
    await sleep(50);
  }
  const exitMs = Date.now() - quitAt;
  await wd.stop();
  const archive = path.join(work, 'many.zip');
  assert.match(run('unzip', ['-tq', archive]), /No errors detected/);
  const entries = run('unzip', ['-Z1', archive]).split('\n').filter(Boolean).length;
  assert.ok(entries < count + 1, `the compression was cut short by the quit (${entries} entries)`);
  return `hidden after ${hiddenMs} ms, exited after ${exitMs} ms, ${entries} entries kept`;
});

script.finish();
