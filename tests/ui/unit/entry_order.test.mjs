// The rows of a listing: the first entries of the stable sort order, whatever order the listing came in.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { firstInOrder } from '../../../ui/src/browse.js';

// Entries with few distinct keys, so that ties are many; `id` is the listing position.
function listing(count, keys) {
  return Array.from({ length: count }, (_, id) => ({ key: (id * 7919) % keys, id }));
}

// A fixed shuffle: the same run every time.
function shuffled(entries) {
  const out = entries.slice();
  let seed = 12345;
  for (let i = out.length - 1; i > 0; i--) {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    const j = seed % (i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

test('firstInOrder is the head of the stable sort for any listing order, ties in listing order', () => {
  const byKey = (a, b) => a.key - b.key;
  const limit = 50;
  // Around the pool's size (four times the limit) and well past it.
  for (const count of [0, 1, limit - 1, limit, limit + 1, 4 * limit - 1, 4 * limit, 4 * limit + 1, 5000]) {
    for (const keys of [3, 1000, 1e9]) {
      const base = listing(count, keys);
      for (const [order, entries] of [
        ['in order', base.slice().sort(byKey)],
        ['reversed', base.slice().sort(byKey).reverse()],
        ['shuffled', shuffled(base)],
        ['as made', base],
      ]) {
        const expected = entries.slice().sort(byKey).slice(0, limit);
        assert.deepEqual(firstInOrder(entries, limit, byKey), expected, `${count} entries, ${keys} keys, ${order}`);
      }
    }
  }
  assert.deepEqual(firstInOrder(listing(10, 5), 0, (a, b) => a.key - b.key), []);
});
