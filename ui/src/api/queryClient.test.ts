import { describe, expect, it } from 'vitest';
import { ApiError, NetworkError } from './client';
import { createQueryClient, isReportable, retryDelay, shouldRetry } from './queryClient';
import { hasNextPage, joinPages } from './records';

describe('query cache retry policy', () => {
  const net = new NetworkError(new Error('x'));
  it.each([
    ['network failure', net, true],
    ['500', new ApiError(500, 'internal', ''), true],
    ['503', new ApiError(503, 'x', ''), true],
    ['429 with retry-after', new ApiError(429, 'x', '', undefined, 3000), true],
    ['429 without retry-after', new ApiError(429, 'x', ''), false],
    ['404', new ApiError(404, 'not_found', ''), false],
    ['plain error', new Error('x'), false],
  ])('%s is retried: %s', (_n, err, retried) => {
    expect(shouldRetry(0, err)).toBe(retried);
    expect(shouldRetry(2, err)).toBe(false); // at most 2 retries
  });
  it('waits retry-after, else 1 s · 2^n, never over 30 s', () => {
    expect(retryDelay(0, net)).toBe(1000);
    expect(retryDelay(1, net)).toBe(2000);
    expect(retryDelay(0, new ApiError(429, 'x', '', undefined, 0))).toBe(0);
    expect(retryDelay(0, new ApiError(429, 'x', '', undefined, 90_000))).toBe(30_000);
    expect(retryDelay(6, net)).toBe(30_000);
  });
});

describe('numbered pages', () => {
  it('knows the last page and joins pages without repeats', () => {
    expect(hasNextPage({ page: 0, pageSize: 30, totalItems: 30 })).toBe(false);
    expect(hasNextPage({ page: 0, pageSize: 30, totalItems: 31 })).toBe(true);
    expect(joinPages([{ items: [{ id: 'a' }, { id: 'b' }] }, { items: [{ id: 'b' }, { id: 'c' }] }], (x) => x.id).map((x) => x.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('which failures are reported', () => {
  it.each([
    ['a 500', new ApiError(500, 'internal', ''), undefined, undefined, true],
    ['a 401 (sign-out handles it)', new ApiError(401, 'unauthorized', ''), undefined, undefined, false],
    ['renter_blocked', new ApiError(403, 'renter_blocked', ''), undefined, undefined, false],
    ['an expected code', new ApiError(404, 'not_found', ''), ['not_found'], undefined, false],
    ['terms required before the profile is known', new ApiError(403, 'terms_acceptance_required', ''), undefined, undefined, false],
    ['terms required once the profile says accepted', new ApiError(403, 'terms_acceptance_required', ''), undefined, { termsAcceptanceRequired: false }, true],
    ['a network failure', new NetworkError(new Error('x')), undefined, undefined, true],
  ])('%s: %s', (_n, err, expectedCodes, profile, reported) => {
    const client = createQueryClient();
    if (profile) client.setQueryData(['profile'], profile);
    expect(isReportable(err, { expectedCodes }, client)).toBe(reported);
  });
});
