// Starts the real application under Xvfb through WebKitWebDriver, for the end-to-end scripts.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { WebDriver } from './webdriver.mjs';

const children = [];
const scratch = [];

function cleanup() {
  for (const c of children.reverse()) {
    try { process.kill(-c.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
}
process.on('exit', cleanup);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(1));

// Removed when the process exits.
export function removeAtExit(dir) {
  scratch.push(dir);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and writes its number to fd 3. -noreset: otherwise the server
// resets when the last client leaves, and an app started during the reset cannot open the display.
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
      detached: true,
    });
    children.push(x);
    let out = '';
    let err = '';
    x.stderr.on('data', (d) => { err += d; });
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    x.on('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${err}`)));
  });
}

// The application's environment: its own home and runtime folders below `work`, on `display`.
export function appEnvironment(work, display, extra = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: work,
    XDG_CONFIG_HOME: path.join(work, 'config'),
    XDG_CACHE_HOME: path.join(work, 'cache'),
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_RUNTIME_DIR: path.join(work, 'runtime'),
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    ...extra,
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  // No session bus, as on a bare CI machine: "disabled:" also stops GLib from autolaunching one
  // through X11 that would outlive the run.
  env.DBUS_SESSION_BUS_ADDRESS = 'disabled:';
  // Test runs only: WebKit's sandbox cannot start for root inside a container.
  if (process.getuid && process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  return env;
}

// A WebKitWebDriver whose sessions run the application in `env`. With `keepStderr`, the standard
// error of the driver and of the applications it starts is passed on and kept: `wd.stderr()`.
export async function startDriver(env, { keepStderr = false } = {}) {
  const port = await freePort();
  const stdio = ['ignore', 'inherit', keepStderr ? 'pipe' : 'inherit'];
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio, detached: true });
  children.push(proc);
  const wd = new WebDriver(`http://127.0.0.1:${port}`);
  let kept = '';
  proc.stderr?.on('data', (d) => {
    kept += d;
    process.stderr.write(d);
  });
  wd.stderr = () => kept;
  wd.pid = proc.pid; // the application runs as its child
  await wd.waitReady(15_000);
  return wd;
}

// Starts the application with its arguments in a new session of `wd`, ending one left open.
export async function startApp(wd, app, args) {
  if (wd.session) await wd.stop();
  // This WebKitWebDriver passes only the given arguments; the app consumes --automation itself.
  await wd.start({ 'webkitgtk:browserOptions': { binary: path.resolve(app), args: ['--automation', ...args] } });
  await wd.timeouts({ script: 60_000 });
}

// The frame of an end-to-end script: its two arguments, a scratch folder, a time limit for the whole
// run (so that it cannot hang a CI job), named checks that report and go on, and the exit status.
export function e2eScript(name, timeoutMs) {
  const [app, artifacts] = process.argv.slice(2);
  if (!app || !artifacts) {
    console.error(`usage: node ${name}.mjs APP_BINARY ARTIFACT_DIR`);
    process.exit(2);
  }
  mkdirSync(artifacts, { recursive: true });
  const work = mkdtempSync(path.join(os.tmpdir(), `kelvad-${name}-`));
  removeAtExit(work);
  const results = [];
  const script = {
    app,
    artifacts,
    work,
    stage: 'starting',
    async check(checkName, body) {
      script.stage = checkName;
      const started = Date.now();
      try {
        const note = await body();
        results.push(true);
        console.log(`ok   ${checkName}${note ? ` (${note})` : ''} [${Date.now() - started} ms]`);
      } catch (e) {
        results.push(false);
        console.log(`FAIL ${checkName}\n     ${e.stack || e}`);
      }
    },
    finish(summary = '') {
      const failed = results.filter((ok) => !ok).length;
      console.log(`${results.length - failed}/${results.length} ${name} checks passed${summary}`);
      process.exit(failed ? 1 : 0);
    },
  };
  setTimeout(() => {
    console.error(`${name}: timed out while ${script.stage}`);
    process.exit(1);
  }, timeoutMs).unref();
  return script;
}
