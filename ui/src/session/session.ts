// The signed-in session: held in memory, saved in the native secret store
// (or local storage outside the shell), ended by the user or by the service.
import { useSyncExternalStore } from 'react';
import type { SessionRecord } from '../api/records';
import { ApiError } from '../api/client';
import { service } from '../api/catalogue';
import { inShell } from '../native/bridge';
import { native } from '../native/commands';
import { readRaw, removeRaw, writeRaw } from '../settings/storage';
import { KEYS } from '../settings/settings';
import { logError, logWarn } from '../app/log';
import { stopCurrentStream } from '../app/streamControl';

export type SignOutReason = 'session_revoked' | 'renter_blocked' | 'expired';

let current: SessionRecord | undefined;
let reason: SignOutReason | undefined;
// Counts sign-ins and sign-outs: one made while the stored session is read wins over it.
let changes = 0;
const listeners = new Set<() => void>();
const clearHooks = new Set<() => void>();

/** A stored text is a session only when it is an object with a text `token`. */
export function parseSession(text: unknown): SessionRecord | undefined {
  if (typeof text !== 'string') return undefined;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) && typeof v.token === 'string' ? (v as SessionRecord) : undefined;
  } catch {
    return undefined;
  }
}

function notify() {
  for (const l of [...listeners]) l();
}

export function getSession(): SessionRecord | undefined {
  return current;
}
export function getSignOutReason(): SignOutReason | undefined {
  return reason;
}
export function subscribeSession(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export function useSession(): SessionRecord | undefined {
  return useSyncExternalStore(subscribeSession, getSession, getSession);
}
export function useSignOutReason(): SignOutReason | undefined {
  return useSyncExternalStore(subscribeSession, getSignOutReason, getSignOutReason);
}

/** Cached data that belongs to the signed-in user is dropped when the session is cleared. */
export function onSessionCleared(hook: () => void): () => void {
  clearHooks.add(hook);
  return () => clearHooks.delete(hook);
}

async function save(record: SessionRecord | undefined) {
  if (!inShell()) {
    if (record) writeRaw(KEYS.session, JSON.stringify(record));
    else removeRaw(KEYS.session);
    return;
  }
  try {
    if (record) await native.sessionSet(JSON.stringify(record));
    else await native.sessionClear();
  } catch {
    logError('[pelsar] oturum kaydedilemedi');
  }
}

/**
 * Reads the stored session. The secret store may take long to answer (a keyring waiting to be
 * unlocked), so boot does not wait for this before drawing; `beforePublish` runs with the session
 * in memory but before subscribers (the route guards) hear of it. A sign-in or sign-out made
 * while it reads wins over what is read.
 */
export async function loadSession(beforePublish?: () => Promise<void>): Promise<void> {
  const changesAtStart = changes;
  const overtaken = () => changes !== changesAtStart;
  let loaded: SessionRecord | undefined;
  if (!inShell()) {
    loaded = parseSession(readRaw(KEYS.session));
  } else {
    try {
      loaded = parseSession(await native.sessionGet());
    } catch {
      logWarn('[pelsar] oturum okunamadı');
    }
    const leftover = readRaw(KEYS.session);
    if (leftover !== null) {
      removeRaw(KEYS.session);
      const moved = parseSession(leftover);
      if (!loaded && moved && !overtaken()) {
        loaded = moved;
        await save(moved);
      }
    }
  }
  if (overtaken()) return;
  current = loaded;
  if (beforePublish) await beforePublish();
  notify();
}

export async function setSession(record: SessionRecord): Promise<void> {
  changes++;
  current = record;
  reason = undefined;
  notify();
  await save(record);
}

export async function clearSession(): Promise<void> {
  changes++;
  current = undefined;
  for (const h of [...clearHooks]) h();
  notify();
  await save(undefined);
}

/** The user's own sign-out. */
export async function signOut(): Promise<void> {
  await stopCurrentStream();
  try {
    await service.logout();
  } catch {
    // the local session goes anyway
  }
  await clearSession();
}

export function reasonFromCode(code: string | undefined): SignOutReason {
  return code === 'session_revoked' ? 'session_revoked' : code === 'renter_blocked' ? 'renter_blocked' : 'expired';
}

/** Sign-out forced by the service; does nothing without a session. Answers whether it signed out. */
export function forceSignOut(err: unknown): boolean {
  if (!current) return false;
  reason = reasonFromCode(err instanceof ApiError ? err.code : undefined);
  void clearSession();
  void stopCurrentStream();
  return true;
}
