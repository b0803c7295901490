// A stand-in for the page interface the desktop shell injects (window.__PELSAR__).
// Self-contained so Playwright can inject it with addInitScript before the page loads;
// Vitest calls it directly. Test side: window.__pelsarFake.

export function installFakeShell(config = {}) {
  const answers = { ...(config.answers || {}) };
  // per command, answers used up one by one before `answers` applies: { value } or { error }
  const sequences = {};
  let lastOverlay = null;
  const failures = { ...(config.failures || {}) };
  const delays = { ...(config.delays || {}) };
  // commands whose answer waits until the test releases them (a store that has not answered yet)
  const holds = new Map((config.holds || []).map((c) => [c, []]));
  const calls = [];
  const windowCalls = [];
  const listeners = new Map();
  const links = new Map();
  const focusHandlers = new Set();
  const closeHandlers = new Set();
  const SECRET_KEY = '__fake-shell.secret';
  const store = (() => {
    try {
      return window.sessionStorage;
    } catch {
      return undefined;
    }
  })();
  const secret = {
    get: () => (store ? store.getItem(SECRET_KEY) : null),
    set: (v) => store && store.setItem(SECRET_KEY, v),
    clear: () => store && store.removeItem(SECRET_KEY),
  };
  if (config.secret !== undefined && store && store.getItem('__fake-shell.seeded') === null) {
    if (config.secret === null) secret.clear();
    else secret.set(config.secret);
    store.setItem('__fake-shell.seeded', '1');
  }
  const stage = () => ({ n: 0, mean: 0, p50: 0, p95: 0, p99: 0, max: 0 });
  const idleMetrics = () => ({
    duration_s: 0,
    recent: { fps: 0, latency_ms: 0, network_ms: 0, present_ms: 0, decode_ms: 0 },
    pipeline: null,
    first_frame_ms: null,
    frames: { submitted: 0, decoded: 0, dropped_awaiting_idr: 0, dropped_in_decoder: 0, missing: 0, idr_requests: 0, decoded_per_second: 0 },
    stages_ms: {
      host: stage(), receive: stage(), queue: stage(), submit: stage(), decode: stage(), client_total: stage(), decode_interval: stage(),
    },
  });
  const defaults = {
    app_config: () => ({ apiBaseUrl: config.apiBaseUrl || '' }),
    client_install_id: () => config.installId || 'fake-install-0001',
    pending_client_reports: () => ({ installId: config.installId || 'fake-install-0001', platform: 'linux', reports: [] }),
    session_get: () => secret.get(),
    session_set: (args) => {
      secret.set(args.value);
      return null;
    },
    session_clear: () => {
      secret.clear();
      return null;
    },
    tray_active: () => config.trayActive === true,
    // the native sign-in check: the identity provider's address, or the fake service's sign-in
    // page, which a development build also opens (the tests' services listen on any port)
    oauth_open: (args) => {
      const url = args.authUrl;
      const allowed = typeof url === 'string' && (url.startsWith('https://accounts.google.com/') || /^http:\/\/127\.0\.0\.1:\d+\/__fake\/google\?/.test(url));
      if (!allowed) throw 'beklenmeyen giriş adresi';
      return true;
    },
    // the native payment check: https, or a loopback http address as the development build allows
    open_payment_page: (args) => {
      const url = args.url;
      const allowed =
        typeof url === 'string' &&
        !/\s/.test(url) &&
        (url.startsWith('https://') || url.startsWith('http://localhost:') || url.startsWith('http://127.0.0.1:'));
      if (!allowed) throw 'beklenmeyen ödeme adresi';
      return null;
    },
    update_check: () => null,
    // The native side never answers an install: it fails, or the program is gone.
    update_install: () => {
      throw 'kurulacak güncelleme yok';
    },
    // The link as the native registry keeps it: a start needs a prepared lease and uses it up.
    link_prepare: (args) => {
      links.set(args.leaseId, 'prepared');
      return { ufrag: 'fakeufrag', pass: 'fake-ice-pass-0001', candidates: ['candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host'], fingerprint: 'sha-256 00:11:22:33' };
    },
    link_start: (args) => {
      const state = links.get(args.leaseId);
      links.delete(args.leaseId);
      if (state === 'running') throw 'Link zaten koşuyor; yeniden hazırlanmalı';
      if (state !== 'prepared') throw 'Link hazırlanmadı';
      links.set(args.leaseId, 'running');
      return '127.0.0.2';
    },
    link_close: (args) => {
      links.delete(args.leaseId);
      return null;
    },
    // one full-HD monitor whose refresh rate the display does not report
    display_monitors: () => [{ width: 1920, height: 1080, refreshHz: null }],
    log_bundle: () => ({ installId: config.installId || 'fake-install-0001', platform: 'linux', content: '' }),
    // no stream yet: nothing to hold or switch to full screen, the native metrics start at zero
    stream_hold_fullscreen: () => false,
    stream_set_fullscreen: () => false,
    stream_metrics: () => idleMetrics(),
    stream_host_audio: () => 'unknown',
    stream_clipboard_status: () => 'unavailable',
    // nothing transferred yet, as the native record starts
    stream_transfer_progress: () => ({
      state: 'idle', files: 0, done: 0, percent: 0, folders: 0, error: null, direction: 'up', offered: 0, offer: 0, serial: 0,
    }),
  };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function invoke(command, args) {
    calls.push({ command, args: clone(args) ?? null, at: Date.now() });
    if (delays[command]) await sleep(delays[command]);
    const waiting = holds.get(command);
    if (waiting) await new Promise((r) => waiting.push(r));
    const queued = sequences[command];
    if (queued && queued.length > 0) {
      const next = queued.shift();
      if (Object.prototype.hasOwnProperty.call(next, 'error')) throw next.error;
      return clone(typeof next.value === 'function' ? next.value(args || {}) : next.value) ?? null;
    }
    if (Object.prototype.hasOwnProperty.call(failures, command)) {
      const f = failures[command];
      if (f && typeof f === 'object' && f.times !== undefined) {
        if (--f.times <= 0) delete failures[command];
        throw f.text;
      }
      throw f;
    }
    if (Object.prototype.hasOwnProperty.call(answers, command)) {
      const a = answers[command];
      return clone(typeof a === 'function' ? a(args || {}) : a) ?? null;
    }
    const d = defaults[command];
    return d ? (d(args || {}) ?? null) : null;
  }

  function addHandler(set, handler) {
    set.add(handler);
    let released = false;
    return Promise.resolve(async () => {
      if (released) return;
      released = true;
      set.delete(handler);
    });
  }

  window.__PELSAR__ = {
    invoke,
    async invokeBytes(command, body, headers) {
      calls.push({ command, args: { bytes: body.byteLength, headers: { ...headers } }, at: Date.now() });
      if (Object.prototype.hasOwnProperty.call(failures, command)) throw failures[command];
      // the native side takes only a body of width × height × 4 bytes
      const width = Number(headers['x-width']);
      const height = Number(headers['x-height']);
      if (!(width > 0) || !(height > 0) || body.byteLength !== width * height * 4) throw 'bitmap uzunluğu ölçüsüyle uyuşmuyor';
      lastOverlay = { width, height, dismissable: headers['x-dismissable'] === '1', windowed: headers['x-windowed'] === '1', body: body.slice() };
      return null;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      calls.push({ command: 'listen', args: { event }, at: Date.now() });
      return addHandler(listeners.get(event), handler);
    },
    app: {
      async version() {
        if (config.version === null) throw 'sürüm okunamadı';
        return config.version || '0.9.0';
      },
    },
    window: {
      async hide() {
        windowCalls.push('hide');
      },
      async destroy() {
        windowCalls.push('destroy');
      },
      async setFullscreen(active) {
        windowCalls.push(`fullscreen:${active}`);
      },
      onFocusChanged: (h) => addHandler(focusHandlers, h),
      onCloseRequested: (h) => addHandler(closeHandlers, h),
    },
  };

  window.__pelsarFake = {
    calls,
    windowCalls,
    callsOf: (command) => calls.filter((c) => c.command === command),
    /** A value, or a function of the arguments giving one. */
    answer(command, value) {
      answers[command] = value;
      delete failures[command];
    },
    /** Answers used up in order before the standing answer: each { value } or { error }. */
    sequence(command, list) {
      sequences[command] = [...list];
    },
    /** Emits a stream:phase event as the native stream manager does. */
    phase(payload) {
      for (const h of [...(listeners.get('stream:phase') || [])]) h(payload);
    },
    overlay: () => lastOverlay,
    fail(command, text, times) {
      failures[command] = times === undefined ? text : { text, times };
    },
    delay(command, ms) {
      delays[command] = ms;
    },
    /** Lets the held calls of a command (config.holds) answer, and the later ones at once. */
    release(command) {
      const waiting = holds.get(command) || [];
      holds.delete(command);
      for (const r of waiting) r();
    },
    emit(event, payload) {
      for (const h of [...(listeners.get(event) || [])]) h(payload);
    },
    focus(focused) {
      for (const h of [...focusHandlers]) h(focused);
    },
    /** Asks the page to close the window; resolves whether the close would go through. */
    async requestClose() {
      let allow = true;
      for (const h of [...closeHandlers]) if ((await h()) === false) allow = false;
      return allow;
    },
    secret: () => secret.get(),
    /** The commands with an answer of their own; any other answers null. */
    served: () => Object.keys(defaults),
  };
}
