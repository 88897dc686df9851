// Bundles the page into <out>/index.html, <out>/assets/index-8_ExkzeX.js and <out>/assets/index-C0OkiBj6.css.
// Usage: node build.mjs [--out DIR]   (default: ../dist)
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf('--out');
const out = outFlag >= 0 ? path.resolve(process.argv[outFlag + 1]) : path.resolve(here, '../dist');

// The asset names are fixed: index.html refers to them and the shell serves them by these paths.
const SCRIPT = 'assets/index-8_ExkzeX.js';
const STYLE = 'assets/index-C0OkiBj6.css';

await mkdir(path.join(out, 'assets'), { recursive: true });
await build({
  entryPoints: [path.join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2020',
  outfile: path.join(out, SCRIPT),
  logLevel: 'warning',
});
await build({
  entryPoints: [path.join(here, 'style.css')],
  bundle: true,
  minify: true,
  outfile: path.join(out, STYLE),
  logLevel: 'warning',
});
await writeFile(path.join(out, 'index.html'), await readFile(path.join(here, 'index.html')));
