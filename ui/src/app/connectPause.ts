// The update pause of lease connections: while it is set, no lease connects (an update is being
// installed, or about to be).
import { useSyncExternalStore } from 'react';

let paused = false;
const listeners = new Set<() => void>();

export function setConnectPaused(value: boolean) {
  if (paused === value) return;
  paused = value;
  for (const l of [...listeners]) l();
}

export function isConnectPaused(): boolean {
  return paused;
}

export function useConnectPaused(): boolean {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => paused,
  );
}
