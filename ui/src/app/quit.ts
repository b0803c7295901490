// Quitting the app from the UI: one quit at a time, with the closing overlay shown meanwhile.
import { useSyncExternalStore } from 'react';
import { inShell, shellWindow } from '../native/bridge';
import { native } from '../native/commands';
import { logError } from './log';

let quitting = false;
const listeners = new Set<() => void>();

function set(v: boolean) {
  quitting = v;
  for (const l of [...listeners]) l();
}

export function isQuitting() {
  return quitting;
}

export function useQuitting(): boolean {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => quitting,
  );
}

export async function quitApp(): Promise<void> {
  if (quitting || !inShell()) return;
  set(true);
  try {
    await native.appExit();
  } catch {
    logError('[pelsar] kapanış komutu düştü, pencere kapatılıyor');
    try {
      await shellWindow.destroy();
    } catch {
      set(false);
    }
  }
}
