import { useSyncExternalStore } from 'react';

// Dialogs and popups open right now; the stream view hides the native surface while any is.
let count = 0;
const listeners = new Set<() => void>();

function notify() {
  for (const l of [...listeners]) l();
}

export function openDialogCount(): number {
  return count;
}

/** Takes one count; the returned release gives it back once. */
export function holdDialog(): () => void {
  count += 1;
  notify();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    count = Math.max(0, count - 1);
    notify();
  };
}

export function useAnyDialogOpen(): boolean {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => count > 0,
  );
}
