// The live stream figures of the header, and the keyboard swallowing while the surface has the keys.
import { useEffect, useState } from 'react';
import { inShell } from '../native/bridge';
import { native, type RecentMetrics } from '../native/commands';

export const FIGURES_MS = 1000;

/** Read at once and then every second while `live`; undefined until the native side has figures. */
export function useLiveFigures(live: boolean): RecentMetrics | undefined {
  const [figures, setFigures] = useState<RecentMetrics | undefined>();
  useEffect(() => {
    setFigures(undefined);
    if (!live || !inShell()) return;
    let gone = false;
    const read = () =>
      void native.streamMetrics().then((m) => {
        if (!gone) setFigures(m);
      });
    read();
    const timer = setInterval(read, FIGURES_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [live]);
  return figures;
}

/** While on, no page control sees a key: they are meant for the machine. */
export function useKeyboardSwallow(on: boolean) {
  useEffect(() => {
    if (!on) return;
    (document.activeElement as HTMLElement | null)?.blur?.();
    const swallow = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const kinds = ['keydown', 'keyup', 'keypress'] as const;
    for (const k of kinds) window.addEventListener(k, swallow, true);
    return () => {
      for (const k of kinds) window.removeEventListener(k, swallow, true);
    };
  }, [on]);
}

/** The placeholder's size inside the free area: 16:9, 26 px of frame per axis. */
export function streamAreaSize(availableWidth: number, availableHeight: number): { width: number; height: number } | undefined {
  const w = Math.floor(Math.min(availableWidth - 26, ((availableHeight - 26) * 16) / 9));
  if (!(w > 0)) return undefined;
  return { width: w, height: Math.round((w * 9) / 16) };
}
