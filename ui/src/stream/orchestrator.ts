// The one owner of whether a lease's machine is on screen: link, connection request, stream
// start, and keeping the stream alive through drops, bitrate step-downs and bounded retries.
import { ApiError } from '../api/client';
import { service } from '../api/catalogue';
import { invalidateLeaseData, queryClient } from '../api/queryClient';
import type { ConnectionAnswer } from '../api/records';
import { logWarn } from '../app/log';
import { commandErrorText, inShell, startRefusalOf, STOP_FROZEN, STOP_NO_VIDEO } from '../native/bridge';
import { logLine, native, type StreamTarget } from '../native/commands';
import { setFullscreen, subscribeStreamPhase, type StreamPhase } from '../native/streamEvents';
import { formatBitrate } from '../i18n/format';
import { streamQuality } from '../settings/quality';
import { pushVsyncFor } from '../settings/settings';
import { subscribeEvents, type EventMessage } from '../realtime/events';
import { autoBitrate, effectiveBitrate, fitQuality, sameQuality, stepDown } from './qualityFit';
import {
  allowLease,
  askRunAgain,
  cancelWaits,
  clearRelinks,
  clearStopFailures,
  countReadyEvent,
  countRelink,
  countStopFailure,
  dropLiveSince,
  failureReasonOf,
  identityChanged,
  ignoreOwnStops,
  leaseOf,
  leaveLease,
  markConnecting,
  markEnded,
  markFailed,
  markLive,
  markRunning,
  orchestration,
  recordBitrateDrop,
  rememberGoodBitrate,
  rememberLink,
  rememberMachine,
  restoreFullscreenLater,
  setStreaming,
  setTarget,
  sleep,
  startTimer,
  stopOwnStream,
  takeFullscreenRestore,
  takeIdentityHost,
  takeRunAgain,
  type BitrateDrop,
  type FailureReason,
} from './leaseState';

export type { BitrateDrop } from './leaseState';

export const START_ATTEMPTS = 4;
export const BUSY_RETRY_MS = 250;
export const BUSY_BUDGET_MS = 15_000;
export const ATTEMPT_PAUSE_MS = 5000;
export const RELINKS = 3;
export const RELINK_PAUSE_MS = 2000;
export const READY_WAIT_MS = 60_000;
export const STOP_FAILURES = 3;
export const FRESH_AFTER_MS = 60_000;
export const RECONNECT_DROP_MS = 1000;
export const RECONNECT_OTHER_MS = 5000;
export const STOP_LOG_DELAY_MS = 8000;
export const BROWSER_LIVE_MS = 1200;
export const RESTORE_POLL_MS = 150;
export const RESTORE_POLLS = 67;

const hostLease = new Map<string, string>();
let lastStarted: string | undefined;
let deviceId: string | undefined;

const isTarget = (id: string) => orchestration.target === id;
const refresh = () => void invalidateLeaseData(queryClient);

async function deviceIdOnce(): Promise<string> {
  if (deviceId) return deviceId;
  const id = await native.clientInstallId();
  if (!id) throw new Error('kurulum kimliği okunamadı');
  deviceId = id;
  return id;
}

/** A lease that was fullscreen before its drop or switch goes back to fullscreen once frames arrive. */
function restoreFullscreen(id: string) {
  let polls = 0;
  const poll = async () => {
    const waiting = () => leaseOf(id).fullscreenRestore && orchestration.streaming === id && leaseOf(id).state === 'live';
    if (!waiting()) return;
    const recent = await native.streamMetrics();
    if (!waiting()) return;
    if (recent && recent.fps > 0) {
      takeFullscreenRestore(id);
      void setFullscreen(true);
      return;
    }
    if (++polls < RESTORE_POLLS) setTimeout(() => void poll(), RESTORE_POLL_MS);
  };
  setTimeout(() => void poll(), RESTORE_POLL_MS);
}

/** A lease fails for this client: shown with its reason; cancelled unless it already went live. */
export function failLease(id: string, reason: FailureReason, refusal?: string) {
  if (leaseOf(id).ended) return;
  markFailed(id, reason, refusal);
  if (takeFullscreenRestore(id)) void setFullscreen(false);
  if (reason === 'connected_elsewhere' || reason === 'identity_changed') return;
  const record = queryClient.getQueryData<{ id: string; status: string }[]>(['active-leases'])?.find((l) => l.id === id);
  // an active lease goes on at the service; only one that never went live is given back
  if (record?.status === 'active') return;
  service
    .cancelLease(id)
    .catch(() => {})
    .finally(refresh);
}

// ---- connection request ---------------------------------------------------------------

