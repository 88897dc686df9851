// The end of a task, told by the progress module to the flows that started tasks. The flows sit above
// and subscribe here, so that the progress module never calls up into them.

const listeners = new Set();

// `listener(end)` is called with { taskId, kind: "extract" or "compress", ok, stats, failure } for every
// task that ends; it answers (or resolves to) true when it takes over telling the user of a failure.
export function onTaskEnd(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Resolves to whether a listener took the failure over.
export async function publishTaskEnd(end) {
  const answers = await Promise.all([...listeners].map((listener) => listener(end)));
  return answers.some((taken) => taken === true);
}
