import { describe, expect, it, vi } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { handleEvent, subscribeEvents } from './events';

function setup() {
  const client = new QueryClient();
  const keys = [['active-leases'], ['lease-history', ''], ['balance'], ['topup-history'], ['renter-machine', 'm1'], ['renter-machine', 'm2'], ['renter-machines', {}], ['profile']];
  for (const k of keys) client.setQueryData(k, 1);
  const stale = () => client.getQueryCache().getAll().filter((q) => q.isStale()).map((q) => JSON.stringify(q.queryKey)).sort();
  return { client, stale };
}

describe('event handling', () => {
  it.each([
    ['lease.ended', { machineId: 'm1' }, ['["active-leases"]', '["balance"]', '["lease-history",""]', '["renter-machine","m1"]']],
    ['balance.changed', {}, ['["balance"]', '["topup-history"]']],
    ['renter.updated', {}, ['["profile"]']],
    ['unknown.topic', {}, []],
  ])('%s refreshes its area', (topic, data, expected) => {
    const { client, stale } = setup();
    handleEvent({ topic, data }, { queryClient: client, signOut: () => {} });
    expect(stale()).toEqual(expected);
  });

  it('resync refreshes everything except the machine lists', () => {
    const { client, stale } = setup();
    handleEvent({ topic: 'resync', data: {} }, { queryClient: client, signOut: () => {} });
    expect(stale()).not.toContain('["renter-machines",{}]');
    expect(stale()).toHaveLength(7);
  });

  it.each([
    ['new_login', 'session_revoked', 401],
    ['blocked', 'renter_blocked', 403],
    ['other', 'unauthorized', 401],
  ])('session.revoked %s signs out with %s', (reason, code, status) => {
    const signOut = vi.fn();
    handleEvent({ topic: 'session.revoked', data: { reason } }, { queryClient: new QueryClient(), signOut });
    const err = signOut.mock.calls[0][0] as ApiError;
    expect([err.code, err.status]).toEqual([code, status]);
  });

  it('a subscriber that throws does not stop the others', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const a = subscribeEvents(() => {
      throw new Error('boom');
    });
    const b = subscribeEvents((m) => seen.push(m.topic));
    handleEvent({ topic: 'lease.ready', data: {} }, { queryClient: new QueryClient(), signOut: () => {} });
    a();
    b();
    expect(seen).toEqual(['lease.ready']);
  });
});
