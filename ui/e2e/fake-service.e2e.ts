// The fake service's own contract, which later browser tests rely on.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createRequire } from 'node:module';
import { startFakeService } from '../../tools/fake-service/src/server.js';

const require = createRequire(new URL('../../tools/fake-service/package.json', import.meta.url));
const WebSocket = require('ws');

let svc: any;
let token: string;
beforeAll(async () => {
  svc = await startFakeService();
  token = svc.control.issueToken().token;
});
afterAll(async () => svc?.close());

const get = (path: string, headers: Record<string, string> = {}) =>
  fetch(`${svc.url}${path}`, { headers: { authorization: `Bearer ${token}`, ...headers } });

function openSocket(query = '', protocols = ['pelsar.events', `pelsar.bearer.${token}`]) {
  const ws = new WebSocket(`${svc.url.replace('http', 'ws')}/api/v1/desktop/events${query}`, protocols);
  const frames: string[] = [];
  ws.on('message', (d: Buffer) => frames.push(String(d)));
  const closed = new Promise<[number, string]>((r) => ws.on('close', (c: number, reason: Buffer) => r([c, String(reason)])));
  const opened = new Promise<void>((r, j) => {
    ws.on('open', () => r());
    ws.on('error', j);
  });
  return { ws, frames, closed, opened };
}
const until = async (cond: () => boolean) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(cond()).toBe(true);
};

