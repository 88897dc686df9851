// A small WebDriver client over fetch: sessions, scripts, window rectangle, screenshots.
export class WebDriver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`);
    }
    return json.value;
  }

  async waitReady(timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      try {
        const status = await this.request('GET', '/status');
        if (status.ready !== false) return;
      } catch (e) {
        if (Date.now() > end) throw e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async start(capabilities) {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  async stop() {
    if (this.session) await this.request('DELETE', this.s('')).catch(() => {});
    this.session = null;
  }

  title() { return this.request('GET', this.s('/title')); }
  url() { return this.request('GET', this.s('/url')); }
  // Reloads and answers once the new page has loaded; a script's location.reload() answers at
  // once and leaves the next script racing the unload.
  refresh() { return this.request('POST', this.s('/refresh'), {}); }
  rect() { return this.request('GET', this.s('/window/rect')); }
  screenshot() { return this.request('GET', this.s('/screenshot')); }
  timeouts(t) { return this.request('POST', this.s('/timeouts'), t); }
  execute(script, args = []) { return this.request('POST', this.s('/execute/sync'), { script, args }); }
  executeAsync(script, args = []) { return this.request('POST', this.s('/execute/async'), { script, args }); }
}
