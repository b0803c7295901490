import { describe, expect, it } from 'vitest';
import { compareAscending, compareText, filterParams, isFilterActive, normaliseFilter, remapSoftware, DEFAULT_FILTER } from './filter';

describe('machine filter', () => {
  it('normalises and sends only what differs from the default, in order', () => {
    expect(filterParams(DEFAULT_FILTER)).toEqual([]);
    const f = normaliseFilter({ query: '  rtx   4090 ', availableOnly: true, gpus: [' B', 'A', 'A', ''], minRateMinor: 0, sort: 'asc', software: ['s2', 's1'] });
    expect(f).toEqual({ query: 'rtx 4090', availableOnly: true, gpus: ['A', 'B'], minRateMinor: 0, maxRateMinor: null, sort: 'asc', software: ['s1', 's2'] });
    expect(filterParams({ ...f, sort: 'desc', maxRateMinor: 900 })).toEqual([
      ['q', 'rtx 4090'], ['available', '1'], ['gpu', 'A'], ['gpu', 'B'], ['minRate', '0'], ['maxRate', '900'], ['sort', 'desc'], ['software', 's1'], ['software', 's2'],
    ]);
    expect(normaliseFilter({ availableOnly: 'yes' as never, sort: 'DESC' as never })).toEqual(DEFAULT_FILTER);
  });

  it('is active for any narrowing field, not for the sort', () => {
    expect(isFilterActive({ ...DEFAULT_FILTER, sort: 'desc' })).toBe(false);
    expect(isFilterActive({ ...DEFAULT_FILTER, minRateMinor: 0 })).toBe(true);
    expect(isFilterActive({ ...DEFAULT_FILTER, software: ['x'] })).toBe(true);
  });

  it.each([
    ['a', 'b', -1],
    ['ab', 'a', 1],
    ['\uFFFF', '\uD83D\uDE00', -1], // an emoji (surrogates) ranks above U+FFFF
    ['\uE000', '\uD800', -1],
    ['Ç', 'Z', 1],
  ])('compares %j and %j by code point', (a, b, sign) => {
    expect(Math.sign(compareText(a, b))).toBe(sign);
    expect(Math.sign(compareText(b, a))).toBe(-sign);
  });

  it('orders by price, then name, then id', () => {
    const k = (hourlyRateMinor: number, name: string, id: string) => ({ hourlyRateMinor, name, id });
    expect(compareAscending(k(100, 'z', 'a'), k(200, 'a', 'a'))).toBeLessThan(0);
    expect(compareAscending(k(100, 'a', 'b'), k(100, 'a', 'a'))).toBeGreaterThan(0);
    expect(compareAscending(k(100, '\uFFFD', 'a'), k(100, '😀', 'a'))).toBeLessThan(0);
  });

  it('remaps software through merges and deletions, stopping at a cycle', () => {
    const map = new Map<string, string | null>([['a', 'b'], ['c', null], ['x', 'y'], ['y', 'x']]);
    expect(remapSoftware(['a', 'b', 'c', 'd'], map)).toEqual(['b', 'd']);
    expect(remapSoftware(['x'], map)).toEqual(['x']);
  });
});
