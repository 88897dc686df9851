// DOM test harness: serves the built page, drives Debian's chromium, and stands in for the shell's bridge.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../../../ui');
const requireFromUi = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = requireFromUi('playwright-core');

export const SCRIPT_PATH = '/assets/index-8_ExkzeX.js';
export const STYLE_PATH = '/assets/index-C0OkiBj6.css';

// The page as shipped: KELVAD_UI_DIST when the build made it, else a fresh build of ours.
function distDir() {
  const given = process.env.KELVAD_UI_DIST;
  if (given && existsSync(path.join(given, 'index.html'))) return given;
  const out = mkdtempSync(path.join(tmpdir(), 'kelvad-ui-'));
  const built = spawnSync(process.execPath, [path.join(uiDir, 'build.mjs'), '--out', out], { stdio: 'inherit' });
  if (built.status !== 0) throw new Error('page build failed');
  return out;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

// "dist" serves the bundle; "source" serves the ES modules unbundled, so a test can import a page
// module and reach the very instance the page runs.
function resolveFile(mode, root, urlPath) {
  if (urlPath === '/' || urlPath === '/index.html') {
    if (mode === 'dist') return { file: path.join(root, 'index.html') };
    const html = readFileSync(path.join(uiDir, 'index.html'), 'utf8').replace(SCRIPT_PATH, '/src/main.js');
    return { body: html, type: TYPES['.html'] };
  }
  if (mode === 'source' && urlPath === STYLE_PATH) return { file: path.join(uiDir, 'style.css') };
  const base = mode === 'dist' ? root : uiDir;
  const file = path.normalize(path.join(base, urlPath));
  if (!file.startsWith(base + path.sep)) return null;
  return existsSync(file) ? { file } : null;
}

function serve(mode, root) {
  const server = createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const found = resolveFile(mode, root, urlPath);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const body = found.body ?? readFileSync(found.file);
    const type = found.type ?? TYPES[path.extname(found.file)] ?? 'application/octet-stream';
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// What the fake core answers unless a test says otherwise.
const DEFAULT_HANDLERS = {
  get_pending_launch: () => null,
  app_version: () => '0.4.0',
  shell_integration_get: () => ({ association: false, contextMenu: false, platform: 'macos' }),
  path_exists: () => false,
  is_archive: () => true,
  cancel_task: () => true,
  reveal_path: () => null,
  open_url: () => null,
};

// Runs in the page before its script: the bridge object the shell would inject, and a handle for the
// test to push events through.
function installFakeBridge() {
  const listeners = new Map();
  const bridge = {
    invoke: (cmd, args) => window.__kelvadFakeInvoke(cmd, args).then((r) => ('err' in r ? Promise.reject(r.err) : r.ok)),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
  Object.defineProperty(window, '__kelvad', { value: Object.freeze(bridge), enumerable: false });
  Object.defineProperty(window, '__fakeShell', {
    value: {
      emit(event, payload) {
        for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
      },
      events: () => [...listeners.keys()].filter((e) => listeners.get(e).size > 0),
    },
  });
}

// One browser and two servers per test file.
export async function startHarness() {
  const dist = distDir();
  const servers = { dist: await serve('dist', dist), source: await serve('source', uiDir) };
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const base = (mode) => `http://127.0.0.1:${servers[mode].address().port}`;

  // A fresh page costs a renderer process; tests without a fake clock or blocked requests share one
  // page and reload it, which starts the page afresh all the same.
  let shared = null;

  async function newTab({ clock, blockScript }) {
    const context = await browser.newContext();
    context.setDefaultTimeout(10000);
    if (clock) {
      // Installed time flows on its own; paused, only the test moves it.
      await context.clock.install({ time: new Date('2026-01-02T03:04:05Z') });
      await context.clock.pauseAt(new Date('2026-01-02T03:05:00Z'));
    }
    const page = await context.newPage();
    const tab = { context, page, session: null };
    page.on('pageerror', (e) => tab.session?.errors.push(e));
    if (blockScript) await page.route(`**${SCRIPT_PATH}`, (route) => route.abort());
    await page.exposeFunction('__kelvadFakeInvoke', async (cmd, args) => {
      const session = tab.session;
      if (!session || session.closed) return new Promise(() => {});
      session.calls.push({ cmd, args });
      const handler = session.handlers[cmd];
      if (!handler) return { err: `Command ${cmd} not found` };
      try {
        const value = await handler(args, session.calls);
        return { ok: value === undefined ? null : value };
      } catch (e) {
        return { err: typeof e === 'string' ? e : e.message };
      }
    });
    await page.addInitScript(installFakeBridge);
    return tab;
  }

  async function openPage({ handlers = {}, clock = false, colorScheme = 'light', source = false, viewport, blockScript = false } = {}) {
    const shareable = !clock && !blockScript;
    let tab;
    if (shareable && shared && shared.session.closed) tab = shared;
    else {
      tab = await newTab({ clock, blockScript });
      if (shareable && !shared) shared = tab;
    }
    const { page, context } = tab;
    const session = { calls: [], errors: [], handlers: { ...DEFAULT_HANDLERS, ...handlers }, closed: false };
    tab.session = session;
    await page.emulateMedia({ colorScheme });
    await page.setViewportSize(viewport ?? { width: 680, height: 470 });
    await page.goto(`${base(source ? 'source' : 'dist')}/index.html`);
    if (!blockScript) await page.waitForFunction(() => document.getElementById('empty-view').style.display !== '');

    const { calls, errors } = session;
    const api = {
      page,
      context,
      calls,
      errors,
      handlers: session.handlers,
      callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]),
      text: (selector) => page.locator(selector).innerText(),
      visibleView: () =>
        page.evaluate(() =>
          ['empty-view', 'browse-view', 'compress-view'].filter((id) => document.getElementById(id).style.display === 'flex'),
        ),
      // Waits until the page has sent `count` calls of `cmd` (answers travel through node, so they lag).
      async waitCalls(cmd, count = 1) {
        await until(() => api.callsOf(cmd).length >= count, `${count} call(s) of ${cmd}`);
        return api.callsOf(cmd);
      },
      // Lets pending bridge answers and their handlers run.
      settle: () => settle(page),
      async close() {
        // Calls still coming from this document go unanswered and unrecorded.
        session.closed = true;
        if (tab === shared) await page.goto('about:blank');
        else await context.close();
      },
    };
    return api;
  }

  return {
    openPage,
    browser,
    async stop() {
      await browser.close();
      for (const s of Object.values(servers)) s.close();
    },
  };
}

export async function until(predicate, what = 'condition', timeoutMs = 10000) {
  const start = Date.now();
  while (!(await predicate())) {
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A few round trips through the page, so that answers already on their way have been applied.
export async function settle(page) {
  for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await new Promise((r) => setTimeout(r, 30));
  for (let i = 0; i < 3; i++) await page.evaluate(() => 0);
}

// An open_archive answer as the core writes it.
export function summary(entries, extra = {}) {
  const files = entries.filter((e) => !e.is_dir);
  return {
    entries: entries.map((e) => ({ compressed_size: 0, is_dir: false, modified: null, size: 0, ...e })),
    fileCount: files.length,
    format: 'ZIP',
    path: '/d/e/sample.zip',
    singleTopDir: false,
    suggestedDir: '/d/e/sample',
    totalUnpacked: files.reduce((n, e) => n + (e.size ?? 0), 0),
    ...extra,
  };
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