function waitForReady(id: string, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const stop = subscribeEvents((m) => {
      if (m.topic !== 'lease.ready' || m.data.leaseId !== id) return;
      clearTimeout(timer);
      stop();
      resolve(true);
    });
    const timer = setTimeout(() => {
      stop();
      resolve(false);
    }, ms);
  });
}

async function requestConnection(id: string, offer: unknown, takeover: boolean): Promise<ConnectionAnswer> {
  const device = await deviceIdOnce();
  const before = leaseOf(id).readyEvents;
  const first = await service.connect(id, offer, device, takeover);
  if (first?.status === 'ready' || first?.reason === 'connected_elsewhere') return first;
  const seenDuring = leaseOf(id).readyEvents > before;
  const seenEver = leaseOf(id).readyEvents > 0;
  const wait = first?.reason === 'machine_unreachable' ? !seenDuring : !seenEver;
  if (wait && !(await waitForReady(id, READY_WAIT_MS))) return first;
  return service.connect(id, offer, device, takeover);
}

// ---- start attempts ----------------------------------------------------------------------

type Preparer = (leaseId: string) => Promise<void> | void;
let prepareSurface: Preparer = () => {};

/** The stream view registers how it places the native surface before a start. */
export function registerSurfacePreparer(p: Preparer): () => void {
  prepareSurface = p;
  return () => {
    if (prepareSurface === p) prepareSurface = () => {};
  };
}

/** Runs the start attempts; answers whether a relink was asked. */
async function startAttempts(id: string, target: StreamTarget): Promise<boolean> {
  setStreaming(id);
  installPhaseHandler();
  await prepareSurface(id);
  if (!isTarget(id) || orchestration.streaming !== id) return false;
  let busySpent = 0;
  for (let attempt = 1; attempt <= START_ATTEMPTS; ) {
    hostLease.set(target.host, id);
    lastStarted = id;
    pushVsyncFor(leaseOf(id).machineId);
    try {
      await native.streamStart(target);
      return false;
    } catch (e) {
      const refusal = startRefusalOf(commandErrorText(e));
      if (orchestration.streaming !== id) return false;
      if (leaseOf(id).identityHost !== undefined) {
        failLease(id, 'identity_changed');
        return false;
      }
      if (refusal === 'unreachable') return true;
      if (refusal === 'busy' && busySpent < BUSY_BUDGET_MS) {
        markConnecting(id);
        await sleep(id, BUSY_RETRY_MS);
        busySpent += BUSY_RETRY_MS;
        if (orchestration.streaming !== id) return false;
        continue;
      }
      if (attempt === START_ATTEMPTS) {
        failLease(id, refusal === 'pairing' ? 'pairing_failed' : 'machine_unreachable');
        return false;
      }
      markConnecting(id);
      await stopOwnStream(false);
      setStreaming(id);
      await sleep(id, ATTEMPT_PAUSE_MS);
      if (!isTarget(id) || orchestration.streaming !== id) return false;
      attempt++;
    } finally {
      hostLease.delete(target.host);
    }
  }
  return false;
}

// ---- the connect sequence -----------------------------------------------------------------

export interface ConnectOptions {
  machineId?: string;
  takeover?: boolean;
  automatic?: boolean;
}

