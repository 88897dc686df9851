// The About and system-integration dialogs and the home button.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { deferred, startHarness, summary, until } from './harness.mjs';
import { HOME_URL, REPO_URL } from '../../../ui/src/links.js';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.stop());

const isOpen = (p, id) => p.page.evaluate((i) => document.getElementById(i).classList.contains('visible'), id);

test('About opens once the version is known and closes by its button or the mask only', async () => {
  const version = deferred();
  const p = await harness.openPage({ handlers: { app_version: () => version.promise, open_url: () => { throw '仅支持 http(s) 链接'; } } });
  await p.page.click('#menu-about');
  await p.waitCalls('app_version');
  assert.deepEqual(p.callsOf('app_version'), [{}]);
  assert.equal(await isOpen(p, 'about-modal'), false, 'waits for the answer');
  version.resolve('0.4.0');
  await until(() => isOpen(p, 'about-modal'), 'about');
  assert.equal(await p.text('#about-version'), 'v0.4.0');
  await p.page.click('#about-modal .modal-slogan');
  assert.equal(await isOpen(p, 'about-modal'), true, 'a click on the card keeps it');
  await p.page.click('#about-github');
  assert.deepEqual(await p.waitCalls('open_url'), [{ url: REPO_URL }]);
  await until(async () => (await p.text('#toast')) === '打开链接失败:仅支持 http(s) 链接', 'link toast');
  assert.equal(await isOpen(p, 'about-modal'), true);
  await p.page.mouse.click(10, 10);
  assert.equal(await isOpen(p, 'about-modal'), false);
  await p.page.click('#menu-about');
  await until(() => isOpen(p, 'about-modal'), 'about again');
  await p.page.click('#about-close');
  assert.equal(await isOpen(p, 'about-modal'), false);
  await p.close();

  const q = await harness.openPage({ handlers: { app_version: () => { throw 'no'; } } });
  await q.page.click('#menu-about');
  await until(() => isOpen(q, 'about-modal'), 'about without version');
  assert.equal(await q.text('#about-version'), '');
  await q.close();
});

test('home resets the page at once and reports a link that will not open', async () => {
  const opening = deferred();
  const archive = summary([{ name: 'a', size: 1 }]);
  const p = await harness.openPage({ handlers: { 'dialog:open': () => archive.path, open_archive: () => archive, open_url: () => opening.promise } });
  await p.page.click('#pick-archive-btn');
  await p.page.waitForSelector('#browse-view[style*="flex"]');
  await p.page.click('#home-btn');
  assert.deepEqual(await p.visibleView(), ['empty-view']);
  assert.deepEqual(await p.waitCalls('open_url'), [{ url: HOME_URL }]);
  opening.reject('open 失败: No such file or directory (os error 2)');
  await until(async () => (await p.text('#toast')) === '打开链接失败:open 失败: No such file or directory (os error 2)', 'toast');
  assert.equal(await p.page.getAttribute('#toast', 'class'), 'toast visible error');
  await p.close();
});

const settingsLook = (p) =>
  p.page.evaluate(() => {
    const modal = document.querySelector('#settings-modal .modal');
    const shown = [...modal.children].filter((e) => e.offsetParent !== null);
    return {
      shown: shown.map((e) => e.id || e.className),
      assoc: [document.getElementById('assoc-toggle').className, document.getElementById('assoc-toggle').getAttribute('aria-checked')],
      ctx: [document.getElementById('ctx-toggle').className, document.getElementById('ctx-toggle').getAttribute('aria-checked')],
    };
  });

