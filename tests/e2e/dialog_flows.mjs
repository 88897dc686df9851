// The file dialogs of the real application as a user meets them, keyboard first: Ctrl+O and the
// open dialog, the folder dialog of "解压到…", the files dialog and the save dialog of a
// compression; GTK reports nothing on the application's standard error meanwhile.
// Usage: node dialog_flows.mjs APP_BINARY ARTIFACT_DIR
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { appEnvironment, e2eScript, startApp, startDriver, startXvfb } from './app_driver.mjs';
import { ROWS, click, run, sleep, waitFor, waitToast, waitView } from './page_probes.mjs';

const script = e2eScript('dialog_flows', 200_000);
const { app, work, check } = script;

script.stage = 'making fixtures';
const home = path.join(work, 'home');
const files = path.join(work, 'files');
mkdirSync(home, { recursive: true });
mkdirSync(files);
writeFileSync(path.join(files, 'a.txt'), 'a\n');
writeFileSync(path.join(files, 'b.txt'), 'b\n');
const homeZip = path.join(home, 'home.zip');
const otherZip = path.join(files, 'other.zip');
run('zip', ['-q', homeZip, 'a.txt'], { cwd: files }); // zip -q home.zip a.txt
run('zip', ['-q', otherZip, 'b.txt'], { cwd: files }); // zip -q other.zip b.txt

script.stage = 'starting Xvfb';
const display = await startXvfb();
const env = appEnvironment(home, display);
const wd = await startDriver(env, { keepStderr: true });

const xdotool = (...args) => run('xdotool', args.map(String), { env });
const windowsNamed = (name) => {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`], { env, encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
};
async function waitDialog(title, shown = true) {
  const end = Date.now() + 15_000;
  while ((windowsNamed(title).length > 0) !== shown) {
    if (Date.now() > end) throw new Error(`the dialog "${title}" did not ${shown ? 'open' : 'close'}`);
    await sleep(50);
  }
}
// A user's keys: to the window in front, with the pauses of someone typing.
const keys = (...names) => xdotool('key', '--delay', 40, ...names);
const type = (text) => xdotool('type', '--delay', 30, text);
async function focusApp() {
  const [win] = windowsNamed('Kelvad 柯维达');
  assert.ok(win, 'the application window is visible');
  xdotool('windowfocus', '--sync', win);
}
const TOAST_SHOWN = `return document.getElementById('toast').classList.contains('visible');`;

await check('Ctrl+O opens the open dialog; Escape leaves everything as it was', async () => {
  await startApp(wd, app, []);
  await waitView(wd, 'empty-view');
  await focusApp();
  keys('ctrl+o');
  await waitDialog('打开压缩包');
  keys('Escape');
  await waitDialog('打开压缩包', false);
  await sleep(300);
  assert.equal(await wd.execute(`return document.getElementById('empty-view').style.display;`), 'flex');
  assert.equal(await wd.execute(TOAST_SHOWN), false);
});

await check('the open dialog starts in the home folder: a name typed there opens that archive', async () => {
  await focusApp();
  keys('ctrl+o');
  await waitDialog('打开压缩包');
  keys('ctrl+l');
  type('home.zip');
  keys('Return');
  await waitView(wd, 'browse-view');
  assert.equal(await wd.execute(`return document.getElementById('arc-title').title;`), homeZip);
  assert.deepEqual(await wd.execute(ROWS), ['a.txt']);
});

await check('a path typed into the open dialog opens that archive', async () => {
  await focusApp();
  keys('ctrl+o');
  await waitDialog('打开压缩包');
  type(otherZip);
  keys('Return');
  await waitFor(wd, `return document.getElementById('arc-title').title === arguments[0];`, 'other.zip shown', [otherZip]);
  assert.deepEqual(await wd.execute(ROWS), ['b.txt']);
});

await check('"解压到…" asks for a folder and extracts there', async () => {
  const dest = path.join(work, 'chosen');
  mkdirSync(dest);
  await click(wd, 'extract-to-btn');
  await waitDialog('选择解压位置');
  type(dest);
  keys('Return');
  assert.match(await waitToast(wd, '解压完成'), /^解压完成:1 个文件/);
  assert.equal(readFileSync(path.join(dest, 'b.txt'), 'utf8'), 'b\n');
});

await check('files picked in the files dialog are compressed to the name the save dialog proposes', async () => {
  await click(wd, 'pick-files-btn');
  await waitDialog('选择要压缩的文件');
  type(path.join(files, 'a.txt'));
  keys('Return');
  await waitView(wd, 'compress-view');
  await click(wd, 'compress-btn');
  await waitDialog('保存压缩包');
  keys('Return');
  await waitToast(wd, '压缩完成:1 个文件');
  assert.ok(existsSync(path.join(files, 'a.zip')), 'the proposed archive beside the file');
  assert.match(run('unzip', ['-Z1', path.join(files, 'a.zip')]), /^a\.txt$/m);
});

await check('no Gtk-CRITICAL on the application\'s standard error', async () => {
  await wd.stop();
  const criticals = wd.stderr().split('\n').filter((line) => line.includes('-CRITICAL'));
  assert.deepEqual(criticals, []);
});

script.finish();
