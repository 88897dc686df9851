// The page's bridge to the shell: window.__kelvad (invoke, listen) and the window-drag regions.
// A function expression without a closing semicolon: the shell appends the call with the
// per-process token of its messages.
(function (token) {
  'use strict';
  if (window.top !== window || window.__kelvad) return;

  const channel = window.webkit.messageHandlers.kelvad;
  const listeners = new Map(); // event name -> Map(listener id -> handler), in registration order
  let nextListener = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return Promise.resolve(channel.postMessage(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Map();
      listeners.set(name, handlers);
    }
    handlers.set(id, handler);
    invoke('event:listen', { event: name, handler: id }).catch(() => {});
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      handlers.delete(id);
      invoke('event:unlisten', { event: name, eventId: id }).catch(() => {});
    };
  }

  // Called by the shell with [[name, payload], ...] in emission order.
  function deliver(batch) {
    for (const [name, payload] of batch) {
      const handlers = listeners.get(name);
      if (!handlers) continue;
      for (const handler of Array.from(handlers.values())) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  Object.defineProperty(window, '__kelvad', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__kelvad_deliver', {
    value: deliver,
    enumerable: false,
    writable: false,
    configurable: false,
  });

  // Only a press on the marked element itself moves the window, never one on its children.
  window.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0) return;
      const target = e.target;
      if (!(target instanceof Element) || !target.hasAttribute('data-kelvad-drag-region')) return;
      e.preventDefault();
      const cmd = e.detail === 2 ? 'window:toggle_maximize' : 'window:start_dragging';
      invoke(cmd, {}).catch(() => {});
    },
    true,
  );
})
