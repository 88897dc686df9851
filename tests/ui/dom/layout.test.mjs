// The page's static state, overlays, colour schemes and the layout at the window's smallest size.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHarness, summary } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const displays = (p) =>
  p.page.evaluate(() =>
    Object.fromEntries(
      ['empty-view', 'browse-view', 'compress-view', 'action-browse', 'action-compress', 'about-modal', 'settings-modal'].map((id) => [
        id,
        getComputedStyle(document.getElementById(id)).display,
      ]),
    ),
  );

test('before the script runs nothing shows; after it only the empty view', async () => {
  const hidden = {
    'empty-view': 'none',
    'browse-view': 'none',
    'compress-view': 'none',
    'action-browse': 'none',
    'action-compress': 'none',
    'about-modal': 'none',
    'settings-modal': 'none',
  };
  const bare = await harness.openPage({ blockScript: true });
  await bare.page.waitForLoadState('load');
  assert.deepEqual(await displays(bare), hidden);
  assert.equal(await bare.page.$eval('#progress-card', (e) => getComputedStyle(e).opacity), '0');
  assert.equal(await bare.page.$eval('#toast', (e) => getComputedStyle(e).opacity), '0');
  await bare.close();

  const p = await harness.openPage();
  assert.deepEqual(await displays(p), { ...hidden, 'empty-view': 'flex' });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the icon gradients are defined once, at the end of the body', async () => {
  const archive = summary([{ name: 'a.pdf', size: 1 }, { name: 'd/', is_dir: true }]);
  const p = await harness.openPage({ handlers: { 'dialog:open': () => archive.path, open_archive: () => archive } });
  await p.page.click('#pick-archive-btn');
  await p.emit('menu-open', 'archive');
  await p.page.waitForSelector('#entry-list .entry-row');
  const defs = await p.page.evaluate(() => ({
    last: document.body.lastElementChild.id,
    size: [document.body.lastElementChild.offsetWidth, document.body.lastElementChild.offsetHeight],
    ids: [...document.querySelectorAll('linearGradient')].map((g) => g.id),
    dirStops: [...document.querySelectorAll('#kld-dir stop')].map((s) => [s.getAttribute('offset'), s.getAttribute('stop-color')]),
  }));
  assert.equal(defs.last, 'kld-icon-defs');
  assert.deepEqual(defs.size, [0, 0]);
  assert.equal(defs.ids.length, 16);
  assert.equal(new Set(defs.ids).size, 16);
  assert.equal(defs.ids[0], 'kld-dir');
  assert.equal(defs.ids[15], 'kld-plain');
  assert.deepEqual(defs.dirStops, [['0', '#4a7de8'], ['1', '#2f5bcd']]);
  // The drawn icon takes its colours from them.
  const fill = await p.page.$eval('#entry-list .entry-row:last-child .entry-ico svg path', (e) => e.getAttribute('fill'));
  assert.equal(fill, 'url(#kld-pdf)');
  await p.close();
});

test('dark appearance switches the variables; accent and state colours stay', async () => {
  const colours = (p) =>
    p.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      return {
        bg: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        card: root.getPropertyValue('--bg-card').trim(),
        accent: root.getPropertyValue('--accent').trim(),
        primary: getComputedStyle(document.getElementById('pick-archive-btn')).backgroundColor,
        scheme: root.colorScheme,
      };
    });
  const light = await harness.openPage({ colorScheme: 'light' });
  assert.deepEqual(await colours(light), {
    bg: 'rgb(245, 246, 248)',
    text: 'rgb(27, 31, 39)',
    card: '#ffffff',
    accent: '#4c6ef5',
    primary: 'rgb(76, 110, 245)',
    scheme: 'light dark',
  });
  await light.close();
  const dark = await harness.openPage({ colorScheme: 'dark' });
  assert.deepEqual(await colours(dark), {
    bg: 'rgb(28, 30, 36)',
    text: 'rgb(232, 234, 240)',
    card: '#262932',
    accent: '#4c6ef5',
    primary: 'rgb(76, 110, 245)',
    scheme: 'light dark',
  });
  await dark.close();
});

