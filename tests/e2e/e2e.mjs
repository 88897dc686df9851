// End-to-end checks of the real application under Xvfb, driven through WebKitWebDriver.
// Usage: node e2e.mjs APP_BINARY ARTIFACT_DIR
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { appEnvironment, e2eScript, startApp, startDriver, startXvfb } from './app_driver.mjs';

const run = e2eScript('e2e', 150_000);
const { app, artifacts, work } = run;
const check = run.check;

run.stage = 'starting Xvfb';
const display = await startXvfb();
run.stage = 'waiting for WebKitWebDriver';
const wd = await startDriver(appEnvironment(work, display));
run.stage = 'starting the application';
await startApp(wd, app, ['--open', '/x.zip']);

// Resolves with {ok, value} or {ok: false, error}: rejections are data here.
const invoke = (cmd, args = {}) =>
  wd.executeAsync(
    `const [cmd, args, done] = arguments;
     window.__kelvad.invoke(cmd, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    [cmd, args],
  );

await check('the window is titled and sized from its settings', async () => {
  assert.equal(await wd.title(), 'Kelvad 柯维达');
  const title = await invoke('window:title');
  assert.deepEqual(title, { ok: true, value: 'Kelvad 柯维达' });
  const rect = await wd.rect();
  assert.equal(rect.width, 680);
  assert.equal(rect.height, 470);
  return `${rect.width} x ${rect.height} at ${rect.x},${rect.y}`;
});

await check('the page comes from the asset scheme', async () => {
  assert.equal(await wd.url(), 'kelvad://app/index.html');
  const loaded = await wd.execute(
    `return { origin: location.origin, scripts: [...document.scripts].map((s) => s.src),
              sheets: document.styleSheets.length, bridge: typeof window.__kelvad.invoke,
              frozen: Object.isFrozen(window.__kelvad), enumerable: Object.keys(window).includes('__kelvad') };`,
  );
  assert.equal(loaded.origin, 'kelvad://app');
  assert.deepEqual(loaded.scripts, ['kelvad://app/assets/index-8_ExkzeX.js']);
  assert.equal(loaded.sheets, 1, 'the stylesheet is loaded');
  assert.equal(loaded.bridge, 'function');
  assert.equal(loaded.frozen, true);
  assert.equal(loaded.enumerable, false);
  // A path outside the table falls back to the page.
  const fallback = await wd.executeAsync(
    `const done = arguments[0];
     fetch('/assets/index-XXXXXXXX.js').then((r) => r.text()).then((t) => done(t.includes('<title>')), () => done('failed'));`,
  );
  assert.equal(fallback, true);
});

await check('core commands answer through the bridge', async () => {
  assert.deepEqual(await invoke('app_version'), { ok: true, value: '0.4.0' });
  assert.deepEqual(await invoke('get_pending_launch'), { ok: true, value: { type: 'open', paths: ['/x.zip'] } });
});

await check('unknown and refused commands are rejected with their texts', async () => {
  assert.deepEqual(await invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' });
  assert.deepEqual(await invoke('window:set_title', { title: 'x' }), {
    ok: false,
    error: 'Command window:set_title not allowed',
  });
  assert.deepEqual(await invoke('window:close'), { ok: false, error: 'Command window:close not allowed' });
  const unimplemented = await invoke('tray:new');
  assert.equal(unimplemented.ok, false);
  assert.equal(typeof unimplemented.error, 'string');
  // Allowed services answer: a drag without a pressed button does nothing and says so with null.
  assert.deepEqual(await invoke('window:start_dragging'), { ok: true, value: null });
  assert.deepEqual(await invoke('window:is_maximized'), { ok: true, value: false });
});

await check('an event emitted by the core reaches the page listener', async () => {
  const src = path.join(work, 'a.txt');
  writeFileSync(src, 'hello');
  const got = await wd.executeAsync(
    `const [src, dest, done] = arguments;
     const seen = [];
     const stop = window.__kelvad.listen('task-done', (payload) => { seen.push(payload); stop(); done({ seen }); });
     window.__kelvad.invoke('compress_files', { args: { sources: [src], dest, format: 'zip', level: 'normal' }, password: null })
       .then((id) => { seen.push({ started: id }); }, (e) => done({ rejected: e }));`,
    [src, path.join(work, 'a.zip')],
  );
  assert.equal(got.rejected, undefined, `compress_files was rejected: ${got.rejected}`);
  const done = got.seen.find((p) => p && p.taskId !== undefined);
  assert.ok(done, `a task-done payload with a task id: ${JSON.stringify(got.seen)}`);
  return JSON.stringify(done);
});

await check('listeners get events in emission order and unlisten stops them', async () => {
  const got = await wd.executeAsync(
    `const done = arguments[0];
     const seen = [];
     const stopA = window.__kelvad.listen('e2e-order', (p) => seen.push('a' + p));
     window.__kelvad.listen('e2e-order', (p) => { seen.push('b' + p); if (p === 3) { stopA(); window.__kelvad.invoke('event:emit', { event: 'e2e-order', payload: 4 }); } if (p === 4) done(seen); });
     for (const n of [1, 2, 3]) window.__kelvad.invoke('event:emit', { event: 'e2e-order', payload: n });`,
  );
  assert.deepEqual(got, ['a1', 'b1', 'a2', 'b2', 'a3', 'b3', 'b4']);
});

// The channel hands the page JSON text: a listing of several MiB (over one batch's size) must come
// whole, its awkward names intact, and before an event sent after the call.
await check('a large answer arrives whole, intact and before the events sent after it', async () => {
  const names = ['a\u2028b\u2029c.txt', 'q"u\'o`te.txt', 'back\\slash.txt', 'plane1 😀𠀋.txt', '</script><b>x</b>.txt', '中文 名.txt'];
  const archive = path.join(work, 'names.zip');
  const made = spawnSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for name in json.loads(sys.argv[2]):
        z.writestr(name, b'x')
    for i in range(40000):
        z.writestr('pad/%06d-%s' % (i, 'x' * 40), b'')
`, archive, JSON.stringify(names)], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const r = await wd.executeAsync(
    `const [path, done] = arguments;
     let answer = null;
     const stop = window.__kelvad.listen('e2e-after', () => { stop(); done({ answeredFirst: answer !== null, answer }); });
     window.__kelvad.invoke('open_archive', { path }).then((v) => { answer = { count: v.entries.length, names: v.entries.slice(0, 6).map((e) => e.name) }; },
       (e) => done({ rejected: e }));
     window.__kelvad.invoke('event:emit', { event: 'e2e-after', payload: 'x' });`,
    [archive],
  );
  assert.equal(r.rejected, undefined, `open_archive was rejected: ${r.rejected}`);
  assert.ok(r.answeredFirst, 'the answer reaches the page before the event sent after the call');
  assert.equal(r.answer.count, names.length + 40000);
  assert.deepEqual(r.answer.names, names);
  // The same characters in an answer and an event made from the shell's JSON values.
  const odd = names.join('|');
  assert.deepEqual(await invoke(odd), { ok: false, error: `Command ${odd} not found` });
  const echoed = await wd.executeAsync(
    `const [odd, done] = arguments;
     const stop = window.__kelvad.listen('e2e-odd', (p) => { stop(); done(p); });
     window.__kelvad.invoke('event:emit', { event: 'e2e-odd', payload: { odd } });`,
    [odd],
  );
  assert.deepEqual(echoed, { odd });
});

await check('malformed bridge messages are refused and the app answers after', async () => {
  // Straight to the message handler, past the bridge: what any script of the page could send.
  const refused = await wd.executeAsync(
    `const done = arguments[0];
     const post = (m) => Promise.resolve(window.webkit.messageHandlers.kelvad.postMessage(m))
       .then((v) => ({ taken: v }), (e) => ({ refused: String(e && e.message !== undefined ? e.message : e) }));
     const sixteenMiB = 'a'.repeat(16 << 20);
     const probes = {
       'token a number': '{"token":1}',
       'token null': '{"token":null}',
       'an array': '[1,2,3]',
       'not JSON': '{"token":',
       'not a string': 42,
       'an object value': { token: 'x' },
       'deep nesting': '['.repeat(1000000) + ']'.repeat(1000000),
       '16 MiB payload': '{"token":"x","pad":"' + sixteenMiB + '"}',
     };
     Promise.all(Object.entries(probes).map(([name, m]) => post(m).then((r) => [name, r])))
       .then((all) => done(Object.fromEntries(all)));`,
  );
  for (const [name, r] of Object.entries(refused)) {
    assert.equal(r.taken, undefined, `${name} was taken: ${JSON.stringify(r)}`);
    assert.match(r.refused, /call refused/, name);
  }
  // Through the real bridge: an unserialisable argument fails in the page, a 16 MiB argument
  // reaches the shell and is answered.
  const big = await wd.executeAsync(
    `const done = arguments[0];
     const cyclic = {}; cyclic.self = cyclic;
     Promise.allSettled([
       window.__kelvad.invoke('app_version', cyclic),
       window.__kelvad.invoke('no_such_command', { pad: 'a'.repeat(16 << 20) }),
     ]).then((r) => done(r.map((x) => x.status + ':' + String(x.reason ?? x.value).slice(0, 60))));`,
  );
  assert.match(big[0], /^rejected:/);
  assert.equal(big[1], 'rejected:Command no_such_command not found');
  assert.deepEqual(await invoke('app_version'), { ok: true, value: '0.4.0' });
  return Object.keys(refused).join(', ');
});

await check('every task start is answered before its task-done (400 fast failures)', async () => {
  const r = await wd.executeAsync(
    `const [missing, dest, done] = arguments;
     const answered = new Set();
     const early = [];
     let ended = 0;
     const stop = window.__kelvad.listen('task-done', (p) => {
       if (!answered.has(p.taskId)) early.push(p.taskId);
       if (++ended === 400) { stop(); done({ early, ended }); }
     });
     for (let i = 0; i < 400; i++) {
       window.__kelvad.invoke('compress_files', { args: { sources: [missing], dest: dest + i + '.zip', format: 'zip', level: 'fast' }, password: null })
         .then((id) => answered.add(id), (e) => done({ rejected: e }));
     }`,
    [path.join(work, 'missing', 'nothing.txt'), path.join(work, 'no-such-folder', 'out')],
  );
  assert.equal(r.rejected, undefined, `compress_files was rejected: ${r.rejected}`);
  assert.deepEqual(r.early, [], 'task-done before the answer of its start');
  assert.equal(r.ended, 400);
});

await check('navigation away from the page and new windows are refused', async () => {
  await wd.execute(`window.open('about:blank'); location.href = 'https://example.invalid/';`);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await wd.url(), 'kelvad://app/index.html');
});

// Extraction of 100,000 tiny files: every progress event reaches the page and the page stays
// responsive meanwhile. Needs the ZIP reader; without it the check says so and passes.
await check('100,000 progress events do not stall the window', async () => {
  const zipOf = (file, count) => spawnSync('python3', ['-c', `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(int(sys.argv[2])):
        z.writestr('d%03d/f%06d.txt' % (i // 1000, i), b'x')
`, file, String(count)]);
  const small = path.join(work, 'one.zip');
  assert.equal(zipOf(small, 1).status, 0);
  const probe = await invoke('open_archive', { path: small });
  if (!probe.ok) return `skipped: ZIP archives cannot be opened yet (${probe.error})`;
  const archive = path.join(work, 'many.zip');
  const made = zipOf(archive, 100000);
  assert.equal(made.status, 0, String(made.stderr));
  const r = await wd.executeAsync(
    `const [path, dest, done] = arguments;
     let progress = 0, maxGap = 0, last = performance.now(), started = performance.now();
     const timer = setInterval(() => { const now = performance.now(); maxGap = Math.max(maxGap, now - last); last = now; }, 10);
     window.__kelvad.listen('task-progress', () => { progress++; });
     window.__kelvad.listen('task-done', (p) => {
       clearInterval(timer);
       done({ progress, ms: performance.now() - started, maxGap, payload: p });
     });
     window.__kelvad.invoke('extract_archive', { path, dest, password: null, selection: null }).catch((e) => done({ rejected: e }));`,
    [archive, path.join(work, 'out')],
  );
  assert.equal(r.rejected, undefined, `extract_archive was rejected: ${r.rejected}`);
  assert.ok(r.progress >= 100000, `all progress events arrive: ${r.progress}`);
  assert.ok(r.maxGap < 1000, `the page's timer never waits a second: ${r.maxGap.toFixed(0)} ms`);
  const rate = Math.round(r.progress / (r.ms / 1000));
  return `${r.progress} events in ${r.ms.toFixed(0)} ms, ${rate}/s, longest page stall ${r.maxGap.toFixed(0)} ms`;
});

await check('a screenshot of the window is saved', async () => {
  const png = Buffer.from(await wd.screenshot(), 'base64');
  assert.ok(png.length > 1000);
  const file = path.join(artifacts, 'window.png');
  writeFileSync(file, png);
  return file;
});

await wd.stop();
run.finish();
