// Invite codes: four letters, a dash, four digits, from alphabets without look-alikes.
import type { InputScope, Lease } from '../api/records';

export const CODE_LETTERS = 'ACDEFGHJKLMNPRTUVXYZ';
export const CODE_DIGITS = '23456789';
export const CODE_LENGTH = 8;

/** The characters a typed text contributes: letters first, then digits, at most eight. */
export function takeCode(text: string): string {
  let taken = '';
  for (const c of text.toUpperCase()) {
    if (taken.length >= CODE_LENGTH) break;
    if ((taken.length < 4 ? CODE_LETTERS : CODE_DIGITS).includes(c)) taken += c;
  }
  return taken;
}

export function showCode(taken: string): string {
  return taken.length > 4 ? `${taken.slice(0, 4)}-${taken.slice(4)}` : taken;
}

/** The code after a keystroke; deleting the dash also drops the character before it. */
export function nextCode(prevTaken: string, typed: string): string {
  const taken = takeCode(typed);
  if (taken === prevTaken && typed.length < showCode(prevTaken).length) return taken.slice(0, -1);
  return taken;
}

export const SCOPES: readonly InputScope[] = ['view', 'gamepad', 'full'];

function guestOf(l: Lease): { username?: string; inputScope?: InputScope } | undefined {
  const fromList = Array.isArray(l.participants) ? l.participants.find((p) => p?.role === 'guest') : undefined;
  return (l.guest ?? fromList) as { username?: string; inputScope?: InputScope } | undefined;
}

/** The guest's record, read from `guest` or from `participants`. */
export function leaseGuest(l: Lease): { username: string; inputScope: InputScope | undefined } | undefined {
  const g = guestOf(l);
  if (!g) return undefined;
  const other = Array.isArray(l.participants) ? l.participants.find((p) => p?.role === 'guest') : undefined;
  const username = typeof g.username === 'string' ? g.username : typeof (other as { username?: unknown })?.username === 'string' ? (other as { username: string }).username : '';
  return { username, inputScope: SCOPES.includes(g.inputScope as InputScope) ? g.inputScope : undefined };
}

/** What this user's input may do on a machine page: a guest's granted scope ("view" when missing), else full. */
export function effectiveScope(l: Lease | undefined): InputScope {
  if (!l || l.role !== 'guest') return 'full';
  return leaseGuest(l)?.inputScope ?? 'view';
}