export async function connectLease(id: string, opts: ConnectOptions = {}): Promise<void> {
  if (opts.machineId) rememberMachine(id, opts.machineId);
  if (leaseOf(id).ended || orchestration.paused) return;
  if (leaseOf(id).running) {
    setTarget(id);
    markConnecting(id);
    askRunAgain(id);
    return;
  }
  if (leaseOf(id).state === 'live') return;
  markRunning(id, true);
  setTarget(id);
  if (!opts.automatic) clearStopFailures(id);
  cancelWaits(id);
  markConnecting(id);
  if (!inShell()) {
    startTimer(id, BROWSER_LIVE_MS, () => isTarget(id) && markLive(id));
    markRunning(id, false);
    return;
  }
  try {
    const offer = await native.linkPrepare(id);
    if (!isTarget(id)) return;
    const answer = await requestConnection(id, offer, opts.takeover === true);
    if (!isTarget(id) || !answer) return;
    if (answer.status !== 'ready' || !answer.link || !answer.machineId) {
      failLease(id, failureReasonOf(answer.reason), answer.reason);
      return;
    }
    let host: string;
    try {
      host = await native.linkStart(id, answer.machineId, answer.link.offer as never);
    } catch (e) {
      logLine('info', `doğrudan bağlantı kurulamadı: ${commandErrorText(e)}`);
      if (isTarget(id)) failLease(id, 'link_failed');
      return;
    }
    if (!isTarget(id)) return;
    const policy = answer.streamPolicy || undefined;
    rememberLink(id, host, policy);
    const machineId = leaseOf(id).machineId ?? answer.machineId;
    const quality = streamQuality.forMachine(machineId);
    const fitted = fitQuality(quality, policy, streamQuality.knownMonitors());
    // Only a lowering is logged: a policy that offers nothing as small may also raise the quality.
    if (fitted.width * fitted.height < quality.width * quality.height || fitted.fps < quality.fps)
      logLine('info', `yayın ayarı makinenin sınırına indi: ${quality.width}x${quality.height}@${quality.fps} → ${fitted.width}x${fitted.height}@${fitted.fps}`);
    let bitrateKbps = effectiveBitrate(fitted, policy);
    const drop = validDrop(id);
    if (drop) bitrateKbps = Math.min(bitrateKbps, drop.toKbps);
    const relink = await startAttempts(id, { host, width: fitted.width, height: fitted.height, fps: fitted.fps, bitrateKbps });
    if (relink && isTarget(id)) {
      const n = leaseOf(id).relinks;
      if (n >= RELINKS) {
        clearRelinks(id);
        failLease(id, 'machine_unreachable');
        return;
      }
      countRelink(id);
      logLine('info', `makinedeki yayın yazılımına ulaşılamadı; bağlantı yeniden kuruluyor (${n + 1}/3)`);
      void native.linkClose(id);
      await sleep(id, RELINK_PAUSE_MS);
      if (isTarget(id)) askRunAgain(id);
    }
  } catch (e) {
    // a thrown failure (link_prepare, the request) fails the lease only while the user is on it
    if (isTarget(id)) failLease(id, 'unknown');
    logWarn('[pelsar] bağlantı kurulamadı', e instanceof ApiError ? e.code : commandErrorText(e));
  } finally {
    markRunning(id, false);
    const again = takeRunAgain(id);
    if (again && isTarget(id) && !leaseOf(id).ended && leaseOf(id).state !== 'live') void connectLease(id);
  }
}

// ---- phases ---------------------------------------------------------------------------------

let phaseInstalled = false;
function installPhaseHandler() {
  if (phaseInstalled) return;
  phaseInstalled = true;
  subscribeStreamPhase(handlePhase);
}

/** The lease's drop record while the machine's settings are still the ones it was made for. */
export function validDrop(id: string): BitrateDrop | undefined {
  const { bitrateDrop: drop, streamPolicy: policy, machineId } = leaseOf(id);
  if (!drop) return undefined;
  const now = fitQuality(streamQuality.forMachine(machineId), policy, streamQuality.knownMonitors());
  return sameQuality(drop.quality, now) ? drop : undefined;
}

function stepDownFor(id: string, b: number | null, froze: boolean): boolean {
  if (!b) return false;
  const { machineId, streamPolicy: policy, lastGoodBitrate } = leaseOf(id);
  let fitted = fitQuality(streamQuality.forMachine(machineId), policy, streamQuality.knownMonitors());
  const next = stepDown(b, lastGoodBitrate, fitted, policy);
  if (next === undefined) return false;
  const old = validDrop(id);
  // a bitrate chosen by hand is lowered in the machine's settings too
  const persisted = fitted.bitrateMode === 'manual' && machineId !== undefined;
  if (persisted) {
    const auto = next === autoBitrate(fitted.width, fitted.height, fitted.fps);
    streamQuality.save({ ...streamQuality.forMachine(machineId), bitrateKbps: next, bitrateMode: auto ? 'auto' : 'manual' }, machineId);
    fitted = fitQuality(streamQuality.forMachine(machineId), policy, streamQuality.knownMonitors());
  }
  recordBitrateDrop(id, { fromKbps: old?.fromKbps ?? b, toKbps: next, persisted, froze, quality: fitted });
  const note = persisted ? 'elle seçilen değer kayda da yazıldı' : 'yalnız bu kiralama için';
  logLine('info', `${froze ? 'yayın dondu' : 'görüntü gelmedi'} (${formatBitrate(b)}): bit hızı ${formatBitrate(next)} ile yeniden bağlanılacak — ${note}`);
  return true;
}

