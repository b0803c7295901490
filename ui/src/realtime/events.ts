// What the UI does with service events: sign-out, cache refreshes, subscribers.
import { useSyncExternalStore } from 'react';
import type { QueryClient } from '@tanstack/react-query';
import { ApiError, clientConfig } from '../api/client';
import { keys } from '../api/catalogue';
import { logError } from '../app/log';
import { addReport } from '../app/reports';
import { startEventSocket, type EventMessage, type SocketHandle, type SocketStatus } from './socket';

export type { EventMessage, SocketStatus };

type Subscriber = (msg: EventMessage) => void;
const subscribers: Subscriber[] = [];

export function subscribeEvents(fn: Subscriber): () => void {
  subscribers.push(fn);
  return () => {
    const i = subscribers.indexOf(fn);
    if (i >= 0) subscribers.splice(i, 1);
  };
}

/** The first event that matches, or undefined when the time runs out. */
export function waitForEvent(match: (m: EventMessage) => boolean, limitMs: number): Promise<EventMessage | undefined> {
  return new Promise((resolve) => {
    const stop = subscribeEvents((m) => {
      if (!match(m)) return;
      clearTimeout(timer);
      stop();
      resolve(m);
    });
    const timer = setTimeout(() => {
      stop();
      resolve(undefined);
    }, limitMs);
  });
}

/** Software id → what it now means (merged into another id, or deleted). */
export const softwareRemap = new Map<string, string | null>();

export interface EventHooks {
  queryClient: QueryClient;
  signOut: (err: ApiError) => void;
  /** force: skip the once-a-minute throttle (a release was just published). */
  checkForUpdate?: (force?: boolean) => void;
  /** Patches the cached machine lists; the machine catalogue installs it. */
  patchMachines?: (msg: EventMessage) => void;
}

const LEASE_KEYS = [keys.activeLeases, ['lease-history'], ['lease-summary'], keys.balance];

function refresh(client: QueryClient, ...queryKeys: readonly (readonly unknown[])[]) {
  for (const queryKey of queryKeys) void client.invalidateQueries({ queryKey });
}

export function handleEvent(msg: EventMessage, hooks: EventHooks) {
  const { topic, data } = msg;
  const client = hooks.queryClient;
  if (topic === 'session.revoked') {
    const r = data.reason;
    const code = r === 'new_login' ? 'session_revoked' : r === 'blocked' ? 'renter_blocked' : 'unauthorized';
    hooks.signOut(new ApiError(r === 'blocked' ? 403 : 401, code, 'Oturum kapatıldı.'));
    return;
  }
  if (topic === 'release.published' && data.product === 'desktop') hooks.checkForUpdate?.(true);
  if (topic === 'software.changed' && typeof data.softwareId === 'string') {
    if (data.change === 'merged' && typeof data.intoId === 'string') softwareRemap.set(data.softwareId, data.intoId);
    else if (data.change === 'deleted') softwareRemap.set(data.softwareId, null);
  }
  for (const s of [...subscribers]) {
    try {
      s(msg);
    } catch (e) {
      logError('[realtime] abone hatası', e);
    }
  }
  hooks.patchMachines?.(msg);
  if (topic === 'resync') {
    void client.invalidateQueries({
      predicate: (q) => q.queryKey[0] !== 'renter-machines' && q.queryKey[0] !== 'renter-machine-facets',
    });
    return;
  }
  const area = topic.split('.')[0];
  const machineId = typeof data.machineId === 'string' ? data.machineId : undefined;
  switch (area) {
    case 'lease':
      refresh(client, ...LEASE_KEYS);
      if (machineId) refresh(client, keys.renterMachine(machineId));
      break;
    case 'machine': {
      if (machineId) refresh(client, keys.renterMachine(machineId));
      const fields = Array.isArray(data.fields) ? data.fields : [];
      if ((topic === 'machine.updated' && fields.includes('name')) || topic === 'machine.nickname')
        refresh(client, keys.activeLeases, ['lease-history'], ['lease-summary']);
      break;
    }
    case 'balance':
      refresh(client, keys.balance, keys.topupHistory);
      break;
    case 'software':
      refresh(client, ['renter-machine'], ['renter-software']);
      break;
    case 'vell':
      refresh(client, ['renter-machine']);
      break;
    case 'support':
      refresh(client, ['support-tickets'], ['support-messages']);
      break;
    case 'renter':
      refresh(client, keys.profile);
      break;
  }
}

// ---- status for the header ------------------------------------------------------

let status: SocketStatus = 'connecting';
let everLive = false;
const statusListeners = new Set<() => void>();

function setStatus(s: SocketStatus) {
  status = s;
  if (s === 'live') everLive = true;
  for (const l of [...statusListeners]) l();
}

/** Nothing while live, and while connecting for the very first time; else the status word. */
export function headerStatus(): SocketStatus | undefined {
  if (status === 'live') return undefined;
  if (status === 'connecting' && !everLive && !wentDownAt) return undefined;
  return status;
}

export function useHeaderStatus(): SocketStatus | undefined {
  return useSyncExternalStore(
    (l) => {
      statusListeners.add(l);
      return () => statusListeners.delete(l);
    },
    headerStatus,
    headerStatus,
  );
}

// ---- lifetime ----------------------------------------------------------------

export const OFFLINE_REPORT_AFTER_MS = 60_000;
let wentDownAt: number | undefined;
let offlineReported = false;
let handle: SocketHandle | undefined;

export function startRealtime(token: string, hooks: EventHooks, WebSocketImpl?: typeof WebSocket) {
  stopRealtime();
  handle = startEventSocket({
    baseUrl: clientConfig().baseUrl,
    token: () => token,
    WebSocketImpl,
    onStatus: (s) => {
      const wasLive = status === 'live';
      setStatus(s);
      if (s === 'live') {
        wentDownAt = undefined;
        if (!wasLive) hooks.checkForUpdate?.();
      } else if (s === 'offline') wentDownAt ??= Date.now();
    },
    onEvent: (m) => handleEvent(m, hooks),
    onUnauthorized: (err) => hooks.signOut(err),
    onAttemptEnded: (failure) => {
      const since = wentDownAt ?? Date.now();
      const offlineFor = Date.now() - since;
      const browserOffline = typeof navigator !== 'undefined' && navigator.onLine === false;
      if (!offlineReported && offlineFor >= OFFLINE_REPORT_AFTER_MS && !browserOffline) {
        offlineReported = true;
        const message = `olay akışı ${Math.floor(offlineFor / 1000)} sn'dir kopuk: ${failure ?? 'sebep yok'}`;
        console.error(message);
        addReport({ code: 'realtime_offline', message, context: { surface: 'desktop' } }, 'realtime_offline');
      }
    },
  });
}

export function stopRealtime() {
  handle?.disconnect();
  handle = undefined;
  setStatus('connecting');
}

export function reviveRealtime() {
  handle?.revive();
}
