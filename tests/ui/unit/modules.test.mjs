// The page's modules import one way: flows and views above, progress, the task-end hub and the bridge below.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui/src');

function importGraph() {
  const graph = new Map();
  for (const file of readdirSync(src).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(path.join(src, file), 'utf8');
    graph.set(file, [...text.matchAll(/^import[^;]*?from '\.\/([^']+)'/gms)].map((m) => m[1]));
  }
  return graph;
}

// The first import cycle found, as the list of modules around it, or null.
function findCycle(graph) {
  const done = new Set();
  const onPath = [];
  const visit = (file) => {
    const at = onPath.indexOf(file);
    if (at >= 0) return [...onPath.slice(at), file];
    if (done.has(file)) return null;
    onPath.push(file);
    for (const next of graph.get(file) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    onPath.pop();
    done.add(file);
    return null;
  };
  for (const file of graph.keys()) {
    const cycle = visit(file);
    if (cycle) return cycle;
  }
  return null;
}

test('no module imports itself back through others, and progress reaches no flow', () => {
  const graph = importGraph();
  assert.ok(graph.get('progress.js').includes('tasks.js'), 'the graph was read');
  assert.equal(findCycle(graph)?.join(' -> ') ?? null, null);
  const below = ['progress.js', 'tasks.js', 'bridge.js', 'state.js', 'util.js', 'dom.js'];
  const flows = new Set(['browse.js', 'compress.js', 'launch.js', 'dialogs.js', 'views.js', 'main.js']);
  for (const file of below) {
    assert.deepEqual(graph.get(file).filter((f) => flows.has(f)), [], `${file} imports no flow`);
  }
});
