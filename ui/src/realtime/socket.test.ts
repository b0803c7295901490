import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import { startEventSocket, type SocketStatus } from './socket';

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  closedWith?: number;
  onopen?: () => void;
  onmessage?: (e: { data: string }) => void;
  onclose?: (e: { code: number; reason: string }) => void;
  onerror?: () => void;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.all.push(this);
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  frame(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
  serverClose(code: number, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  send(t: string) {
    this.sent.push(t);
  }
  close(code: number) {
    this.closedWith = code;
    this.serverClose(code);
  }
}

const last = () => FakeSocket.all[FakeSocket.all.length - 1];
let statuses: SocketStatus[];
let events: string[];
let unauthorized: ApiError[];

function start() {
  return startEventSocket({
    baseUrl: 'https://api.test',
    token: () => 'tk',
    onStatus: (s) => statuses.push(s),
    onEvent: (m) => events.push(m.topic),
    onUnauthorized: (e) => unauthorized.push(e),
    WebSocketImpl: FakeSocket as unknown as typeof WebSocket,
    random: () => 0,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  statuses = [];
  events = [];
  unauthorized = [];
});
afterEach(() => vi.useRealTimers());

describe('event socket', () => {
  it('offers the subprotocols and, after events 1..N and a dropped socket, resumes with after=N', async () => {
    const h = start();
    const s = last();
    expect(s.url).toBe('wss://api.test/api/v1/desktop/events');
    expect(s.protocols).toEqual(['pelsar.events', 'pelsar.bearer.tk']);
    s.open();
    s.frame({ topic: 'hello', data: {} });
    for (let id = 1; id <= 57; id++) s.frame({ id, topic: 'lease.updated', data: {} });
    s.frame({ topic: 'balance.changed', data: {} }); // no id: position unchanged
    s.serverClose(1006);
    await vi.advanceTimersByTimeAsync(0);
    expect(statuses.at(-1)).toBe('offline');
    expect(events).toHaveLength(58);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(2);
    expect(last().url).toBe('wss://api.test/api/v1/desktop/events?after=57');
    h.disconnect();
  });

  it('pings every 15 s, closes after 40 s of silence and reconnects after the back-off', async () => {
    const h = start();
    const s = last();
    s.open();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.sent).toEqual(['ping']);
    s.frame('pong'); // a pong keeps the socket alive but never makes it live
    expect(statuses).not.toContain('live');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.sent).toEqual(['ping', 'ping', 'ping']);
    expect(s.closedWith).toBeUndefined();
    await vi.advanceTimersByTimeAsync(10_000); // 40 s after the pong
    expect(s.closedWith).toBe(1000);
    expect(statuses.at(-1)).toBe('offline');
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all).toHaveLength(2);
    h.disconnect();
  });

  it('doubles the back-off up to 30 s and a revive during the wait reconnects at once', async () => {
    const h = start();
    const gaps: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.all.length;
      last().serverClose(1006);
      let waited = 0;
      while (FakeSocket.all.length === before) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      gaps.push(waited);
    }
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    last().serverClose(1006);
    await vi.advanceTimersByTimeAsync(0);
    const before = FakeSocket.all.length;
    h.revive();
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeSocket.all.length).toBe(before + 1);
    h.disconnect();
  });

  it('a revive while live expects a frame within 5 s', async () => {
    const h = start();
    const s = last();
    s.open();
    s.frame({ id: 1, topic: 'x.y', data: {} });
    h.revive();
    expect(s.sent).toEqual(['ping']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.closedWith).toBe(1000);
    h.disconnect();
  });

  it.each([
    ['renter_blocked', 403, 'renter_blocked'],
    ['', 401, 'unauthorized'],
  ])('a 4401 close with reason %j signs out (status %i, code %s) and does not reconnect', async (reason, status, code) => {
    start();
    last().open();
    last().serverClose(4401, reason);
    expect(unauthorized).toHaveLength(1);
    expect([unauthorized[0].status, unauthorized[0].code]).toEqual([status, code]);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('drops unparsable frames and goes live on the first real frame', () => {
    const h = start();
    last().open();
    last().frame('{nope');
    expect(statuses).toEqual(['connecting', 'live']);
    expect(events).toEqual([]);
    h.disconnect();
  });
});
