// The fixed-size stage of the signed-in screens, scaled to the window.
import { useEffect, useState, type RefObject } from 'react';

export const STAGE_WIDTH = 1054;
export const STAGE_HEIGHT = 800;

/** Scale of the stage in a window; close enough to 1 is exactly 1 so text stays crisp. */
export function stageScale(width: number, height: number): number {
  const s = Math.min(width / STAGE_WIDTH, height / STAGE_HEIGHT);
  return s >= 0.995 && s <= 1.02 ? 1 : s;
}

const placers = new Set<() => void>();

/** The stream view registers how to place the native surface again after the stage moved. */
export function onStageChanged(place: () => void): () => void {
  placers.add(place);
  return () => placers.delete(place);
}

const syncers = new Set<() => void>();

/**
 * Brings every stage to the window's current size at once. The window's size changes before the
 * browser sends its resize event, so a box read in between (a timer, a scroll, an observer) would
 * see the stage at the old scale in the new window: anything that reads a box on the stage calls
 * this first.
 */
export function syncStage(): void {
  for (const s of [...syncers]) s();
}

/**
 * The stage's scale, also written straight into the stage's `--stage-scale` (here, not in the
 * render): the surface is placed from the layout, and a box read before React has drawn the new
 * scale would be one of the old size at the new position.
 */
export function useStageScale(stage: RefObject<HTMLElement | null>): number {
  const [scale, setScale] = useState(() => stageScale(window.innerWidth, window.innerHeight));
  useEffect(() => {
    const update = () => {
      const next = stageScale(window.innerWidth, window.innerHeight);
      const el = stage.current;
      if (el && el.style.getPropertyValue('--stage-scale') !== String(next)) el.style.setProperty('--stage-scale', String(next));
      setScale(next);
    };
    syncers.add(update);
    window.addEventListener('resize', update);
    const ro = new ResizeObserver(update);
    ro.observe(document.documentElement);
    return () => {
      syncers.delete(update);
      window.removeEventListener('resize', update);
      ro.disconnect();
    };
  }, [stage]);
  useEffect(() => {
    for (const p of [...placers]) p();
  }, [scale]);
  return scale;
}
