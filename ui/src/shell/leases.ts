// The signed-in shell's view of the user's leases: their saved order, the lease-switch
// hotkeys and the clock texts of the tabs.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useQuery } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { leaseOrder, orderLeases } from '../settings/settings';
import { localeOf, useLang } from '../i18n/lang';
import { useSession } from '../session/session';

export const MAX_SWITCH = 9;

export function switchCount(leaseCount: number): number {
  return leaseCount < 2 ? 0 : Math.min(leaseCount, MAX_SWITCH);
}

export function useActiveLeases(): Lease[] {
  const session = useSession();
  const { data } = useQuery({ queryKey: keys.activeLeases, queryFn: service.activeLeases, enabled: !!session });
  return useMemo(() => (session && Array.isArray(data) ? data : []), [session, data]);
}

export function useLeaseOrder(): string[] {
  return useSyncExternalStore(
    (l) => leaseOrder.subscribe(l),
    () => leaseOrder.get(),
  );
}

export function useOrderedLeases(): Lease[] {
  const leases = useActiveLeases();
  const order = useLeaseOrder();
  const lang = useLang();
  return useMemo(() => orderLeases(leases, order, localeOf(lang)), [leases, order, lang]);
}

const pad = (n: number) => String(n).padStart(2, '0');

/** mm:ss below an hour, h:mm:ss from one hour. */
export function countdownText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const rest = `${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
  return h > 0 ? `${h}:${rest}` : rest;
}

/** Always h:mm:ss. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 3600)}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

// ---- held modifiers ---------------------------------------------------------------

const MODIFIERS = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight']);
export const heldModifiers = new Set<string>();

/** Seen before any other handler; emptied when the window loses focus. */
export function trackModifiers(target: Window = window): () => void {
  const down = (e: KeyboardEvent) => MODIFIERS.has(e.code) && heldModifiers.add(e.code);
  const up = (e: KeyboardEvent) => heldModifiers.delete(e.code);
  const clear = () => heldModifiers.clear();
  target.addEventListener('keydown', down, true);
  target.addEventListener('keyup', up, true);
  target.addEventListener('blur', clear);
  return () => {
    target.removeEventListener('keydown', down, true);
    target.removeEventListener('keyup', up, true);
    target.removeEventListener('blur', clear);
  };
}

/** The lease number an Alt+digit key-down switches to, or undefined when the key is not taken. */
export function switchDigit(e: Pick<KeyboardEvent, 'code' | 'repeat'>, count: number): number | undefined {
  if (e.repeat) return undefined;
  const m = /^Digit([1-9])$/.exec(e.code);
  if (!m) return undefined;
  if (!heldModifiers.has('AltLeft') || heldModifiers.has('AltRight')) return undefined;
  if (heldModifiers.has('ControlLeft') || heldModifiers.has('ControlRight')) return undefined;
  const n = Number(m[1]);
  return n <= count ? n : undefined;
}

/** The clock, ticking every second while active. */
export function useNow(active = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}
