// Placing the native stream surface over the page's stream placeholder.
import { useEffect, useRef, useSyncExternalStore, type RefObject } from 'react';
import { inShell } from '../native/bridge';
import { logLine, native, type SurfaceRect } from '../native/commands';
import { logWarn } from '../app/log';
import { onStageChanged, syncStage } from '../shell/stage';
import type { ConnectionState } from './leaseState';

export const MIN_SURFACE_PX = 64;
export const REMEASURE_MS = [120, 400, 1200];
const PREPARE_FRAMES = 30;
export const SETTLE_PX = 2;
export const SETTLE_FRAMES = 20;

export const usable = (r: SurfaceRect | undefined): r is SurfaceRect => !!r && r.width >= MIN_SURFACE_PX && r.height >= MIN_SURFACE_PX;
const same = (a: SurfaceRect | undefined, b: SurfaceRect) => !!a && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

/** Two measurements of a box that is no longer moving. */
export const settled = (a: SurfaceRect, b: SurfaceRect) =>
  Math.abs(a.x - b.x) <= SETTLE_PX && Math.abs(a.y - b.y) <= SETTLE_PX && Math.abs(a.width - b.width) <= SETTLE_PX && Math.abs(a.height - b.height) <= SETTLE_PX;

/** The element's box in device pixels, with the stage already at the window's size. */
export function deviceRect(el: Element): SurfaceRect {
  syncStage();
  const r = el.getBoundingClientRect();
  const k = window.devicePixelRatio || 1;
  return { x: Math.round(r.left * k), y: Math.round(r.top * k), width: Math.round(r.width * k), height: Math.round(r.height * k) };
}

let lastPlaced: SurfaceRect | undefined;
let hideGeneration = 0;

export function hideSurface(reason = 'belirtilmedi', covered = false) {
  hideGeneration++;
  lastPlaced = undefined;
  void native.streamHideSurface(reason, covered);
}

/** Before a start: the surface goes where the placeholder is, still hidden. */
export function prepareSurfaceOf(el: Element | null): Promise<void> {
  if (!inShell() || !el) return Promise.resolve();
  const gen = hideGeneration;
  return new Promise((resolve) => {
    let frames = 0;
    let rect: SurfaceRect | undefined;
    const step = () => {
      if (gen !== hideGeneration) return resolve();
      rect = deviceRect(el);
      if (usable(rect)) {
        lastPlaced = undefined;
        void native.streamPrepareSurface(rect).finally(resolve);
        return;
      }
      if (++frames >= PREPARE_FRAMES) {
        logWarn('[pelsar] yayın alanı ölçülemedi', rect);
        return resolve();
      }
      requestAnimationFrame(step);
    };
    step();
  });
}

function place(rect: SurfaceRect) {
  if (same(lastPlaced, rect)) return false;
  lastPlaced = rect;
  void native.streamSetSurface(rect);
  return true;
}

/**
 * Shows the surface while the lease is live, no dialog is open and the page is not in fullscreen;
 * otherwise hides it with the first reason that applies.
 */
export function useSurfacePlacement(box: RefObject<HTMLElement | null>, state: ConnectionState, dialogOpen: boolean, fullscreen: boolean) {
  const show = state === 'live' && !dialogOpen && !fullscreen;
  const shown = useRef(false);
  useEffect(() => {
    if (!inShell()) return;
    if (!show) {
      const reason = !box.current ? 'yüzey elemanı yok' : state !== 'live' ? `yayın ${state}` : dialogOpen ? 'overlay açık' : 'tam ekran';
      if (shown.current || state === 'idle' || state === 'failed' || dialogOpen) hideSurface(reason, state === 'live' && !!box.current && dialogOpen);
      shown.current = false;
      return;
    }
    shown.current = true;
    logLine('info', 'yüzey gösterilecek: yayın canlı');
    const timers: ReturnType<typeof setTimeout>[] = [];
    let frame = 0;
    let placedOnce = false;
    const placeNow = (rect: SurfaceRect) => {
      placedOnce = true;
      if (!place(rect)) return;
      for (const t of timers.splice(0)) clearTimeout(t);
      for (const ms of REMEASURE_MS) timers.push(setTimeout(remeasure, ms));
    };
    const remeasure = () => {
      const el = box.current;
      if (!el) return;
      const rect = deviceRect(el);
      if (usable(rect)) placeNow(rect);
    };
    const measure = () => {
      cancelAnimationFrame(frame);
      if (placedOnce) {
        frame = requestAnimationFrame(remeasure);
        return;
      }
      // the first placement waits until the box stops moving (layout and scale transitions)
      let previous: SurfaceRect | undefined;
      let frames = 0;
      const step = () => {
        const el = box.current;
        if (!el) return;
        const rect = deviceRect(el);
        frames++;
        if ((usable(rect) && previous && settled(previous, rect)) || frames > SETTLE_FRAMES) {
          if (usable(rect)) placeNow(rect);
          return;
        }
        previous = rect;
        frame = requestAnimationFrame(step);
      };
      frame = requestAnimationFrame(step);
    };
    lastPlaced = undefined;
    measure();
    const ro = new ResizeObserver(measure);
    if (box.current) ro.observe(box.current);
    window.addEventListener('resize', measure);
    window.addEventListener('scroll', measure, true);
    const stopStage = onStageChanged(measure);
    return () => {
      cancelAnimationFrame(frame);
      for (const t of timers) clearTimeout(t);
      ro.disconnect();
      window.removeEventListener('resize', measure);
      window.removeEventListener('scroll', measure, true);
      stopStage();
    };
  }, [show, state, dialogOpen, fullscreen, box]);
  useEffect(
    () => () => {
      if (inShell()) hideSurface('yüzey sökülüyor');
    },
    [],
  );
}

/** Alt+F toggles fullscreen (entering only while live), Alt+Q leaves it; Ctrl and AltGr never count. */
export function fullscreenKey(e: Pick<KeyboardEvent, 'code' | 'altKey' | 'ctrlKey' | 'repeat'>, held: ReadonlySet<string>, on: boolean, live: boolean): boolean | undefined {
  if (e.repeat || !e.altKey || e.ctrlKey || held.has('AltRight') || held.has('ControlLeft') || held.has('ControlRight')) return undefined;
  if (e.code === 'KeyF') return on ? false : live ? true : undefined;
  if (e.code === 'KeyQ' && on) return false;
  return undefined;
}

// ---- fullscreen hint ---------------------------------------------------------

let hintDismissed = false;
const hintListeners = new Set<() => void>();

/** Once dismissed, the hint is not offered again until the page reloads. */
export function dismissFullscreenHint() {
  if (hintDismissed) return;
  hintDismissed = true;
  for (const l of [...hintListeners]) l();
}

export function useHintDismissed(): boolean {
  return useSyncExternalStore(
    (l) => {
      hintListeners.add(l);
      return () => hintListeners.delete(l);
    },
    () => hintDismissed,
  );
}
