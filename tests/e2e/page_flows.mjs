// The page in the real application under Xvfb: opening, smart extraction, the password retry,
// quick compression, and light and dark screenshots of every view.
// Usage: node page_flows.mjs APP_BINARY ARTIFACT_DIR
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { appEnvironment, e2eScript, startApp, startDriver, startXvfb } from './app_driver.mjs';
import { ROWS, click, run, sleep, waitFor, waitToast, waitView } from './page_probes.mjs';

const script = e2eScript('page_flows', 200_000);
const { app, artifacts, work, check } = script;

// Fixtures, each made by the real tool named beside it.
const sources = path.join(work, 'sources');
mkdirSync(path.join(sources, 'docs', '资料'), { recursive: true });
writeFileSync(path.join(sources, 'docs', 'readme.txt'), 'hello\n');
writeFileSync(path.join(sources, 'docs', '资料', '报告 🌸.md'), '# 报告\n');
writeFileSync(path.join(sources, 'secret.txt'), 'top secret\n');
const plainDir = path.join(work, 'plain');
const aesDir = path.join(work, 'aes');
mkdirSync(plainDir);
mkdirSync(aesDir);
const plainZip = path.join(plainDir, 'plain.zip');
const aesZip = path.join(aesDir, 'locked.zip');
run('zip', ['-r', '-q', plainZip, 'docs'], { cwd: sources }); // zip -r -q plain.zip docs
run('7zz', ['a', '-bd', '-tzip', '-mem=AES256', '-pkelvad', aesZip, 'secret.txt'], { cwd: sources }); // 7zz a -tzip -mem=AES256 -pkelvad locked.zip secret.txt
const pack = path.join(work, 'pack');
mkdirSync(path.join(pack, 'sub'), { recursive: true });
writeFileSync(path.join(pack, 'a.txt'), 'a'.repeat(10_000));
writeFileSync(path.join(pack, 'sub', 'b.txt'), 'b');

async function shot(wd, name) {
  // Let the fades of the card, the toast and the rows settle.
  await sleep(400);
  writeFileSync(path.join(artifacts, `${name}.png`), Buffer.from(await wd.screenshot(), 'base64'));
}

function findFile(root, name) {
  for (const entry of [root, ...run('find', [root, '-name', name]).split('\n').filter(Boolean)]) {
    if (path.basename(entry) === name) return entry;
  }
  return null;
}

script.stage = 'starting Xvfb';
const display = await startXvfb();
script.stage = 'starting the drivers';
const light = await startDriver(appEnvironment(path.join(work, 'home-light'), display));
const dark = await startDriver(appEnvironment(path.join(work, 'home-dark'), display, { GTK_THEME: 'Adwaita:dark' }));

await check('--open of a ZIP made by zip shows its rows; smart extraction writes next to it', async () => {
  await startApp(light, app, ['--open', plainZip]);
  await waitView(light, 'browse-view');
  const rows = await light.execute(ROWS);
  assert.deepEqual(rows.slice(0, 2), ['docs', 'docs/资料']);
  assert.deepEqual(rows.slice(2).sort(), ['docs/readme.txt', 'docs/资料/报告 🌸.md']);
  assert.equal(await light.execute(`return document.getElementById('arc-title').textContent;`), 'plain.zip');
  assert.equal(await light.execute(`return matchMedia('(prefers-color-scheme: dark)').matches;`), false);
  await shot(light, 'browse-light');
  await click(light, 'smart-extract-btn');
  const toast = await waitToast(light, '解压完成:');
  assert.match(toast, /^解压完成:2 个文件 · \d+ B$/);
  await shot(light, 'extracted-light');
  const readme = findFile(plainDir, 'readme.txt');
  assert.ok(readme, 'readme.txt was written next to the archive');
  assert.equal(readFileSync(readme, 'utf8'), 'hello\n');
  assert.ok(findFile(plainDir, '报告 🌸.md'));
  await light.stop();
  return `${toast}; ${path.relative(plainDir, readme)}`;
});

