import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, NetworkError, configureClient, idempotentAction, parseRetryAfter, queryText, request } from './client';
import { service } from './catalogue';

type Sent = { url: string; init: RequestInit };
let sent: Sent[];
let reply: () => Response | Promise<Response>;

beforeEach(() => {
  sent = [];
  reply = () => new Response('{}', { status: 200 });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return reply();
  });
  configureClient({ baseUrl: 'http://api.test', token: () => 'T0K', clientDescription: 'desktop/1.0 linux', onUnauthorized: undefined });
});
afterEach(() => vi.unstubAllGlobals());

const headersOf = (i = 0) => sent[i].init.headers as Record<string, string>;
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('request', () => {
  it('builds URL and headers; writes carry a fresh idempotency key, a body only with content-type', async () => {
    await request('GET', '/desktop/balance');
    await request('POST', '/auth/logout');
    await request('POST', '/desktop/leases', { machineId: 'm' });
    await request('POST', '/desktop/leases', { machineId: 'm' });
    expect(sent[0].url).toBe('http://api.test/api/v1/desktop/balance');
    expect(headersOf(0)).toEqual({ accept: 'application/json', authorization: 'Bearer T0K', 'x-pelsar-client': 'desktop/1.0 linux' });
    expect(headersOf(1)['idempotency-key']).toMatch(UUID4);
    expect(headersOf(1)['content-type']).toBeUndefined();
    expect(sent[1].init.body).toBeUndefined();
    expect(headersOf(2)['content-type']).toBe('application/json');
    expect(sent[2].init.body).toBe('{"machineId":"m"}');
    expect(headersOf(2)['idempotency-key']).not.toBe(headersOf(3)['idempotency-key']);
  });

  it('turns a failed send into NetworkError and a failure status into ApiError with the error record', async () => {
    reply = () => Promise.reject(new TypeError('Failed to fetch'));
    const netErr: any = await request('GET', '/desktop/me?x=1').catch((e: any) => e);
    expect(netErr).toBeInstanceOf(NetworkError);
    expect(netErr.message).toBe('Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene.');
    expect(netErr.request).toEqual({ method: 'GET', path: '/desktop/me' });

    reply = () => new Response(JSON.stringify({ code: 'rate_changed', message: 'Ücret değişti.', details: { a: 1 } }), { status: 409, headers: { 'retry-after': '2' } });
    const apiErr: any = await request('POST', '/desktop/leases', {}).catch((e: any) => e);
    expect(apiErr).toBeInstanceOf(ApiError);
    expect([apiErr.status, apiErr.code, apiErr.message, apiErr.details, apiErr.retryAfterMs]).toEqual([409, 'rate_changed', 'Ücret değişti.', { a: 1 }, 2000]);

    reply = () => new Response('<html>bad gateway</html>', { status: 502, statusText: 'Bad Gateway' });
    const raw: any = await request('GET', '/desktop/me').catch((e: any) => e);
    expect([raw.code, raw.message]).toEqual(['unknown', 'Bad Gateway']);
  });

  it('answers nothing for 204 and the parsed body otherwise', async () => {
    reply = () => new Response(null, { status: 204 });
    expect(await request('POST', '/auth/logout')).toBeUndefined();
    reply = () => new Response('{"balanceMinor":5}', { status: 200 });
    expect(await request('GET', '/desktop/balance')).toEqual({ balanceMinor: 5 });
  });

  it.each([
    ['401 with a token', 'T', 401, 'unauthorized', true],
    ['403 renter_blocked with a token', 'T', 403, 'renter_blocked', true],
    ['401 without a token', undefined, 401, 'unauthorized', false],
    ['403 other code with a token', 'T', 403, 'forbidden', false],
  ])('%s calls the unauthorised handler: %s', async (_n, token, status, code, called) => {
    const handler = vi.fn();
    configureClient({ token: () => token, onUnauthorized: handler });
    reply = () => new Response(JSON.stringify({ code, message: 'x' }), { status });
    await expect(request('GET', '/desktop/me')).rejects.toBeInstanceOf(ApiError);
    expect(handler).toHaveBeenCalledTimes(called ? 1 : 0);
  });
});

describe('idempotentAction', () => {
  it('repeats an unanswered action with the same key and starts a new one once answered', async () => {
    const startLease = idempotentAction();
    reply = () => Promise.reject(new TypeError('offline'));
    await expect(startLease((o) => service.startLease({ machineId: 'm', period: 'hour', expectedRateMinor: 1, autoRenew: true }, o))).rejects.toBeInstanceOf(NetworkError);
    reply = () => new Response(JSON.stringify({ code: 'insufficient_balance', message: 'x' }), { status: 402 });
    await expect(startLease((o) => service.startLease({ machineId: 'm', period: 'hour', expectedRateMinor: 1, autoRenew: true }, o))).rejects.toBeInstanceOf(ApiError);
    reply = () => new Response('{}', { status: 200 });
    await startLease((o) => service.startLease({ machineId: 'm', period: 'hour', expectedRateMinor: 1, autoRenew: true }, o));
    const [k1, k2, k3] = [0, 1, 2].map((i) => headersOf(i)['idempotency-key']);
    expect(k1).toBe(k2);
    expect(k3).not.toBe(k2);
  });
});

describe('parseRetryAfter and queryText', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  it.each([
    ['0', 0],
    ['1.5', 1500],
    ['-3', undefined],
    ['soon', undefined],
    ['Sat, 01 Mar 2025 12:00:10 GMT', 10_000],
    ['Sat, 01 Mar 2025 11:00:00 GMT', 0],
  ])('retry-after %j gives %j ms', (value, ms) => {
    expect(parseRetryAfter(value, now)).toBe(ms);
  });
  it('keeps non-empty texts and all numbers, form-encoded, and skips everything else', () => {
    expect(queryText({})).toBe('');
    expect(queryText({ q: 'rtx 4090', page: 0, empty: '', b: true, n: null, list: ['a'] })).toBe('?q=rtx+4090&page=0');
  });
});
