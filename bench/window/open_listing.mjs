// The window's side of a large listing: ZIPs of 10,000, 100,000 and 1,000,000 entries opened in
// the real application, beside the core's own open_archive (kelvad-drive) on the same archive.
// Per size: the bridge's round trip (invoke to the answer's promise), the page's own path (a file
// drop, as a user opens one) to its rows drawn, the longest gap between the page's frames, and the
// web process's peak memory (VmHWM). Each size runs in a fresh window; rounds take turns, the best
// time and the longest gap count.
// Usage: node open_listing.mjs APP_BINARY DRIVE_BINARY [ROUNDS] [SIZES]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appEnvironment, removeAtExit, startApp, startDriver, startXvfb } from '../../tests/e2e/app_driver.mjs';
import { waitView } from '../../tests/e2e/page_probes.mjs';

const [app, drive, roundsArg, sizesArg] = process.argv.slice(2);
if (!app || !drive) {
  console.error('usage: node open_listing.mjs APP_BINARY DRIVE_BINARY [ROUNDS] [SIZES]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 3);
const sizes = (sizesArg ?? '10000,100000,1000000').split(',').map(Number);
setTimeout(() => {
  console.error('open_listing: timed out');
  process.exit(1);
}, 1_500_000).unref();

const work = mkdtempSync(path.join(os.tmpdir(), 'kelvad-window-list-'));
removeAtExit(work);
const archiveDir = path.join(work, 'archives');
mkdirSync(archiveDir);

// Empty stored files in 100 folders: the listing's size is the entries' count alone.
function makeZip(entries) {
  const zip = path.join(archiveDir, `list-${entries}.zip`);
  const made = spawnSync('python3', ['-c', `
import sys, zipfile
n = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(n):
        z.writestr('list/d%03d/f%07d.txt' % (i * 100 // n, i), b'')
`, zip, String(entries)], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr);
  return zip;
}

// The core alone: the headless driver's open_archive, its answer written out as the window gets it.
function coreSeconds(zip) {
  const started = process.hrtime.bigint();
  const r = spawnSync(drive, ['open_archive', JSON.stringify({ path: zip })], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`kelvad-drive: ${r.stderr}`);
  return Number(process.hrtime.bigint() - started) / 1e9;
}

// The application's web process: the WebKitWebProcess below the driver's process.
function webProcessPid(root) {
  const parent = new Map();
  const names = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...names].find(([pid, name]) => name.startsWith('WebKitWebProc') && below(pid))?.[0];
}

const peakKiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);

// Every frame the page draws, stamped; the longest gap is read over a span.
const FRAME_WATCH = `
  if (!window.__benchFrames) {
    const frames = [];
    window.__benchFrames = frames;
    const tick = (t) => { frames.push(performance.now()); if (frames.length > 100000) frames.splice(0, 50000); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }`;
const LONGEST_GAP = `
  const [from, to] = arguments;
  const f = window.__benchFrames.filter((t) => t >= from);
  let last = from, gap = 0;
  for (const t of f) { gap = Math.max(gap, t - last); last = t; if (t > to) break; }
  return gap;`;

// The bare bridge: invoke to the answer's promise, and the answer's size as the page sees it.
const ROUND_TRIP = `
  const [zip, done] = arguments;
  const t0 = performance.now();
  window.__kelvad.invoke('open_archive', { path: zip }).then(
    (v) => { const t1 = performance.now(); done({ from: t0, to: t1, entries: v.entries.length }); },
    (e) => done({ error: String(e) }));`;

// The page's own path: a file drop, then the rows of this archive in the list and a frame drawn
// after them (two animation frames: the first paints, the second starts after it).
const ROWS_DRAWN = `
  const [zip, done] = arguments;
  const list = document.getElementById('entry-list');
  const title = document.getElementById('arc-title');
  list.replaceChildren();
  title.title = '';
  const t0 = performance.now();
  const observer = new MutationObserver(() => {
    if (title.title !== zip || !list.querySelector('.entry-row')) return;
    observer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => done({ from: t0, to: performance.now(), rows: list.querySelectorAll('.entry-row').length })));
  });
  observer.observe(list, { childList: true });
  window.__kelvad_deliver(JSON.stringify([['shell:file-drop', { paths: [zip] }]]));`;

