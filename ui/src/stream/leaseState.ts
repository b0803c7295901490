// Per-lease connection state: one record per lease, replaced (never edited) by the named
// transitions below, each of which wakes the subscribers; screens read it through useLeaseStore.
import { useSyncExternalStore } from 'react';
import type { StreamPolicy } from '../api/records';
import { native } from '../native/commands';
import type { QualityRecord } from '../settings/quality';

export type ConnectionState = 'idle' | 'connecting' | 'live' | 'failed';

const NAMED_REASONS = ['connected_elsewhere', 'no_session', 'no_video', 'link_failed', 'machine_unreachable', 'identity_changed', 'pairing_failed', 'unknown'] as const;
/** `refused`: the service refused the connection with a word of its own (kept as `refusal`). */
export type FailureReason = (typeof NAMED_REASONS)[number] | 'refused';

/** The service's reason word for a refused connection, as a failure reason. */
export function failureReasonOf(word: string | undefined): FailureReason {
  if (!word) return 'unknown';
  return (NAMED_REASONS as readonly string[]).includes(word) ? (word as FailureReason) : 'refused';
}

export interface BitrateDrop {
  fromKbps: number;
  toKbps: number;
  persisted: boolean;
  froze: boolean;
  quality: QualityRecord;
}

export interface LeaseRecord {
  /** "idle" when nothing is under way or shown for the lease. */
  readonly state: ConnectionState;
  /** Set only while the state is "failed". */
  readonly failure?: FailureReason;
  /** The service's own reason word when `failure` is `refused`. */
  readonly refusal?: string;
  /** When the lease first went live in this run; kept across reconnects. */
  readonly liveSince?: string;
  /** Clock time of the latest change to "live". */
  readonly liveAt?: number;
  readonly machineId?: string;
  /** The loopback host of the lease's link. */
  readonly host?: string;
  /** The host that presented a changed identity; the identity card shows while it is set. */
  readonly identityHost?: string;
  readonly streamPolicy?: StreamPolicy;
  readonly bitrateDrop?: BitrateDrop;
  readonly lastGoodBitrate?: number;
  /** Consecutive unsuccessful stops. */
  readonly stopFailures: number;
  /** Link rebuilds after the machine's streaming software could not be reached. */
  readonly relinks: number;
  /** Realtime ready events seen since the page started; never reset. */
  readonly readyEvents: number;
  /** The connect sequence is under way. */
  readonly running: boolean;
  /** The connect sequence runs once more when the current one ends. */
  readonly runAgain: boolean;
  /** The lease is over for this client and is not connected again unless allowed. */
  readonly ended: boolean;
  /** Fullscreen comes back once the lease's stream shows frames. */
  readonly fullscreenRestore: boolean;
}

const IDLE: LeaseRecord = Object.freeze({ state: 'idle', stopFailures: 0, relinks: 0, readyEvents: 0, running: false, runAgain: false, ended: false, fullscreenRestore: false });

interface Orchestration {
  /** The lease being connected or kept connected. */
  target: string | undefined;
  /** The lease whose start was last begun; stream phases apply to it. */
  streaming: string | undefined;
  /** The lease whose fullscreen window was held open across a lease switch. */
  heldFullscreen: string | undefined;
  /** Connecting is paused (an update is being installed). */
  paused: boolean;
  /** Plain stopped phases before this clock time are the UI's own stops. */
  ignoreStopsUntil: number;
}

const orch: Orchestration = { target: undefined, streaming: undefined, heldFullscreen: undefined, paused: false, ignoreStopsUntil: 0 };
/** Read-only: changed through the transitions below. */
export const orchestration: Readonly<Orchestration> = orch;

/** After the UI stops a stream itself, its own uncoded stop phases are ignored this long. */
export const IGNORE_STOPS_MS = 3000;

const records = new Map<string, LeaseRecord>();
const listeners = new Set<() => void>();

export const leaseOf = (id: string): LeaseRecord => records.get(id) ?? IDLE;
export const connectionStateOf = (id: string): ConnectionState => leaseOf(id).state;

function notify() {
  for (const l of [...listeners]) l();
}