export function handlePhase(p: StreamPhase) {
  if (p.phase === 'pairing') {
    const id = hostLease.get(p.host) ?? orchestration.streaming;
    if (id) service.streamPairing(id, p.pin).catch(() => {});
    return;
  }
  if (p.phase === 'stopped' && p.frames > 0 && p.bitrateKbps && p.code !== STOP_NO_VIDEO && p.code !== STOP_FROZEN && lastStarted)
    rememberGoodBitrate(lastStarted, p.bitrateKbps);
  const id = orchestration.streaming;
  if (!id) return;
  switch (p.phase) {
    case 'identityChanged':
      identityChanged(id, p.host);
      return;
    case 'stopped': {
      // the UI's own stop yields a plain stop: inside the window it is no drop; a coded stop is
      if (p.code === null && Date.now() < orchestration.ignoreStopsUntil) return;
      refresh();
      if (!isTarget(id)) return;
      if (p.code !== null && p.code !== 0) {
        const code = p.code;
        setTimeout(() => {
          if (!leaseOf(id).ended)
            logLine('warn', `yayın koptu, kiralama sürüyor (kod ${code}${p.reason ? `: ${p.reason}` : ''}). Yeniden bağlanılıyor`);
        }, STOP_LOG_DELAY_MS);
      }
      const drop = p.code === STOP_NO_VIDEO || p.code === STOP_FROZEN;
      const at = leaseOf(id).liveAt;
      const liveFor = at === undefined ? 0 : Date.now() - at;
      if (p.frames > 0 && (!drop || liveFor >= FRESH_AFTER_MS)) clearStopFailures(id);
      if (!(drop && stepDownFor(id, p.bitrateKbps, p.code === STOP_FROZEN))) {
        const n = countStopFailure(id);
        if (n > STOP_FAILURES) {
          failLease(id, drop ? 'no_video' : 'machine_unreachable');
          return;
        }
      }
      if (drop && p.fullscreen) restoreFullscreenLater(id);
      markConnecting(id);
      cancelWaits(id);
      startTimer(id, drop ? RECONNECT_DROP_MS : RECONNECT_OTHER_MS, () => {
        if (orchestration.streaming === id) void connectLease(id, { automatic: true });
      });
      return;
    }
    case 'failed':
      if (leaseOf(id).running) return;
      markFailed(id, 'unknown');
      return;
    case 'connecting':
      markConnecting(id);
      return;
    case 'live': {
      clearRelinks(id);
      markLive(id);
      if (leaseOf(id).fullscreenRestore) restoreFullscreen(id);
      if (!isTarget(id)) return;
      const since = Date.parse(leaseOf(id).liveSince ?? '');
      const ago = Number.isNaN(since) ? 0 : Math.max(0, Date.now() - since);
      service
        .activate(id, ago)
        .then((a) => a?.status === 'active' && refresh())
        .catch(() => {});
      return;
    }
    default:
      return;
  }
}

// ---- realtime lease topics -------------------------------------------------------------------

const CANCEL_REASONS: Record<string, FailureReason> = { panel: 'unknown', uninstalled: 'unknown', session: 'no_session' };

export function handleLeaseEvent(m: EventMessage) {
  const id = typeof m.data.leaseId === 'string' ? m.data.leaseId : undefined;
  if (!id) return;
  switch (m.topic) {
    case 'lease.ready':
      countReadyEvent(id);
      if (isTarget(id) && leaseOf(id).state === 'failed' && leaseOf(id).failure === 'machine_unreachable') void connectLease(id);
      return;
    case 'lease.activated':
      if (isTarget(id)) refresh();
      return;
    case 'lease.cancelled': {
      if (orchestration.streaming !== id && !isTarget(id)) return;
      const host = leaseOf(id).host;
      ignoreOwnStops();
      if (orchestration.streaming === id) setStreaming(undefined);
      void native.streamStop(host !== undefined, host).catch(() => {});
      dropLiveSince(id);
      if (m.data.endReason === 'renter') {
        if (leaseOf(id).state !== 'failed') markEnded(id);
      } else {
        const reason = CANCEL_REASONS[String(m.data.endReason)] ?? 'link_failed';
        markFailed(id, reason);
      }
      refresh();
      return;
    }
    case 'lease.ended':
      if (orchestration.streaming !== id && !isTarget(id)) return;
      if (orchestration.streaming === id) void stopOwnStream(false);
      markEnded(id);
      refresh();
      return;
  }
}

let eventsInstalled = false;
/** Offers every realtime message to the orchestrator; once for the page's life. */
export function followLeaseEvents() {
  if (eventsInstalled) return;
  eventsInstalled = true;
  subscribeEvents(handleLeaseEvent);
}

/** Sign-out, hiding to the tray, an update: the lease on screen is left, or the stream stopped. */
export async function stopAllLeases() {
  const id = orchestration.target ?? orchestration.streaming;
  if (id) leaveLease(id);
  else await native.streamStop(false).catch(() => {});
}


/** The identity card's repair: forget the host's changed identity and connect again. */
export async function repairIdentity(id: string) {
  const host = takeIdentityHost(id);
  if (host === undefined) return;
  await native.streamForgetHost(host);
  allowLease(id);
  await connectLease(id);
}

/** Settings applied while live: stop and connect the target lease again with them. */
export async function reconnectLease(id: string) {
  if (!isTarget(id)) return;
  cancelWaits(id);
  markConnecting(id);
  if (orchestration.streaming === id) await stopOwnStream(false);
  await sleep(id, 300);
  await connectLease(id);
}
