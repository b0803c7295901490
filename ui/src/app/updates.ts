// When the UI asks the shell for updates: at boot, hourly, on focus, on app:shown,
// when the event socket goes live (each at most once a minute) and at once on a release event.
import { useSyncExternalStore } from 'react';
import { inShell, listen, shellWindow } from '../native/bridge';
import { native } from '../native/commands';

/** What update_check answers for a release worth installing. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  forced: boolean;
}

/** The payload of update:progress, in bytes. */
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

function asUpdateInfo(v: unknown): UpdateInfo | null {
  if (!v || typeof v !== 'object') return null;
  const u = v as Record<string, unknown>;
  if (typeof u.version !== 'string' || typeof u.currentVersion !== 'string') return null;
  return {
    version: u.version,
    currentVersion: u.currentVersion,
    notes: typeof u.notes === 'string' ? u.notes : null,
    forced: u.forced === true,
  };
}

export const UPDATE_EVERY_MS = 3_600_000;
export const UPDATE_THROTTLE_MS = 60_000;

let lastStartedAt: number | undefined;
let offered: UpdateInfo | null = null;
const listeners = new Set<() => void>();

/** The update the last check offered (null for none); the update card reads it. */
export function useOfferedUpdate(): UpdateInfo | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => offered,
  );
}

/** The last check's update; a failed check leaves it and answers none. */
export async function checkForUpdate({ throttled = true } = {}): Promise<UpdateInfo | null> {
  if (!inShell()) return null;
  const now = Date.now();
  if (throttled && lastStartedAt !== undefined && now - lastStartedAt < UPDATE_THROTTLE_MS) return offered;
  lastStartedAt = now;
  const result = await native.updateCheck();
  if (result === undefined) return null;
  offered = asUpdateInfo(result);
  for (const l of [...listeners]) l();
  return offered;
}

/** Runs update_install with progress; its failure reaches the caller. */
export async function installUpdate(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const release = await listen('update:progress', (payload) => {
    const p = payload as Partial<UpdateProgress> | null;
    if (!p || typeof p.downloaded !== 'number') return;
    onProgress({ downloaded: p.downloaded, total: typeof p.total === 'number' ? p.total : null });
  });
  try {
    await native.updateInstall();
  } finally {
    release();
  }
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
