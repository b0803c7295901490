// The connection orchestrator against the fake page interface and a stubbed service, with fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../e2e/fake-shell.js';

type Answer = { status?: number; body?: unknown } | (() => { status?: number; body?: unknown });
let routes: Map<string, Answer[]>;
let requests: { method: string; path: string; body: unknown }[];

const READY = { status: 'ready', machineId: 'm1', link: { offer: { ufrag: 'u', pass: 'p', candidates: [], fingerprint: 'f' } } };
const NOT_READY = (reason: string) => ({ status: 'not_ready', reason, machineId: 'm1' });

function serve(method: string, path: string, ...answers: Answer[]) {
  routes.set(`${method} ${path}`, answers);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  routes = new Map();
  requests = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const u = new URL(url);
    const path = u.pathname.replace('/api/v1', '');
    requests.push({ method: init.method ?? 'GET', path, body: init.body ? JSON.parse(String(init.body)) : undefined });
    const list = routes.get(`${init.method} ${path}`);
    const a = list && list.length > 1 ? list.shift()! : list?.[0];
    const r = typeof a === 'function' ? a() : (a ?? { status: 204 });
    return new Response(r.body === undefined ? null : JSON.stringify(r.body), { status: r.status ?? 200 });
  });
});
afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete (window as { __PELSAR__?: unknown }).__PELSAR__;
});

async function setup(leaseStatus = 'pending') {
  installFakeShell({ apiBaseUrl: 'http://api.test', installId: 'dev-1', answers: { link_prepare: READY.link.offer, link_start: '127.0.5.1' } });
  const fake = (window as unknown as { __pelsarFake: any }).__pelsarFake;
  const { configureClient } = await import('../api/client');
  configureClient({ baseUrl: 'http://api.test', token: () => 'T', onUnauthorized: undefined });
  const { queryClient } = await import('../api/queryClient');
  queryClient.setQueryData(['active-leases'], [{ id: 'l1', machineId: 'm1', status: leaseStatus }]);
  const orch = await import('./orchestrator');
  const state = await import('./leaseState');
  const events = await import('../realtime/events');
  const emit = (topic: string, data: Record<string, unknown>) => events.handleEvent({ topic, data }, { queryClient, signOut: () => {} });
  orch.followLeaseEvents();
  const commands = (name: string) => fake.callsOf(name).map((c: { args: unknown }) => c.args);
  const names = () => fake.calls.map((c: { command: string }) => c.command).filter((c: string) => c !== 'log_client_line' && c !== 'listen');
  const paths = (p: string) => requests.filter((r) => r.path.endsWith(p));
  const connect = async (opts = {}) => {
    void orch.connectLease('l1', { machineId: 'm1', ...opts });
    await vi.advanceTimersByTimeAsync(0);
  };
  return { fake, orch, state, emit, commands, names, paths, connect, st: () => state.connectionStateOf('l1'), reason: () => state.leaseOf('l1').failure };
}

