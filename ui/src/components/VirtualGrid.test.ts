import { describe, expect, it } from 'vitest';
import { gridWindow } from './VirtualGrid';

describe('virtual grid arithmetic', () => {
  const base = { rowHeight: 236, gap: 16, columns: 2, minItemWidth: 240, overscan: 3, height: 700 };
  it.each([
    ['two columns at the top', { count: 2600, width: 1000, scrollTop: 0 }, { columns: 2, rows: 1300, first: 0, last: 6 }],
    ['deep in the list', { count: 2600, width: 1000, scrollTop: 252 * 100 }, { first: 97, last: 106 }],
    ['narrow box: one column', { count: 5, width: 400, scrollTop: 0 }, { columns: 1, rows: 5, last: 5 }],
    ['never below one column', { count: 3, width: 10, scrollTop: 0 }, { columns: 1 }],
  ])('%s', (_n, a, expected) => {
    expect(gridWindow({ ...base, ...a })).toMatchObject(expected);
  });
  it('content height leaves out the last gap', () => {
    expect(gridWindow({ ...base, count: 3, width: 1000, scrollTop: 0 }).contentHeight).toBe(2 * 252 - 16);
  });
});