await check('an AES ZIP asks for the password and extracts with it', async () => {
  await startApp(light, app, ['--open', aesZip]);
  await waitView(light, 'browse-view');
  await click(light, 'smart-extract-btn');
  await waitFor(light, `return document.getElementById('password-modal') !== null;`, 'the password prompt');
  assert.equal(await light.execute(`return document.querySelector('#password-modal input').type;`), 'password');
  await shot(light, 'password-light');
  await light.execute(
    `const input = document.querySelector('#password-modal input'); input.value = 'kelvad';
     document.querySelector('#password-modal form, #password-modal .password-modal').requestSubmit();`,
  );
  const toast = await waitToast(light, '解压完成:');
  const secret = findFile(aesDir, 'secret.txt');
  assert.ok(secret, 'secret.txt was extracted');
  assert.equal(readFileSync(secret, 'utf8'), 'top secret\n');
  await light.stop();
  return toast;
});

await check('--compress-zip of a folder writes a ZIP that unzip -t accepts', async () => {
  await startApp(light, app, ['--compress-zip', pack]);
  await waitView(light, 'compress-view');
  const toast = await waitToast(light, '压缩完成:');
  const archive = path.join(work, 'pack.zip');
  assert.ok(existsSync(archive), 'pack.zip next to the folder');
  const tested = run('unzip', ['-t', archive]);
  assert.match(tested, /No errors detected/);
  await light.stop();
  return toast;
});

await check('a 100,000-entry archive opens with 800 rows (times reported)', async () => {
  const big = path.join(work, 'big.zip');
  // python3 zipfile: 100,000 one-byte entries in 100 folders, in listing order.
  run('python3', ['-c', `
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(100000):
        z.writestr('d%03d/f%06d.txt' % (i // 1000, i), b'x')
`, big]);
  await startApp(light, app, ['--open', big]);
  await waitFor(light, `return document.querySelectorAll('#entry-list .entry-row').length === 800;`, '800 rows', [], 60_000);
  const shownAt = await light.execute(`return performance.now();`);
  assert.equal(
    await light.execute(`return document.querySelector('#entry-list .entry-more').textContent;`),
    '… 其余 99200 个条目未展示(不影响解压)',
  );
  // The same listing again through the bridge alone: the core's part and the transfer.
  const listing = await light.executeAsync(
    `const [path, done] = arguments; const t0 = performance.now();
     window.__kelvad.invoke('open_archive', { path }).then((s) => done({ ms: performance.now() - t0, n: s.entries.length }), (e) => done({ error: e }));`,
    [big],
  );
  assert.equal(listing.n, 100_000);
  await light.stop();
  return `rows shown ${shownAt.toFixed(0)} ms after the page started loading; open_archive through the bridge alone ${listing.ms.toFixed(0)} ms`;
});

for (const [scheme, wd] of [['light', light], ['dark', dark]]) {
  await check(`screenshots of every view (${scheme})`, async () => {
    await startApp(wd, app, ['--open', plainZip]);
    await waitView(wd, 'browse-view');
    assert.equal(await wd.execute(`return matchMedia('(prefers-color-scheme: dark)').matches;`), scheme === 'dark');
    if (scheme === 'dark') await shot(wd, 'browse-dark');
    await click(wd, 'menu-about');
    await waitFor(wd, `return document.getElementById('about-version').textContent === 'v0.4.0';`, 'the About version');
    await shot(wd, `about-${scheme}`);
    await click(wd, 'about-close');
    await click(wd, 'menu-settings');
    await waitFor(wd, `return document.getElementById('settings-mac-note').style.display === 'block';`, 'the settings');
    await shot(wd, `settings-${scheme}`);
    await wd.stop();

    await startApp(wd, app, ['--compress', path.join(pack, 'a.txt'), path.join(pack, 'sub')]);
    await waitView(wd, 'compress-view');
    await shot(wd, `compress-${scheme}`);
    // Each removal draws the list anew, so the first button is always the live one.
    await wd.execute(`let b; while ((b = document.querySelector('#comp-list .row-remove'))) b.click();`);
    await waitView(wd, 'empty-view');
    await shot(wd, `empty-${scheme}`);
    await wd.stop();
  });
}

script.finish(`; screenshots in ${artifacts}`);
