// When the UI asks the shell for updates: at boot, hourly, on focus, on app:shown,
// when the event socket goes live (each at most once a minute) and at once on a release event.
import { useSyncExternalStore } from 'react';
import { inShell, listen, shellWindow } from '../native/bridge';
import { native } from '../native/commands';

export const UPDATE_EVERY_MS = 3_600_000;
export const UPDATE_THROTTLE_MS = 60_000;

let lastStartedAt: number | undefined;
let offered: unknown = null;
const listeners = new Set<() => void>();

/** The update the last check offered (null for none); the update card reads it. */
export function useOfferedUpdate(): unknown {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => offered,
  );
}

export async function checkForUpdate({ throttled = true } = {}): Promise<unknown> {
  if (!inShell()) return null;
  const now = Date.now();
  if (throttled && lastStartedAt !== undefined && now - lastStartedAt < UPDATE_THROTTLE_MS) return offered;
  lastStartedAt = now;
  const result = await native.updateCheck();
  offered = result ?? null;
  for (const l of [...listeners]) l();
  return offered;
}

export function startUpdateMonitors() {
  if (!inShell()) return;
  setInterval(() => void checkForUpdate(), UPDATE_EVERY_MS);
  void shellWindow.onFocusChanged((focused) => {
    if (focused) void checkForUpdate();
  });
  void listen('app:shown', () => void checkForUpdate());
}

export function resetUpdateChecksForTest() {
  lastStartedAt = undefined;
  offered = null;
}
