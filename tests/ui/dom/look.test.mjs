// Screenshots of every view in light and dark, and render timings of a huge listing, for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startHarness, summary, until } from './harness.mjs';

const shots = process.env.KELVAD_UI_ARTIFACTS ?? path.join(tmpdir(), 'kelvad-ui-artifacts');
mkdirSync(shots, { recursive: true });

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const archive = summary(
  [
    { name: '项目资料/', is_dir: true },
    { name: '项目资料/季度报告 2024.pdf', size: 2_345_678 },
    { name: '照片 🌸 春天.JPEG', size: 4_718_592 },
    { name: 'src/', is_dir: true },
    { name: 'src/main.ts', size: 12_800 },
    { name: '说明.md', size: 1_280 },
    { name: 'setup.exe', size: 73_400_320 },
    { name: '音乐/晴天.flac', size: 31_457_280 },
    { name: 'fonts/NotoSansCJK.woff2', size: 5_242_880 },
    { name: 'README', size: 512 },
    { name: 'data.backup', size: 9 },
  ],
  { path: '/home/用户/下载/旅行相册 📷 2024.zip', singleTopDir: false },
);

async function shoot(p, name, scheme) {
  // Let the 0.2 s fades finish before the picture.
  await p.page.waitForTimeout(300);
  await p.page.screenshot({ path: path.join(shots, `${name}-${scheme}.png`) });
}

for (const scheme of ['light', 'dark']) {
  test(`screenshots of every view (${scheme})`, async () => {
    const p = await harness.openPage({
      colorScheme: scheme,
      handlers: {
        'dialog:open': () => archive.path,
        open_archive: () => archive,
        extract_archive: () => 4,
        shell_integration_get: () => ({ association: true, contextMenu: false, platform: 'linux' }),
      },
    });
    await shoot(p, 'empty', scheme);
    await p.emit('shell:drag-enter', { paths: ['/x'] });
    await shoot(p, 'drag-overlay', scheme);
    await p.emit('shell:drag-leave', null);

    await p.page.click('#pick-archive-btn');
    await p.page.waitForSelector('#entry-list .entry-row');
    await p.page.click('#entry-list .entry-row >> nth=2');
    await p.page.click('#entry-list .entry-row >> nth=4');
    await shoot(p, 'browse', scheme);

    await p.page.click('#smart-extract-btn');
    await p.waitCalls('extract_archive');
    await p.emit('task-progress', { currentFile: '项目资料/季度报告 2024.pdf', filesDone: 3, filesTotal: 9, processedBytes: 1_572_864, taskId: 4, totalBytes: 3_145_728 });
    // Another task's end: its toast stands above the card, which keeps showing task 4.
    await p.emit('task-done', { ok: true, stats: { bytes: 2048, dirs: 1, files: 3, outputDir: '/home/用户/下载' }, taskId: 3 });
    await shoot(p, 'progress-toast', scheme);

    await p.emit('task-done', { ok: false, error: 'Wrong password', taskId: 4 });
    await p.page.waitForSelector('#password-modal');
    await p.page.keyboard.type('secret');
    await shoot(p, 'password', scheme);
    await p.page.click('#password-modal >> text=取消');

    await p.emit('shell:file-drop', { paths: ['/home/用户/文档/年度总结.docx', '/home/用户/图片/猫咪 🐱.png', '/home/用户/代码'] });
    await p.page.waitForSelector('#compress-view[style*="flex"]');
    await p.page.click('#fmt-7z');
    await shoot(p, 'compress', scheme);

    await p.page.click('#menu-about');
    await until(() => p.page.isVisible('#about-modal.visible'), 'about');
    await shoot(p, 'about', scheme);
    await p.page.click('#about-close');

    await p.page.click('#menu-settings');
    await until(async () => (await p.page.getAttribute('#assoc-toggle', 'aria-checked')) === 'true', 'settings');
    await shoot(p, 'settings', scheme);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
}

test('settings on macOS (light)', async () => {
  const p = await harness.openPage();
  await p.page.click('#menu-settings');
  await p.page.waitForSelector('#settings-mac-note', { state: 'visible' });
  await shoot(p, 'settings-macos', 'light');
  await p.close();
});

test('timings: 800 rows of a 100,000-entry listing, and 100,000 progress reports', async (t) => {
  const p = await harness.openPage({ source: true });
  const timings = await p.page.evaluate(async () => {
    const { state } = await import('/src/state.js');
    const { renderArchive } = await import('/src/browse.js');
    const { showView } = await import('/src/views.js');
    const { showProgress } = await import('/src/progress.js');
    const entries = [];
    for (let i = 0; i < 100_000; i++) {
      const dir = `目录${i % 500}/`;
      entries.push(i % 50 === 0 ? { name: dir + `子目录${i}/`, size: 0, is_dir: true } : { name: `${dir}文件 ${(i * 7919) % 100_000}.txt`, size: i, is_dir: false });
    }
    state.currentArchive = { path: '/big.zip', format: 'ZIP', entries, fileCount: 98_000, totalUnpacked: 1e9, suggestedDir: '/big', singleTopDir: false };
    showView('browse-view');
    const t0 = performance.now();
    renderArchive();
    const t1 = performance.now();
    document.getElementById('entry-list').getBoundingClientRect(); // forces style and layout
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const t2 = performance.now();
    const reports = 100_000;
    const p0 = performance.now();
    for (let i = 0; i < reports; i++) {
      showProgress({ taskId: 1, processedBytes: i * 10, totalBytes: reports * 10, currentFile: `目录/文件 ${i}.txt`, filesDone: i, filesTotal: reports });
    }
    const p1 = performance.now();
    return {
      rows: document.querySelectorAll('#entry-list .entry-row').length,
      more: document.querySelector('#entry-list .entry-more').textContent,
      buildMs: t1 - t0,
      paintedMs: t2 - t0,
      perReportUs: ((p1 - p0) * 1000) / reports,
    };
  });
  assert.equal(timings.rows, 800);
  assert.equal(timings.more, '… 其余 99200 个条目未展示(不影响解压)');
  const line =
    `100,000 entries: rows built in ${timings.buildMs.toFixed(1)} ms, painted after ${timings.paintedMs.toFixed(1)} ms; ` +
    `one progress report costs ${timings.perReportUs.toFixed(2)} µs of script`;
  t.diagnostic(line);
  writeFileSync(path.join(shots, 'timings.txt'), `${line}\n`);
  await p.close();
});
