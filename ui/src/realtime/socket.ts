// The service's event socket: one per page while signed in, with keep-alive,
// idle detection, back-off and resumption after the last event id.
import { ApiError } from '../api/client';
import { logError } from '../app/log';

export interface EventMessage {
  id?: number;
  topic: string;
  data: Record<string, unknown>;
}

export type SocketStatus = 'connecting' | 'live' | 'offline';

export const SUBPROTOCOL = 'pelsar.events';
export const TOKEN_SUBPROTOCOL_PREFIX = 'pelsar.bearer.';
export const PING_EVERY_MS = 15_000;
export const IDLE_LIMIT_MS = 40_000;
export const REVIVE_WAIT_MS = 5_000;
export const BACKOFF_FIRST_MS = 1_000;
export const BACKOFF_MAX_MS = 30_000;
export const UNAUTHORIZED_CLOSE = 4401;

export interface SocketOptions {
  baseUrl: string;
  token: () => string | undefined;
  onStatus: (status: SocketStatus, position: number | undefined) => void;
  onEvent: (msg: EventMessage) => void;
  onUnauthorized: (err: ApiError) => void;
  /** Told after each failed or ended attempt with the failure's text, if any. */
  onAttemptEnded?: (failure: string | undefined) => void;
  WebSocketImpl?: typeof WebSocket;
  random?: () => number;
}

export interface SocketHandle {
  revive(): void;
  disconnect(): void;
  position(): number | undefined;
}

export function eventsUrl(baseUrl: string, position: number | undefined): string {
  const url = new URL(`${baseUrl}/api/v1/desktop/events`);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  if (position !== undefined) url.searchParams.set('after', String(position));
  return url.toString();
}

export function startEventSocket(opts: SocketOptions): SocketHandle {
  const WS = opts.WebSocketImpl ?? WebSocket;
  const random = opts.random ?? Math.random;
  let position: number | undefined;
  let stopped = false;
  let backoff = BACKOFF_FIRST_MS;
  let live = false;
  let ws: WebSocket | undefined;
  let idleTimer: ReturnType<typeof setTimeout> | undefined;
  let pingTimer: ReturnType<typeof setInterval> | undefined;
  let sleepTimer: ReturnType<typeof setTimeout> | undefined;
  let wakeSleep: (() => void) | undefined;
  let reviveNow: () => void = () => {};

  const clearTimers = () => {
    clearTimeout(idleTimer);
    clearInterval(pingTimer);
    idleTimer = pingTimer = undefined;
  };

  /** One attempt: resolves with a failure text, undefined for a clean end, or 'unauthorized'. */
  const attempt = () =>
    new Promise<{ failure?: string; unauthorized?: boolean }>((resolve) => {
      live = false;
      opts.onStatus('connecting', position);
      const token = opts.token();
      const protocols = token ? [SUBPROTOCOL, TOKEN_SUBPROTOCOL_PREFIX + token] : [SUBPROTOCOL];
      let socket: WebSocket;
      try {
        socket = new WS(eventsUrl(opts.baseUrl, position), protocols);
      } catch (e) {
        resolve({ failure: e instanceof Error ? e.message : String(e) });
        return;
      }
      ws = socket;
      let done = false;
      const finish = (r: { failure?: string; unauthorized?: boolean }) => {
        if (done) return;
        done = true;
        clearTimers();
        reviveNow = () => {};
        ws = undefined;
        resolve(r);
      };
      const armIdle = (ms: number) => {
        clearTimeout(idleTimer);
        idleTimer = setTimeout(() => {
          try {
            socket.close(1000);
          } catch {
            // closing a dead socket
          }
          finish({});
        }, ms);
      };
      socket.onopen = () => {
        armIdle(IDLE_LIMIT_MS);
        pingTimer = setInterval(() => safeSend(socket, 'ping'), PING_EVERY_MS);
        reviveNow = () => {
          safeSend(socket, 'ping');
          armIdle(REVIVE_WAIT_MS);
        };
      };
      socket.onmessage = (ev: MessageEvent) => {
        armIdle(IDLE_LIMIT_MS);
        const text = typeof ev.data === 'string' ? ev.data : '';
        if (text === 'pong') return;
        if (!live) {
          live = true;
          backoff = BACKOFF_FIRST_MS;
          opts.onStatus('live', position);
        }
        let msg: unknown;
        try {
          msg = JSON.parse(text);
        } catch {
          logError('[realtime] olay çözümlenemedi');
          return;
        }
        if (!msg || typeof msg !== 'object') {
          logError('[realtime] olay çözümlenemedi');
          return;
        }
        const m = msg as Record<string, unknown>;
        if (Number.isInteger(m.id)) position = m.id as number;
        if (m.topic === 'hello' || typeof m.topic !== 'string') return;
        const data = m.data && typeof m.data === 'object' ? (m.data as Record<string, unknown>) : {};
        opts.onEvent({ id: m.id as number | undefined, topic: m.topic, data });
      };
      socket.onclose = (ev: CloseEvent) => {
        if (ev.code === UNAUTHORIZED_CLOSE) {
          const code = ev.reason || 'unauthorized';
          opts.onUnauthorized(new ApiError(code === 'renter_blocked' ? 403 : 401, code, 'Oturum kapatıldı.'));
          finish({ unauthorized: true });
          return;
        }
        if (live) finish({});
        else finish({ failure: `olay soketi kapandı (${ev.code}${ev.reason ? ` ${ev.reason}` : ''})` });
      };
      socket.onerror = () => {
        // the close event that follows carries the outcome
      };
    });

  const loop = async () => {
    while (!stopped) {
      const result = await attempt();
      if (stopped || result.unauthorized) {
        stopped = true;
        return;
      }
      live = false;
      opts.onStatus('offline', position);
      opts.onAttemptEnded?.(result.failure);
      const wait = backoff + backoff * 0.3 * random();
      await new Promise<void>((r) => {
        wakeSleep = r;
        sleepTimer = setTimeout(r, wait);
      });
      wakeSleep = undefined;
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    }
  };
  void loop();

  return {
    revive() {
      if (stopped) return;
      if (wakeSleep) {
        clearTimeout(sleepTimer);
        backoff = BACKOFF_FIRST_MS / 2; // doubled right after the wake-up
        wakeSleep();
        return;
      }
      reviveNow();
    },
    disconnect() {
      stopped = true;
      clearTimers();
      clearTimeout(sleepTimer);
      wakeSleep?.();
      try {
        ws?.close(1000);
      } catch {
        // already closed
      }
    },
    position: () => position,
  };
}

function safeSend(socket: WebSocket, text: string) {
  try {
    if (socket.readyState === 1) socket.send(text);
  } catch {
    // the close event will follow
  }
}