describe('fake service', () => {
  it('serves a realistic catalogue with cursor paging and a renter with a balance', async () => {
    const first = await (await get('/api/v1/desktop/machines?pageSize=30')).json();
    expect(first.items).toHaveLength(30);
    expect(first.nextCursor).toBe('30');
    expect(first.facets.gpus.length).toBeGreaterThan(3);
    const rest = await (await get(`/api/v1/desktop/machines?after=${first.nextCursor}&pageSize=30`)).json();
    expect(rest.nextCursor).toBeNull();
    expect(new Set([...first.items, ...rest.items].map((m: any) => m.id)).size).toBe(40);
    expect((await (await get('/api/v1/desktop/balance')).json()).balanceMinor).toBe(125050);
    expect((await get('/api/v1/desktop/balance', { authorization: '' })).status).toBe(401);
  });

  it('answers scripted failures: status and record, retry-after, non-JSON body, delay, dropped connection', async () => {
    svc.control.script({ path: '/api/v1/desktop/me', status: 503, body: { code: 'down', message: 'Bakımda' }, retryAfter: 3 });
    let r = await get('/api/v1/desktop/me');
    expect([r.status, r.headers.get('retry-after'), (await r.json()).code]).toEqual([503, '3', 'down']);
    svc.control.script({ path: '/api/v1/desktop/me', status: 502, raw: '<html>' });
    r = await get('/api/v1/desktop/me');
    expect([r.status, await r.text()]).toEqual([502, '<html>']);
    svc.control.script({ path: '/api/v1/desktop/me', delayMs: 150 });
    const t0 = Date.now();
    expect((await get('/api/v1/desktop/me')).status).toBe(200);
    expect(Date.now() - t0).toBeGreaterThanOrEqual(140);
    svc.control.script({ path: '/api/v1/desktop/me', drop: true });
    await expect(get('/api/v1/desktop/me')).rejects.toThrow();
    expect((await get('/api/v1/desktop/me')).status).toBe(200);
    expect(svc.log.filter((e: any) => e.path === '/api/v1/desktop/me').length).toBe(5);
  });

  it('checks the subprotocols, replays after `after`, answers ping and emits events on writes', async () => {
    const noToken = openSocket('', ['pelsar.events']);
    expect((await noToken.closed)[0]).toBe(4401);

    const a = openSocket();
    await a.opened;
    expect(a.ws.protocol).toBe('pelsar.events');
    const e1 = svc.control.pushEvent('lease.updated', {});
    const e2 = svc.control.pushEvent('lease.updated', {});
    a.ws.send('ping');
    await until(() => a.frames.includes('pong'));
    await fetch(`${svc.url}/api/v1/desktop/topups`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ amountMinor: 5000, paymentMethodId: 'pm-1' }),
    });
    await until(() => a.frames.some((f) => f.includes('balance.changed')));
    a.ws.close();

    const b = openSocket(`?after=${e1.id}`);
    await b.opened;
    await until(() => b.frames.some((f) => f.includes(`"id":${e2.id}`)));
    expect(b.frames.some((f) => f.includes(`"id":${e1.id},`))).toBe(false);
    svc.control.closeSockets(4401, 'renter_blocked');
    expect(await b.closed).toEqual([4401, 'renter_blocked']);
  });

  it('can go silent and refuse connections', async () => {
    const a = openSocket();
    await a.opened;
    svc.control.silent(true);
    a.ws.send('ping');
    svc.control.pushEvent('lease.updated', {});
    await new Promise((r) => setTimeout(r, 100));
    expect(a.frames.filter((f) => f !== JSON.stringify({ topic: 'hello', data: {} }))).toEqual([]);
    svc.control.silent(false);
    a.ws.close();
    svc.control.refuseSockets(true);
    await expect(openSocket().opened).rejects.toThrow();
    svc.control.refuseSockets(false);
  });

  it('charges a summary only for a lease that went live', async () => {
    const post = (path: string, body: unknown = {}) =>
      fetch(`${svc.url}${path}`, { method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    const machine = svc.state.machines.find((m: any) => m.status === 'available' && m.periodPrices.hour);
    const lease = await (await post('/api/v1/desktop/leases', { machineId: machine.id, period: 'hour', expectedRateMinor: machine.periodPrices.hour })).json();
    await post(`/api/v1/desktop/leases/${lease.id}/cancel`);
    const live = svc.state.leases.find((l: any) => l.status === 'active' && l.role === 'renter');
    await post(`/api/v1/desktop/leases/${live.id}/end`, { forfeit: true });
    const summary = async (id: string) => (await get(`/api/v1/desktop/leases/${id}/summary`)).json();
    expect(await summary(lease.id)).toMatchObject({ endReason: 'expired', durationMinutes: 0, spentMinor: 0 });
    expect((await summary(live.id)).spentMinor).toBe(live.periodRateMinor);
  });

  it('charges, renews, lists and sums up leases by its clock', async () => {
    let now = Date.parse('2026-03-02T10:00:00Z');
    const timed = await startFakeService({ clock: () => now });
    try {
      const auth = { authorization: `Bearer ${timed.control.issueToken().token}`, 'content-type': 'application/json' };
      const call = async (method: string, path: string, body?: unknown) => {
        const r = await fetch(`${timed.url}/api/v1/desktop${path}`, { method, headers: auth, body: body === undefined ? undefined : JSON.stringify(body) });
        return r.status === 204 ? undefined : r.json();
      };
      const [a, b] = timed.state.machines.filter((m: any) => m.status === 'available' && m.periodPrices.hour);
      const rate = a.periodPrices.hour;
      const rent = (m: any, autoRenew: boolean) => call('POST', '/leases', { machineId: m.id, period: 'hour', expectedRateMinor: m.periodPrices.hour, autoRenew });
      const ending = await rent(a, false);
      const renewing = await rent(b, true);
      expect(ending).toMatchObject({ status: 'pending', spentMinor: 0, paidThrough: null });
      const balance = timed.state.balanceMinor;
      await call('POST', `/leases/${ending.id}/activate`, { liveMsAgo: 0 });
      await call('POST', `/leases/${renewing.id}/activate`, { liveMsAgo: 0 });
      const leases = async () => Object.fromEntries(((await call('GET', '/leases')) as any[]).map((l) => [l.id, l]));
      expect((await leases())[ending.id]).toMatchObject({ status: 'active', spentMinor: rate, paidThrough: '2026-03-02T11:00:00.000Z' });

      // Six minutes later the running rentals lead the history, with what they spent so far.
      now += 6 * 60_000;
      let history = (await call('GET', '/leases/history?page=0&pageSize=30')) as any;
      expect(history.items.slice(0, 3).map((h: any) => [h.leaseId, h.status, h.spentMinor, h.durationMinutes])).toEqual([
        ['l-1001', 'active', timed.state.machines[3].periodPrices.day, 66],
        [ending.id, 'active', rate, 6],
        [renewing.id, 'active', b.periodPrices.hour, 6],
      ]);
      expect(history.totalItems).toBe(45);
      await call('POST', `/leases/${ending.id}/end`, { forfeit: true });
      expect(await call('GET', `/leases/${ending.id}/summary`)).toMatchObject({ durationMinutes: 6, spentMinor: rate });
      history = await call('GET', '/leases/history?page=0&pageSize=30');
      expect(history.items.find((h: any) => h.leaseId === ending.id)).toMatchObject({ status: 'ended', durationMinutes: 6, spentMinor: rate });

      // Past its paid hour the renewing lease is charged for the next one.
      now += 55 * 60_000;
      expect((await leases())[renewing.id]).toMatchObject({ spentMinor: 2 * b.periodPrices.hour, paidThrough: '2026-03-02T12:00:00.000Z' });
      expect(timed.state.balanceMinor).toBe(balance - rate - 2 * b.periodPrices.hour);
    } finally {
      await timed.close();
    }
  });

  it('completes a pending sign-in claim on request', async () => {
    const post = (path: string, body: unknown) =>
      fetch(`${svc.url}${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
    const start = await post('/api/v1/desktop/auth/google/start', { provider: 'google' });
    expect(await post('/api/v1/desktop/auth/google/claim', { state: start.state, claimToken: start.claimToken, waitMs: 20000 })).toEqual({});
    svc.control.completeClaim();
    const session = await post('/api/v1/desktop/auth/google/claim', { state: start.state, claimToken: start.claimToken, waitMs: 20000 });
    expect(session.token).toMatch(/^tok-/);
    expect(session.renter.username).toBe('deniz_k');
  });
});
