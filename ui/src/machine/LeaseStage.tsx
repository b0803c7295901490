// The lease's stream area on the machine page: placeholder, connecting, cards, fullscreen keys.
import { useEffect, useRef, useState } from 'react';
import type { Lease } from '../api/records';
import { useTexts } from '../i18n/texts';
import { Spinner } from '../components/ui';
import { cn } from '../components/cn';
import { followNativeFullscreen, fullscreenActive, parseHotkey, setFullscreen, useFullscreenFlag, useStreamCapture } from '../native/streamEvents';
import { listen } from '../native/bridge';
import { useBannerSlot } from '../stream/banners';
import { streamAreaSize, useKeyboardSwallow } from '../stream/liveFigures';
import { connectionStateOf, heldFullscreenPending, leaveLease, useLeaseStore } from '../stream/leaseState';
import { connectLease, registerSurfacePreparer } from '../stream/orchestrator';
import { dismissFullscreenHint, fullscreenKey, prepareSurfaceOf, useHintDismissed, useSurfacePlacement } from '../stream/surface';
import { useTransferPanel } from '../stream/transferPanel';
import { heldModifiers } from '../shell/leases';
import { useAnyDialogOpen } from '../components/dialogCounter';
import { useWindowHidden } from '../app/windowHidden';
import { FailureCard, IdentityDialog } from './LeaseCards';

export const END_WARNING_MS = 60_000;

/** Fullscreen ends when the announced end moves, and once more per announced end in its last minute. */
function useLeaveFullscreenNearEnd(scheduledEndAt: string | null) {
  const announced = useRef(scheduledEndAt);
  const warned = useRef<string | null>(null);
  useEffect(() => {
    if (announced.current !== scheduledEndAt) {
      announced.current = scheduledEndAt;
      void setFullscreen(false);
    }
    const end = Date.parse(scheduledEndAt ?? '');
    if (Number.isNaN(end)) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = () => {
      const wait = end - END_WARNING_MS - Date.now();
      if (wait > 0) {
        // long waits in steps: a timer cannot hold more than about 24 days
        timer = setTimeout(check, Math.min(wait, 86_400_000));
        return;
      }
      if (warned.current === scheduledEndAt) return;
      warned.current = scheduledEndAt;
      void setFullscreen(false);
    };
    check();
    return () => clearTimeout(timer);
  }, [scheduledEndAt]);
}

/** The lease's stage: connects it while shown and leaves it when the page shows something else. */
export function LeaseStage({
  lease,
  machineId,
  machineName,
  machineOffline,
  onFrameWidth,
}: {
  lease: Lease;
  machineId: string;
  machineName: string;
  machineOffline: boolean;
  onFrameWidth: (width: number | undefined) => void;
}) {
  const t = useTexts();
  const state = useLeaseStore((s) => s.lease(lease.id).state);
  const reason = useLeaseStore((s) => s.lease(lease.id).failure);
  const paused = useLeaseStore((s) => s.paused);
  const box = useRef<HTMLDivElement>(null);
  const dialogOpen = useAnyDialogOpen();
  const fullscreen = useFullscreenFlag();
  useSurfacePlacement(box, state, dialogOpen, fullscreen);
  const capture = useStreamCapture();
  const capturing = capture && state === 'live' && !fullscreen;
  useKeyboardSwallow(capturing);
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | undefined>();
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const fit = () => {
      const next = streamAreaSize(el.clientWidth, el.clientHeight);
      if (next) setSize((old) => (old && old.width === next.width && old.height === next.height ? old : next));
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // the frame around the placeholder, 26 px wider than it; the header bar takes the same width
  const frame = !fullscreen && size ? { width: size.width + 26, height: size.height + 26 } : undefined;
  useEffect(() => onFrameWidth(frame?.width), [frame?.width]);
  useEffect(() => () => onFrameWidth(undefined), []);
  useTransferPanel(state === 'live');
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const next = fullscreenKey(e, heldModifiers, fullscreenActive(), connectionStateOf(lease.id) === 'live');
      if (next === undefined) return;
      e.preventDefault();
      if (!next) dismissFullscreenHint();
      void setFullscreen(next);
    };
    window.addEventListener('keydown', onKey);
    let release: (() => void) | undefined;
    let gone = false;
    listen('stream:hotkey', (payload) => {
      const key = parseHotkey(payload);
      if (key?.kind === 'fullscreen') followNativeFullscreen(key.on);
      else if (key?.kind === 'enter-fullscreen') {
        if (connectionStateOf(lease.id) === 'live') void setFullscreen(true);
      } else if (key?.kind === 'exit-fullscreen') {
        dismissFullscreenHint();
        void setFullscreen(false);
      } else if (key?.kind === 'dismiss-fullscreen-hint') dismissFullscreenHint();
    })
      .then((r) => (gone ? r() : (release = r)))
      .catch(() => {
        // without the hotkey event the page keys still work
      });
    return () => {
      gone = true;
      window.removeEventListener('keydown', onKey);
      release?.();
    };
  }, [lease.id]);
  useLeaveFullscreenNearEnd(lease.scheduledEndAt);
  const hintDismissed = useHintDismissed();
  useBannerSlot('hint', fullscreen && !hintDismissed ? { primary: t.fullscreenHint, secondary: t.fullscreenHintDismiss, tone: 'neutral' } : undefined);
  useBannerSlot('status', fullscreen && state !== 'live' ? { primary: t.connecting, secondary: machineName, tone: 'neutral' } : undefined);
  useEffect(() => {
    const id = lease.id;
    const release = registerSurfacePreparer(() => prepareSurfaceOf(box.current));
    return () => {
      release();
      leaveLease(id);
      if (!heldFullscreenPending()) void setFullscreen(false);
    };
  }, [lease.id]);
  const hidden = useWindowHidden();
  useEffect(() => {
    if (state === 'idle' && box.current && !hidden && !paused) void connectLease(lease.id, { machineId });
  }, [state, hidden, paused, lease.id, machineId]);
  return (
    <div ref={area} className={cn('flex h-full w-full items-center justify-center', fullscreen && 'bg-black')} data-testid="stream-area">
      <div
        className={cn(
          'rounded-xl border p-3',
          fullscreen ? 'h-full w-full border-transparent p-0' : capturing ? 'border-cyan-400 bg-cyan-400/10' : state === 'live' ? 'border-cyan-500/30 bg-cyan-500/5' : 'border-white/10',
        )}
        style={frame}
        data-capture={capturing}
        data-testid="stream-frame"
      >
        <div ref={box} className="flex h-full w-full items-center justify-center rounded-xl bg-black" data-testid="stream-stage" data-state={state}>
          {state === 'failed' ? (
            <FailureCard lease={lease} machineId={machineId} reason={reason} offline={machineOffline} />
          ) : paused && state === 'idle' ? (
            <div className="text-[14px] text-gray-300">{t.pausedForUpdate}</div>
          ) : state !== 'live' ? (
            <div className="flex flex-col items-center gap-3">
              <Spinner />
              <div className="text-[14px] text-gray-300">{t.connecting}</div>
            </div>
          ) : null}
          <IdentityDialog lease={lease} />
        </div>
      </div>
    </div>
  );
}
