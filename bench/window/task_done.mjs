// The window's side of a large extraction: a 100,000-file ZIP opened with --open and extracted with
// the smart-extract button, as a user would. Reports whether the page received every progress
// event and how long after the engine finished (the last file written) its task-done arrived.
// Usage: node task_done.mjs APP_BINARY ZIP_BENCH_BINARY [FILES]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appEnvironment, removeAtExit, startApp, startDriver, startXvfb } from '../../tests/e2e/app_driver.mjs';
import { click, sleep, waitView } from '../../tests/e2e/page_probes.mjs';

const [app, zipBench, filesArg] = process.argv.slice(2);
if (!app || !zipBench) {
  console.error('usage: node task_done.mjs APP_BINARY ZIP_BENCH_BINARY [FILES]');
  process.exit(2);
}
const files = Number(filesArg ?? 100_000);
const folders = 100;
setTimeout(() => {
  console.error('task_done: timed out');
  process.exit(1);
}, 600_000).unref();

const work = mkdtempSync(path.join(os.tmpdir(), 'kelvad-window-bench-'));
removeAtExit(work);
const archiveDir = path.join(work, 'archives');
mkdirSync(archiveDir);
const zip = path.join(archiveDir, 'tiny.zip');
const made = spawnSync('python3', ['-c', `
import sys, zipfile
files, folders = int(sys.argv[2]), int(sys.argv[3])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(files):
        z.writestr('tiny/d%03d/f%06d.txt' % (i * folders // files, i), 'file %d\\n' % i)
`, zip, String(files), String(folders)], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(made.stderr);
const lastFile = path.join(archiveDir, 'tiny', `d${String(folders - 1).padStart(3, '0')}`, `f${String(files - 1).padStart(6, '0')}.txt`);

// The engine alone on the same archive, for scale.
const engineDest = path.join(work, 'engine-out');
const engine = spawnSync(zipBench, ['extract', zip, engineDest], { encoding: 'utf8' });
if (engine.status !== 0) throw new Error(engine.stderr);
const engineSeconds = Number(/seconds ([0-9.]+)/.exec(engine.stdout + engine.stderr)?.[1]);

const display = await startXvfb();
const wd = await startDriver(appEnvironment(path.join(work, 'home'), display));
await startApp(wd, app, ['--open', zip]);
await waitView(wd, 'browse-view');
// Beside the page's own listeners: every progress event counted, the task's end stamped.
await wd.execute(`
  const seen = { progress: 0, done: null, doneAt: 0 };
  window.__benchSeen = seen;
  window.__kelvad.listen('task-progress', () => { seen.progress += 1; });
  window.__kelvad.listen('task-done', (p) => { seen.done = p; seen.doneAt = Date.now(); });`);
const clicked = Date.now();
await click(wd, 'smart-extract-btn');
let seen;
for (;;) {
  seen = await wd.execute('return window.__benchSeen;');
  if (seen.done) break;
  if (Date.now() - clicked > 300_000) throw new Error('no task-done within 300 s');
  await sleep(50);
}
await wd.stop();
const engineEnd = statSync(lastFile).mtimeMs;
const lag = (seen.doneAt - engineEnd) / 1000;
console.log(`window extraction of ${files} files: ${((seen.doneAt - clicked) / 1000).toFixed(2)} s from the click to task-done` +
  ` (engine alone ${engineSeconds.toFixed(2)} s)`);
console.log(`  progress events delivered to the page: ${seen.progress} of ${files} ${seen.progress === files ? 'ok' : 'MISSING'}`);
console.log(`  task-done reached the page ${lag.toFixed(3)} s after the last file was written (limit 0.5 s):` +
  ` ${lag <= 0.5 ? 'ok' : 'TOO SLOW'}; ok: ${seen.done.ok}`);
process.exit(0);