function change(id: string, patch: Partial<LeaseRecord>) {
  records.set(id, { ...leaseOf(id), ...patch });
  notify();
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export interface LeaseStoreView {
  lease(id: string): LeaseRecord;
  paused: boolean;
}
const view: LeaseStoreView = {
  lease: leaseOf,
  get paused() {
    return orch.paused;
  },
};

/** The screens' one way in: `select` must answer a record, a field or another stable value. */
export function useLeaseStore<T>(select: (s: LeaseStoreView) => T): T {
  const read = () => select(view);
  return useSyncExternalStore(subscribe, read, read);
}

// ---- connection state -----------------------------------------------------------------------

export function markConnecting(id: string) {
  change(id, { state: 'connecting', failure: undefined, refusal: undefined });
}

export function markLive(id: string) {
  const r = leaseOf(id);
  change(id, { state: 'live', failure: undefined, refusal: undefined, liveAt: Date.now(), liveSince: r.liveSince ?? new Date().toISOString() });
}

export function markFailed(id: string, reason: FailureReason, refusal?: string) {
  change(id, { state: 'failed', failure: reason, refusal: reason === 'refused' ? refusal : undefined, liveSince: undefined });
}

/** The service ended the lease, or its renter cancelled it: never connected again. */
export function markEnded(id: string) {
  change(id, { state: 'idle', failure: undefined, refusal: undefined, liveSince: undefined, ended: true });
}

export function dropLiveSince(id: string) {
  change(id, { liveSince: undefined });
}

export function allowLease(id: string) {
  change(id, { ended: false });
}

// ---- what the connect sequence learns -------------------------------------------------------

export function rememberMachine(id: string, machineId: string) {
  change(id, { machineId });
}

export function rememberLink(id: string, host: string, streamPolicy: StreamPolicy | undefined) {
  change(id, { host, streamPolicy });
}

export function countReadyEvent(id: string) {
  change(id, { readyEvents: leaseOf(id).readyEvents + 1 });
}

export function markRunning(id: string, running: boolean) {
  change(id, { running });
}

export function askRunAgain(id: string) {
  change(id, { runAgain: true });
}

/** Clears a flag of the lease and answers whether it was set. */
function takeFlag(id: string, flag: 'runAgain' | 'fullscreenRestore'): boolean {
  const set = leaseOf(id)[flag];
  if (set) change(id, { [flag]: false });
  return set;
}

/** Answers whether another run was asked, and clears the ask. */
export const takeRunAgain = (id: string) => takeFlag(id, 'runAgain');

/** Counts one more unsuccessful stop and answers the count. */
export function countStopFailure(id: string): number {
  const n = leaseOf(id).stopFailures + 1;
  change(id, { stopFailures: n });
  return n;
}

export function clearStopFailures(id: string) {
  if (leaseOf(id).stopFailures !== 0) change(id, { stopFailures: 0 });
}

export function countRelink(id: string) {
  change(id, { relinks: leaseOf(id).relinks + 1 });
}

export function clearRelinks(id: string) {
  if (leaseOf(id).relinks !== 0) change(id, { relinks: 0 });
}

export function rememberGoodBitrate(id: string, kbps: number) {
  change(id, { lastGoodBitrate: kbps });
}

export function recordBitrateDrop(id: string, drop: BitrateDrop) {
  change(id, { bitrateDrop: drop });
}

export function identityChanged(id: string, host: string) {
  change(id, { identityHost: host });
}

/** Clears the changed identity and answers its host. */
export function takeIdentityHost(id: string): string | undefined {
  const host = leaseOf(id).identityHost;
  if (host !== undefined) change(id, { identityHost: undefined });
  return host;
}

// ---- the orchestration -------------------------------------------------------------------------

export function setTarget(id: string | undefined) {
  orch.target = id;
}

export function setStreaming(id: string | undefined) {
  orch.streaming = id;
}

export function ignoreOwnStops() {
  orch.ignoreStopsUntil = Date.now() + IGNORE_STOPS_MS;
}

export function setConnectPaused(flag: boolean) {
  orch.paused = flag;
  notify();
}

// ---- fullscreen across drops and switches -----------------------------------------------------

export function restoreFullscreenLater(id: string) {
  change(id, { fullscreenRestore: true });
}

/** Clears the lease's pending fullscreen restore and answers whether there was one. */
export const takeFullscreenRestore = (id: string) => takeFlag(id, 'fullscreenRestore');

export function markFullscreenRestore(id: string, held: boolean) {
  orch.heldFullscreen = held ? id : undefined;
  change(id, { fullscreenRestore: true });
}

export function dropHeldFullscreen() {
  const held = orch.heldFullscreen;
  orch.heldFullscreen = undefined;
  if (held !== undefined) change(held, { fullscreenRestore: false });
  else notify();
}

export function heldFullscreenPending(): boolean {
  const held = orch.heldFullscreen;
  return held !== undefined && leaseOf(held).fullscreenRestore;
}

// ---- waits: at most one reconnect timer and one cancellable sleep per lease --------------------

const timers = new Map<string, ReturnType<typeof setTimeout>>();
const sleepers = new Map<string, () => void>();

/** Runs fn after ms unless the lease's waits are cancelled first. */
export function startTimer(id: string, ms: number, fn: () => void) {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms),
  );
}

/** Ends after ms, or at once when the lease's sleep is cancelled (leaving, a new sleep). */
export function sleep(id: string, ms: number): Promise<void> {
  sleepers.get(id)?.();
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      if (sleepers.get(id) === done) sleepers.delete(id);
      resolve();
    }
    sleepers.set(id, done);
  });
}

/** Ends the lease's pending timer and its sleep at once. */
export function cancelWaits(id: string) {
  clearTimeout(timers.get(id));
  timers.delete(id);
  const wake = sleepers.get(id);
  sleepers.delete(id);
  wake?.();
}

// ---- leaving and finishing -----------------------------------------------------------------------

/** Stops the running stream that the UI itself ends; its plain stop phase is not a drop. */
export async function stopOwnStream(endSession: boolean) {
  orch.streaming = undefined;
  ignoreOwnStops();
  try {
    await native.streamStop(endSession);
  } catch {
    // the stream is gone either way for this lease
  }
  ignoreOwnStops();
}

/** The lease stops being shown; it may be connected again later. */
export function leaveLease(id: string) {
  if (orch.target === id) orch.target = undefined;
  cancelWaits(id);
  if (orch.heldFullscreen === id) orch.heldFullscreen = undefined;
  if (orch.streaming === id) void stopOwnStream(false);
  void native.linkClose(id);
  change(id, {
    state: 'idle',
    failure: undefined,
    refusal: undefined,
    liveSince: undefined,
    liveAt: undefined,
    runAgain: false,
    stopFailures: 0,
    relinks: 0,
    fullscreenRestore: false,
  });
}

/** The lease is over for this client: it is never connected again unless allowed. */
export function finishLease(id: string) {
  const { relinks, host } = leaseOf(id);
  leaveLease(id);
  if (host !== undefined) void native.streamForgetSession(host);
  change(id, { relinks, ended: true, bitrateDrop: undefined, lastGoodBitrate: undefined, streamPolicy: undefined, machineId: undefined, host: undefined });
}
