// Probes of the page in the real application, shared by the end-to-end scripts: views, toasts,
// clicks and waiting for a condition, all through WebDriver.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

export const VIEW = `return ['empty-view', 'browse-view', 'compress-view'].find((id) => document.getElementById(id).style.display === 'flex') ?? null;`;
export const ROWS = `return [...document.querySelectorAll('#entry-list .entry-name')].map((e) => e.textContent);`;
export const CARD_SHOWN = `return document.getElementById('progress-card').classList.contains('visible');`;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const click = (wd, id) => wd.execute(`document.getElementById(arguments[0]).click();`, [id]);

// Runs a tool that must succeed; answers its standard output.
export function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...options });
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

export async function waitFor(wd, script, what, args = [], timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await wd.execute(script, args);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export const waitView = (wd, view) =>
  waitFor(wd, `${VIEW.replace('return ', 'const shown = ')} return shown === arguments[0];`, view, [view]);

// Answers the text of the shown toast once it starts with `start`.
export const waitToast = (wd, start) =>
  waitFor(
    wd,
    `const t = document.getElementById('toast');
     const text = t.classList.contains('visible') ? t.firstChild.textContent : '';
     return text.startsWith(arguments[0]) ? text : null;`,
    `a toast "${start}…"`,
    [start],
  );
