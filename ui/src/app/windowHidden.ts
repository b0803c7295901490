// Whether the main window is hidden to the tray. Screens that connect a stream read it through a
// hook, so showing the window again wakes them.
import { useSyncExternalStore } from 'react';

let hidden = false;
const listeners = new Set<() => void>();

export const windowHidden = () => hidden;

export function setWindowHidden(value: boolean) {
  if (hidden === value) return;
  hidden = value;
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export const useWindowHidden = () => useSyncExternalStore(subscribe, windowHidden);
