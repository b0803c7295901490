// Per-lease connection state, owned here and read by the screens through subscription hooks.
// Every change calls one notify that wakes all subscribers.
import { useSyncExternalStore } from 'react';
import { native } from '../native/commands';

export type ConnectionState = 'idle' | 'connecting' | 'live' | 'failed';
export type FailureReason =
  | 'connected_elsewhere'
  | 'no_session'
  | 'no_video'
  | 'link_failed'
  | 'machine_unreachable'
  | 'identity_changed'
  | 'unknown'
  | (string & {});

/** After the UI stops a stream itself, its own uncoded stop phases are ignored this long. */
export const IGNORE_STOPS_MS = 3000;

export const lease = {
  state: new Map<string, Exclude<ConnectionState, 'idle'>>(),
  failure: new Map<string, FailureReason>(),
  liveSince: new Map<string, string>(),
  liveAt: new Map<string, number>(),
  machine: new Map<string, string>(),
  host: new Map<string, string>(),
  identityHost: new Map<string, string>(),
  stopFailures: new Map<string, number>(),
  relinks: new Map<string, number>(),
  lastGoodBitrate: new Map<string, number>(),
  bitrateDrop: new Map<string, unknown>(),
  streamPolicy: new Map<string, unknown>(),
  runAgain: new Set<string>(),
  ended: new Set<string>(),
  fullscreenRestore: new Set<string>(),
  timers: new Map<string, ReturnType<typeof setTimeout>>(),
  sleepers: new Map<string, () => void>(),
};

export const orchestration = {
  target: undefined as string | undefined,
  streaming: undefined as string | undefined,
  heldFullscreen: undefined as string | undefined,
  paused: false,
  ignoreStopsUntil: 0,
};

let version = 0;
const listeners = new Set<() => void>();

export function notify() {
  version++;
  for (const l of [...listeners]) l();
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

function useLeaseValue<T>(read: () => T): T {
  return useSyncExternalStore(subscribe, read, read);
}

export function setConnectionState(id: string, state: ConnectionState, reason?: FailureReason) {
  if (state === 'idle') lease.state.delete(id);
  else lease.state.set(id, state);
  if (state === 'failed') lease.failure.set(id, reason ?? 'unknown');
  else lease.failure.delete(id);
  if (state === 'live') {
    lease.liveAt.set(id, Date.now());
    if (!lease.liveSince.has(id)) lease.liveSince.set(id, new Date().toISOString());
  }
  if (state === 'failed') lease.liveSince.delete(id);
  notify();
}

export const connectionStateOf = (id: string): ConnectionState => lease.state.get(id) ?? 'idle';
export const useConnectionState = (id: string) => useLeaseValue(() => connectionStateOf(id));
export const useFailureReason = (id: string) => useLeaseValue(() => lease.failure.get(id));
export const useLiveSince = (id: string) => useLeaseValue(() => lease.liveSince.get(id));
export const useIdentityHost = (id: string) => useLeaseValue(() => lease.identityHost.get(id));
export const useConnectPaused = () => useLeaseValue(() => orchestration.paused);
/** Changes with every notify: for views that read several leases at once. */
export const useLeaseStateVersion = () => useLeaseValue(() => version);

export function setConnectPaused(flag: boolean) {
  orchestration.paused = flag;
  notify();
}

/** Ends the lease's pending timer and its sleep at once. */
export function cancelWaits(id: string) {
  const timer = lease.timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  lease.timers.delete(id);
  const wake = lease.sleepers.get(id);
  lease.sleepers.delete(id);
  wake?.();
}

/** Stops the running stream that the UI itself ends; its plain stop phase is not a drop. */
export async function stopOwnStream(endSession: boolean) {
  orchestration.streaming = undefined;
  orchestration.ignoreStopsUntil = Date.now() + IGNORE_STOPS_MS;
  try {
    await native.streamStop(endSession);
  } catch {
    // the stream is gone either way for this lease
  }
  orchestration.ignoreStopsUntil = Date.now() + IGNORE_STOPS_MS;
}

/** The lease stops being shown; it may be connected again later. */
export function leaveLease(id: string) {
  if (orchestration.target === id) orchestration.target = undefined;
  lease.runAgain.delete(id);
  lease.stopFailures.delete(id);
  lease.relinks.delete(id);
  cancelWaits(id);
  lease.liveAt.delete(id);
  lease.fullscreenRestore.delete(id);
  if (orchestration.heldFullscreen === id) orchestration.heldFullscreen = undefined;
  if (orchestration.streaming === id) void stopOwnStream(false);
  void native.linkClose(id);
  lease.state.delete(id);
  lease.failure.delete(id);
  lease.liveSince.delete(id);
  notify();
}

/** The lease is over for this client: it is never connected again unless allowed. */
export function finishLease(id: string) {
  const relinks = lease.relinks.get(id);
  leaveLease(id);
  if (relinks !== undefined) lease.relinks.set(id, relinks);
  lease.ended.add(id);
  lease.bitrateDrop.delete(id);
  lease.lastGoodBitrate.delete(id);
  lease.streamPolicy.delete(id);
  lease.machine.delete(id);
  const host = lease.host.get(id);
  if (host !== undefined) {
    void native.streamForgetSession(host);
    lease.host.delete(id);
  }
  notify();
}

export function allowLease(id: string) {
  lease.ended.delete(id);
  notify();
}

export function markFullscreenRestore(id: string, held: boolean) {
  lease.fullscreenRestore.add(id);
  orchestration.heldFullscreen = held ? id : undefined;
  notify();
}

export function dropHeldFullscreen() {
  const held = orchestration.heldFullscreen;
  if (held !== undefined) lease.fullscreenRestore.delete(held);
  orchestration.heldFullscreen = undefined;
  notify();
}

export function heldFullscreenPending(): boolean {
  const held = orchestration.heldFullscreen;
  return held !== undefined && lease.fullscreenRestore.has(held);
}