describe('lease connection orchestrator', () => {
  it('not ready, lease.ready, a second request, then link, surface, start, PIN and live with activation', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: NOT_READY('machine_unreachable') }, { body: READY });
    serve('POST', '/desktop/leases/l1/activate', { body: { status: 'active' } });
    const s = await setup();
    await s.connect();
    expect(s.paths('/connection')).toHaveLength(1);
    expect(s.paths('/connection')[0].body).toEqual({ link: { offer: READY.link.offer, deviceId: 'dev-1' } });
    expect(s.st()).toBe('connecting');
    s.emit('lease.ready', { leaseId: 'l1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.paths('/connection')).toHaveLength(2);
    expect(s.names()).toEqual(['link_prepare', 'client_install_id', 'link_start', 'stream_set_vsync', 'stream_start']);
    expect(s.commands('stream_set_vsync')).toEqual([{ enabled: true }]);
    expect(s.commands('stream_start')[0]).toEqual({ target: { host: '127.0.5.1', width: 1920, height: 1080, fps: 60, bitrateKbps: 20000 } });
    s.fake.phase({ phase: 'pairing', pin: '4821', host: '127.0.5.1' });
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(0);
    expect(s.paths('/stream-pairing')[0].body).toEqual({ pin: '4821' });
    expect(s.st()).toBe('live');
    expect(s.paths('/activate')).toHaveLength(1);
    expect(s.paths('/activate')[0].body).toEqual({ liveMsAgo: 0 });
  });

  it('a ready event seen during the request asks again at once; a second refusal fails with its reason and cancels', async () => {
    const s = await setup();
    serve('POST', '/desktop/leases/l1/connection', () => {
      // the machine came back while the request was under way
      s.emit('lease.ready', { leaseId: 'l1' });
      return { body: NOT_READY('machine_unreachable') };
    });
    await s.orch.connectLease('l1', { machineId: 'm1' });
    expect(s.paths('/connection')).toHaveLength(2);
    expect([s.st(), s.reason()]).toEqual(['failed', 'machine_unreachable']);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.paths('/cancel')).toHaveLength(1);
  });

  it('without any ready event it waits up to 60 s, then fails with the first answer', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: NOT_READY('machine_offline') });
    const s = await setup();
    await s.connect();
    await vi.advanceTimersByTimeAsync(59_999);
    expect([s.paths('/connection').length, s.st()]).toEqual([1, 'connecting']);
    await vi.advanceTimersByTimeAsync(1);
    expect([s.paths('/connection').length, s.st(), s.reason(), s.state.leaseOf('l1').refusal]).toEqual([1, 'failed', 'refused', 'machine_offline']);
  });

  it.each([
    ['a pending lease is cancelled', 'pending', 'akış başlatılamadı', 'machine_unreachable', 1],
    ['an active lease goes on at the service', 'active', 'akış başlatılamadı', 'machine_unreachable', 0],
    ['a refused pairing names its reason', 'pending', 'eşleştirme başarısız: pairing: failed to pair because the pin was incorrect', 'pairing_failed', 1],
  ])('four failed starts fail after three 5 s pauses: %s', async (_n, status, error, reason, cancels) => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup(status);
    s.fake.fail('stream_start', error);
    await s.connect();
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(5000);
    expect(s.commands('stream_start')).toHaveLength(4);
    expect(s.commands('stream_stop')).toEqual([{ endSession: false }, { endSession: false }, { endSession: false }]);
    expect([s.st(), s.reason()]).toEqual(['failed', reason]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.paths('/cancel')).toHaveLength(cancels);
  });

  it('a busy native side is retried every 250 ms within a 15 s budget, then counts as an attempt', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    s.fake.sequence('stream_start', [...Array.from({ length: 61 }, () => ({ error: 'başka bir işlem sürüyor' })), { value: null }]);
    await s.connect();
    await vi.advanceTimersByTimeAsync(60 * 250);
    expect(s.commands('stream_start')).toHaveLength(61);
    expect(s.commands('stream_stop')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.commands('stream_start')).toHaveLength(62);
    expect(s.st()).toBe('connecting');
  });

  it('an unreachable streaming software rebuilds the link three times, 2 s apart; the fourth time fails the lease and a live phase between starts the count anew', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    s.fake.fail('stream_start', 'makinenin yayın yazılımına ulaşılamadı');
    const relinkLines = () =>
      s.commands('log_client_line').map((a: { message: string }) => a.message).filter((m: string) => m.startsWith('makinedeki yayın yazılımına ulaşılamadı'));
    await s.connect();
    expect(s.commands('stream_start')).toHaveLength(1);
    expect(s.commands('link_close')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1999);
    expect(s.commands('stream_start')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.commands('stream_start')).toHaveLength(2);
    expect(s.st()).toBe('connecting');

    // a live stream in between: the next unreachable start counts from one again
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.state.leaseOf('l1').relinks).toBe(0);
    s.fake.phase({ phase: 'connecting' });
    const before = relinkLines().length;
    await s.connect();
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(2000);
    expect(relinkLines().slice(before)).toEqual([1, 2, 3].map((n) => `makinedeki yayın yazılımına ulaşılamadı; bağlantı yeniden kuruluyor (${n}/3)`));
    expect(s.commands('link_close').length).toBe(2 + 3);
    expect(s.st()).toBe('failed');
    expect(s.reason()).toBe('machine_unreachable');
    expect(s.paths('/cancel')).toHaveLength(1);
  });

  it('a -101 stop at 8,000 kbps reconnects after 1 s at 4,000; at 3,000 it counts as a failure', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    await s.connect();
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(0);
    s.fake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 8000, fullscreen: false });
    expect(s.st()).toBe('connecting');
    await vi.advanceTimersByTimeAsync(999);
    expect(s.commands('stream_start')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.commands('stream_start')[1].target.bitrateKbps).toBe(4000);
    expect(s.state.leaseOf('l1').stopFailures).toBe(0);
    s.fake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 3000, fullscreen: false });
    expect(s.state.leaseOf('l1').stopFailures).toBe(1);
  });

  it('a drop in fullscreen re-enters fullscreen once the new stream shows frames, polling every 150 ms at most 67 times', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    const metrics = (fps: number) => ({ duration_s: 1, recent: { fps, latency_ms: 20, network_ms: 5, present_ms: 2, decode_ms: 3 } });
    s.fake.sequence('stream_metrics', [{ value: null }, { value: metrics(0) }, { value: { recent: { fps: 'x' } } }, { value: metrics(58) }]);
    await s.connect();
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(0);
    s.fake.phase({ phase: 'stopped', code: -101, reason: null, frames: 10, bitrateKbps: 8000, fullscreen: true });
    expect(s.state.leaseOf('l1').fullscreenRestore).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(3 * 150);
    expect(s.commands('stream_metrics')).toHaveLength(3);
    expect(s.commands('stream_set_fullscreen')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(150);
    expect(s.commands('stream_set_fullscreen')).toEqual([{ active: true }]);
    expect(s.state.leaseOf('l1').fullscreenRestore).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.commands('stream_metrics')).toHaveLength(4);

    // never any frames: the polls end after 67
    s.fake.answer('stream_metrics', metrics(0));
    s.state.restoreFullscreenLater('l1');
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(150 * 80);
    expect(s.commands('stream_metrics')).toHaveLength(4 + 67);

    // a lease failing while a restore is pending leaves fullscreen
    s.state.restoreFullscreenLater('l1');
    s.orch.failLease('l1', 'no_video');
    await vi.advanceTimersByTimeAsync(0);
    expect(s.commands('stream_set_fullscreen')).toEqual([{ active: true }, { active: false }]);
  });

  it.each([
    ['a manual 8,000 is lowered to a manual 4,000 in the settings', 8000, 8000, { bitrateKbps: 4000, bitrateMode: 'manual' }, 4000],
    ['a manual 30,000 lowered to the automatic rate is saved as automatic', 30_000, 30_000, { bitrateKbps: 20_000, bitrateMode: 'auto' }, 20_000],
  ])('%s', async (_name, manual, b, saved, next) => {
    localStorage.setItem('pelsar.stream-quality.machines', JSON.stringify({ m1: { width: 1920, height: 1080, fps: 60, bitrateKbps: manual, bitrateMode: 'manual' } }));
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    await s.connect();
    expect(s.commands('stream_start')[0].target.bitrateKbps).toBe(manual);
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(0);
    s.fake.phase({ phase: 'stopped', code: -1001, reason: null, frames: 10, bitrateKbps: b, fullscreen: false });
    expect(JSON.parse(localStorage.getItem('pelsar.stream-quality.machines')!).m1).toMatchObject(saved);
    expect(s.state.leaseOf('l1').bitrateDrop).toMatchObject({ fromKbps: b, toKbps: next, persisted: true, froze: true });
    const lines = s.fake.callsOf('log_client_line').map((c: { args: { message: string } }) => c.args.message);
    expect(lines.at(-1)).toMatch(/^yayın dondu \(.*\): bit hızı .* ile yeniden bağlanılacak — elle seçilen değer kayda da yazıldı$/);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.commands('stream_start')[1].target.bitrateKbps).toBe(next);
  });

  it.each([
    ['a lowering is logged', { width: 2560, height: 1440, fps: 120 }, ['yayın ayarı makinenin sınırına indi: 2560x1440@120 → 1920x1080@60']],
    ['a raise is not called a lowering', { width: 1600, height: 900, fps: 30 }, []],
  ])('fitting to the machine\'s policy: %s', async (_name, stored, expected) => {
    localStorage.setItem('pelsar.stream-quality.machines', JSON.stringify({ m1: { ...stored, bitrateKbps: 20_000, bitrateMode: 'auto' } }));
    serve('POST', '/desktop/leases/l1/connection', { body: { ...READY, streamPolicy: { resolutions: ['1920x1080'], framerates: [60] } } });
    const s = await setup();
    await s.connect();
    expect(s.commands('stream_start')[0].target).toMatchObject({ width: 1920, height: 1080, fps: 60 });
    const lines = s.fake.callsOf('log_client_line').map((c: { args: { message: string } }) => c.args.message);
    expect(lines.filter((l: string) => l.startsWith('yayın ayarı makinenin'))).toEqual(expected);
  });

  it('a drop record stops applying once the machine\'s settings change', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    await s.connect();
    s.fake.phase({ phase: 'live' });
    await vi.advanceTimersByTimeAsync(0);
    s.fake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 8000, fullscreen: false });
    expect(s.state.leaseOf('l1').bitrateDrop).toMatchObject({ toKbps: 4000, persisted: false });
    const { streamQuality } = await import('../settings/quality');
    streamQuality.save({ width: 1280, height: 720, fps: 60, bitrateKbps: 20_000, bitrateMode: 'auto' }, 'm1');
    expect(s.orch.validDrop('l1')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.commands('stream_start')[1].target).toMatchObject({ width: 1280, height: 720, bitrateKbps: 8889 });
  });

  it('the fourth failed stop fails the lease with no_video; a stop within the own-stop window is ignored only without a code', async () => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    await s.connect();
    const stop = (code: number | null) => s.fake.phase({ phase: 'stopped', code, reason: null, frames: 0, bitrateKbps: 3000, fullscreen: false });
    s.state.ignoreOwnStops();
    stop(null);
    expect(s.st()).toBe('connecting');
    expect(s.state.leaseOf('l1').stopFailures).toBe(0);
    stop(-102);
    expect(s.state.leaseOf('l1').stopFailures).toBe(1);
    vi.setSystemTime(Date.now() + s.state.IGNORE_STOPS_MS);
    for (let i = 0; i < 2; i++) stop(-101);
    expect(s.state.leaseOf('l1').stopFailures).toBe(3);
    stop(-101);
    expect([s.st(), s.reason()]).toEqual(['failed', 'no_video']);
  });

  it('a late failure of link_prepare for a lease the user left changes nothing and cancels nothing', async () => {
    const s = await setup();
    let reject!: (e: unknown) => void;
    s.fake.answer('link_prepare', () => undefined);
    (window as any).__PELSAR__.invoke = async (cmd: string) => {
      if (cmd === 'link_prepare') return new Promise((_r, j) => (reject = j));
      return null;
    };
    const run = s.orch.connectLease('l1', { machineId: 'm1' });
    await vi.advanceTimersByTimeAsync(0);
    s.state.leaveLease('l1');
    reject('bağlantı hazırlanamadı');
    await run;
    expect(s.st()).toBe('idle');
    expect(s.paths('/cancel')).toHaveLength(0);
  });

  it.each([
    ['renter', 'idle', undefined, true],
    ['session', 'failed', 'no_session', false],
    ['panel', 'failed', 'unknown', false],
  ])('lease.cancelled by %s', async (endReason, state, reason, ended) => {
    serve('POST', '/desktop/leases/l1/connection', { body: READY });
    const s = await setup();
    await s.connect();
    s.fake.phase({ phase: 'live' });
    s.emit('lease.cancelled', { leaseId: 'l1', endReason });
    await vi.advanceTimersByTimeAsync(0);
    expect([s.st(), s.reason(), s.state.leaseOf('l1').ended]).toEqual([state, reason, ended]);
    expect(s.commands('stream_stop').at(-1)).toEqual({ endSession: true, host: '127.0.5.1' });
    expect(s.paths('/cancel')).toHaveLength(0);
  });

  it('outside the shell a lease turns live after 1,200 ms and nothing else runs', async () => {
    const { connectLease } = await import('./orchestrator');
    const state = await import('./leaseState');
    void connectLease('l9', { machineId: 'm9' });
    expect(state.connectionStateOf('l9')).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1200);
    expect(state.connectionStateOf('l9')).toBe('live');
    expect(requests).toHaveLength(0);
  });
});