const display = await startXvfb();
const wd = await startDriver(appEnvironment(path.join(work, 'home'), display));
const fmt = (s) => s.toFixed(3);
const results = [];
for (const entries of sizes) {
  const zip = makeZip(entries);
  await startApp(wd, app, []);
  await wd.timeouts({ script: 600_000 });
  await waitView(wd, 'empty-view');
  await wd.execute(FRAME_WATCH);
  await new Promise((r) => setTimeout(r, 500));
  const best = { core: Infinity, trip: Infinity, rows: Infinity, gap: 0 };
  const pid = webProcessPid(wd.pid);
  for (let round = 0; round < rounds; round++) {
    best.core = Math.min(best.core, coreSeconds(zip));
    const rows = await wd.executeAsync(ROWS_DRAWN, [zip]);
    if (rows.rows !== Math.min(entries, 800)) throw new Error(`rows drawn: ${JSON.stringify(rows)}`);
    best.rows = Math.min(best.rows, (rows.to - rows.from) / 1000);
    best.gap = Math.max(best.gap, await wd.execute(LONGEST_GAP, [rows.from, rows.to]));
    // What one open costs the web process, before a second listing joins the first.
    if (round === 0) best.peakMiB = pid ? peakKiB(pid) / 1024 : NaN;
    const trip = await wd.executeAsync(ROUND_TRIP, [zip]);
    if (trip.error || trip.entries !== entries) throw new Error(`open_archive in the window: ${JSON.stringify(trip)}`);
    best.trip = Math.min(best.trip, (trip.to - trip.from) / 1000);
    best.gap = Math.max(best.gap, await wd.execute(LONGEST_GAP, [trip.from, trip.to]));
  }
  best.peakAllMiB = pid ? peakKiB(pid) / 1024 : NaN;
  results.push({ entries, ...best });
  console.log(`window open of ${entries} entries: round trip ${fmt(best.trip)} s (core ${fmt(best.core)} s, ratio ${(best.trip / best.core).toFixed(2)}),` +
    ` rows drawn ${fmt(best.rows)} s, longest frame gap ${fmt(best.gap / 1000)} s,` +
    ` web process peak ${best.peakMiB.toFixed(0)} MiB after one open (${best.peakAllMiB.toFixed(0)} MiB after all ${2 * rounds})`);
}
await wd.stop();

const at = (n) => results.find((r) => r.entries === n);
const verdict = (ok) => (ok ? 'ok' : 'MISSED');
const mid = at(100_000);
if (mid) {
  console.log(`  100,000 entries: round trip ${(mid.trip / mid.core).toFixed(2)}x the core's (limit 2.0x): ${verdict(mid.trip <= 2 * mid.core)};` +
    ` rows drawn ${fmt(mid.rows - mid.trip)} s after the answer (limit 0.5 s): ${verdict(mid.rows - mid.trip <= 0.5)};` +
    ` longest frame gap ${fmt(mid.gap / 1000)} s (limit 0.5 s): ${verdict(mid.gap <= 500)}`);
}
for (const [small, large] of [[10_000, 100_000], [100_000, 1_000_000]]) {
  const a = at(small);
  const b = at(large);
  if (!a || !b) continue;
  const trip = b.trip / a.trip;
  const rows = b.rows / a.rows;
  console.log(`  growth ${small} -> ${large}: round trip ${trip.toFixed(1)}x, rows drawn ${rows.toFixed(1)}x (limit 15x): ${verdict(trip <= 15 && rows <= 15)}`);
}
process.exit(0);
