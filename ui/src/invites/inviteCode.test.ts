import { describe, expect, it } from 'vitest';
import type { Lease } from '../api/records';
import { effectiveScope, leaseGuest, nextCode, showCode, takeCode } from './inviteCode';

describe('invite codes', () => {
  it.each([
    ['ac1de2345', 'ACDE-2345'],
    ['acde-0159-2345', 'ACDE-5923'],
    ['b0b0acde', 'ACDE'],
    ['ACDE23456789', 'ACDE-2345'],
    ['', ''],
  ])('%j is taken as %j', (typed, shown) => expect(showCode(takeCode(typed))).toBe(shown));

  it('deleting the dash drops the character before it', () => {
    expect(showCode(nextCode('ACDE2', 'ACDE2'))).toBe('ACDE');
    expect(showCode(nextCode('ACDE2', 'ACDE-'))).toBe('ACDE');
    expect(showCode(nextCode('ACDE', 'ACDE2'))).toBe('ACDE-2');
  });

  const base = { role: 'guest', participants: [], guest: null } as unknown as Lease;
  it.each([
    ['a renter', { ...base, role: 'renter' }, 'full'],
    ['a guest without a scope', base, 'view'],
    ['a guest by the catalogue record', { ...base, guest: { username: 'ali', inputScope: 'gamepad' } }, 'gamepad'],
    ['a guest by the participants', { ...base, participants: [{ role: 'guest', inputScope: 'full', username: 'ali' }] }, 'full'],
    ['no lease', undefined, 'full'],
  ])('effective scope of %s', (_n, l, scope) => expect(effectiveScope(l as Lease | undefined)).toBe(scope));

  it('reads the guest from either record', () => {
    expect(leaseGuest({ ...base, participants: [{ role: 'guest', inputScope: 'view', username: 'veli' }] } as unknown as Lease)).toEqual({ username: 'veli', inputScope: 'view' });
    expect(leaseGuest({ ...base, guest: { username: 'ali', inputScope: 'odd' } } as unknown as Lease)).toEqual({ username: 'ali', inputScope: undefined });
    expect(leaseGuest(base)).toBeUndefined();
  });
});
