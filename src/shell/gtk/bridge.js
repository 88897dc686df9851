// The page's bridge to the shell: window.__kelvad (invoke, listen) and the window-drag regions.
// A function expression without a closing semicolon: the shell appends the call with the
// per-process token of its messages.
(function (token) {
  'use strict';
  if (window.top !== window || window.__kelvad) return;

  const channel = window.webkit.messageHandlers.kelvad;
  const parse = JSON.parse;
  const listeners = new Map(); // event name -> Map(listener id -> handler), in registration order
  const calls = new Map(); // call id -> { resolve, reject } until its answer arrives
  let nextListener = 1;
  // Answers still queued for the page before a reload reach the next page; a random start keeps
  // their ids apart from its calls (a safe integer either way).
  let nextCall = 1 + Math.floor(Math.random() * 2 ** 52);

  // Answers arrive in the shell's one ordered channel with the events; the message's own reply
  // only says whether the shell took the call.
  function invoke(cmd, args) {
    const id = nextCall++;
    let message;
    try {
      message = JSON.stringify({ token, call: id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve, reject });
      Promise.resolve(channel.postMessage(message)).catch((e) => {
        if (!calls.delete(id)) return;
        reject(e && typeof e.message === 'string' ? e.message : String(e));
      });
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

  // Called by the shell with batches of [name, payload] events and [id, ok, value] answers, in
  // the shell's order. After an answer the rest waits for a new task, so that the caller's
  // continuations (however many promise steps) run before the events that follow it.
  const pending = [];
  let head = 0;
  let waiting = false;
  const resume = new MessageChannel();
  resume.port1.onmessage = () => {
    waiting = false;
    drain();
  };

  function drain() {
    while (!waiting && head < pending.length) {
      const item = pending[head++];
      if (typeof item[0] === 'number') {
        const call = calls.get(item[0]);
        if (!call) continue;
        calls.delete(item[0]);
        if (item[1]) call.resolve(item[2]);
        else call.reject(item[2]);
        waiting = true;
        resume.port2.postMessage(null);
        break;
      }
      const handlers = listeners.get(item[0]);
      if (!handlers) continue;
      for (const handler of Array.from(handlers.values())) {
        try {
          handler(item[1]);
        } catch (e) {
          console.error(e);
        }
      }
    }
    if (head === pending.length) {
      pending.length = 0;
      head = 0;
    }
  }

  // The batch comes as JSON text, read as data: never compiled as program text.
  function deliver(text) {
    for (const item of parse(text)) pending.push(item);
    drain();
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