test('at 560 x 400 the bars keep their heights and only the list scrolls; long names are cut', async () => {
  const long = `${'很长的压缩包名称'.repeat(12)}.zip`;
  const entries = Array.from({ length: 300 }, (_, i) => ({ name: `${'长'.repeat(80)}-${i}.txt`, size: i }));
  const archive = summary(entries, { path: `/d/${long}` });
  const p = await harness.openPage({ viewport: { width: 560, height: 400 }, handlers: { 'dialog:open': () => archive.path, open_archive: () => archive } });
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#entry-list .entry-row');
  const m = await p.page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const list = document.getElementById('entry-list');
    const title = document.getElementById('arc-title');
    const name = document.querySelector('#entry-list .entry-name');
    return {
      menubar: box('.menubar').height,
      actionbar: box('.actionbar').height,
      actionbarBottom: box('.actionbar').bottom,
      listScrolls: list.scrollHeight > list.clientHeight,
      pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
      titleWidth: title.getBoundingClientRect().width,
      titleCut: title.scrollWidth > title.clientWidth && getComputedStyle(title).textOverflow === 'ellipsis',
      nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
      nameInside: name.getBoundingClientRect().right <= list.getBoundingClientRect().right,
    };
  });
  assert.equal(m.menubar, 38);
  assert.ok(m.actionbar >= 52, `action bar ${m.actionbar}px`);
  assert.equal(m.actionbarBottom, 400);
  assert.equal(m.listScrolls, true);
  assert.equal(m.pageScrolls, false);
  assert.ok(m.titleWidth <= 560 * 0.52 + 0.5, `title ${m.titleWidth}px`);
  assert.equal(m.titleCut, true);
  assert.equal(m.nameCut, true);
  assert.equal(m.nameInside, true);
  await p.close();
});

test('the title row keeps one height whatever script the archive name is in', async () => {
  const p = await harness.openPage({ source: true });
  const heights = await p.page.evaluate(async (names) => {
    const { state } = await import('/src/state.js');
    const { renderArchive } = await import('/src/browse.js');
    const { showView } = await import('/src/views.js');
    showView('browse-view');
    const out = [];
    for (const name of names) {
      state.currentArchive = { path: `/d/${name}`, format: 'ZIP', entries: [], fileCount: 0, totalUnpacked: 0, suggestedDir: '/d', singleTopDir: false };
      renderArchive();
      out.push(document.querySelector('#browse-view .arc-head').getBoundingClientRect().height);
    }
    return out;
  }, ['backup.zip', '旅行相册.zip', '照片 📷 2024.7z', 'Ünïcødé ñame.tar.gz']);
  assert.equal(new Set(heights).size, 1, `heights ${heights.join(', ')}`);
  await p.close();
});

test('only entry names can be selected; overlays stack and the drag overlay lets pointers through', async () => {
  const p = await harness.openPage();
  await p.emit('shell:drag-enter', { paths: ['/x'] });
  const look = await p.page.evaluate(() => {
    const style = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    const probe = document.createElement('span');
    probe.className = 'entry-name';
    document.body.append(probe);
    const overlay = style('body', '::after');
    return {
      select: [style('.entry-name').userSelect, style('.drop-title').userSelect, style('#toast').userSelect, style('.brand-name').userSelect],
      overlay: [overlay.content, overlay.pointerEvents, overlay.position],
      levels: [overlay.zIndex, style('#progress-card').zIndex, style('#toast').zIndex, style('#about-modal').zIndex, style('#settings-modal').zIndex],
      drag: [...document.querySelectorAll('[data-kelvad-drag-region]')].map((e) => [e.className, e.getAttribute('data-kelvad-drag-region')]),
    };
  });
  assert.deepEqual(look, {
    select: ['text', 'none', 'none', 'none'],
    overlay: ['"松开以处理"', 'none', 'fixed'],
    levels: ['50', '60', '70', '90', '90'],
    drag: [['menubar', ''], ['brand', '']],
  });
  // A click through the overlay reaches the button under it.
  await p.page.mouse.click(...(await p.page.$eval('#pick-files-btn', (b) => {
    const r = b.getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  })));
  await p.waitCalls('dialog:open');
  await p.close();
});
