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

/**
 * The stage's scale, also written straight into the stage's `--stage-scale` in the resize
 * handler: the surface is placed from the layout in a later frame, and by then React may not have
 * drawn the new scale yet (a box of the old size at the new position).
 */
export function useStageScale(stage: RefObject<HTMLElement | null>): number {
  const [scale, setScale] = useState(() => stageScale(window.innerWidth, window.innerHeight));
  useEffect(() => {
    const update = () => {
      const next = stageScale(window.innerWidth, window.innerHeight);
      stage.current?.style.setProperty('--stage-scale', String(next));
      setScale(next);
    };
    window.addEventListener('resize', update);
    const ro = new ResizeObserver(update);
    ro.observe(document.documentElement);
    return () => {
      window.removeEventListener('resize', update);
      ro.disconnect();
    };
  }, [stage]);
  useEffect(() => {
    for (const p of [...placers]) p();
  }, [scale]);
  return scale;
}