test('on macOS the settings show the note in place of the switches', async () => {
  const p = await harness.openPage();
  await p.page.click('#menu-settings');
  assert.equal(await isOpen(p, 'settings-modal'), true, 'opens without waiting');
  assert.deepEqual(await p.waitCalls('shell_integration_get'), [{}]);
  await until(async () => (await settingsLook(p)).shown.includes('settings-mac-note'), 'mac note');
  assert.deepEqual((await settingsLook(p)).shown, ['modal-title', 'modal-sub', 'settings-mac-note', 'switch-note', 'settings-close']);
  // The note speaks of this desktop's file manager, not of the other platform's.
  assert.equal(
    await p.text('#settings-mac-note'),
    '文件关联由系统管理:在文件管理器中右键压缩包 →「打开方式」(或「属性」→「打开方式」),选择 kelvad 并「设为默认」。kelvad 已声明支持 ZIP / 7Z / RAR / TAR 等格式,会自动出现在可选列表中。',
  );
  await p.page.click('#settings-modal .modal-sub');
  assert.equal(await isOpen(p, 'settings-modal'), true);
  await p.page.click('#settings-close');
  assert.equal(await isOpen(p, 'settings-modal'), false);
  await p.close();
});

test('elsewhere the switches show the state, flip one key and read the state again', async () => {
  let current = { association: false, contextMenu: true, platform: 'linux' };
  const setting = deferred();
  const p = await harness.openPage({
    handlers: {
      shell_integration_get: () => current,
      shell_integration_set: () => setting.promise,
    },
  });
  await p.page.click('#menu-settings');
  await until(async () => (await settingsLook(p)).ctx[0] === 'switch on', 'switches');
  const look = await settingsLook(p);
  assert.deepEqual(look, {
    shown: ['modal-title', 'modal-sub', 'switch-row', 'switch-row', 'switch-note', 'settings-close'],
    assoc: ['switch', 'false'],
    ctx: ['switch on', 'true'],
  });
  await p.page.click('#assoc-toggle');
  const [sent] = await p.waitCalls('shell_integration_set');
  assert.deepEqual(sent, { association: true, contextMenu: true, platform: 'linux' });
  assert.equal(await p.page.$eval('#assoc-toggle', (b) => b.disabled), true);
  assert.equal(await p.page.$eval('#ctx-toggle', (b) => b.disabled), false, 'the other switch stays usable');
  current = { association: true, contextMenu: true, platform: 'linux' };
  setting.resolve(null);
  await until(async () => !(await p.page.$eval('#assoc-toggle', (b) => b.disabled)), 'enabled again');
  assert.equal(await p.text('#toast'), '已更新系统关联');
  assert.deepEqual((await settingsLook(p)).assoc, ['switch on', 'true']);
  assert.equal(p.callsOf('shell_integration_get').length, 3, 'read on opening, before the set and after it');
  await p.close();
});

test('a refused set shows why; an unreadable state means both off and no note', async () => {
  const p = await harness.openPage({
    handlers: {
      shell_integration_get: () => {
        throw 'x';
      },
      shell_integration_set: () => {
        throw '写入注册表失败:macOS 下文件关联由系统「打开方式」管理,请在访达 → 显示简介 → 打开方式 中选择 kelvad';
      },
    },
  });
  await p.page.click('#menu-settings');
  await p.waitCalls('shell_integration_get');
  await p.page.click('#ctx-toggle');
  const [sent] = await p.waitCalls('shell_integration_set');
  assert.deepEqual(sent, { association: false, contextMenu: true }, 'no platform key without a platform');
  await until(async () => (await p.text('#toast')).startsWith('更新失败:'), 'toast');
  assert.equal(await p.text('#toast'), '更新失败:写入注册表失败:macOS 下文件关联由系统「打开方式」管理,请在访达 → 显示简介 → 打开方式 中选择 kelvad');
  await until(async () => !(await p.page.$eval('#ctx-toggle', (b) => b.disabled)), 'enabled again');
  assert.deepEqual(await settingsLook(p), {
    shown: ['modal-title', 'modal-sub', 'switch-row', 'switch-row', 'switch-note', 'settings-close'],
    assoc: ['switch', 'false'],
    ctx: ['switch', 'false'],
  });
  await p.page.mouse.click(5, 5);
  assert.equal(await isOpen(p, 'settings-modal'), false);
  await p.close();
});
