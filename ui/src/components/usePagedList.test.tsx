import { describe, expect, it } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { usePagedList } from './usePagedList';

describe('paged list', () => {
  it('joins pages without repeats, counts from the first page and stops at the last', async () => {
    const asked: number[] = [];
    const all = Array.from({ length: 61 }, (_, i) => ({ id: `r${i}` }));
    const fetchPage = async (page: number) => {
      asked.push(page);
      // the second page repeats the last entry of the first (an item moved while paging)
      const start = page === 0 ? 0 : page * 30 - 1;
      return { items: all.slice(start, start + 30), page, pageSize: 30, totalItems: 61 };
    };
    const client = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result } = renderHook(() => usePagedList(['lease-history', ''], fetchPage, (r) => r.id), { wrapper });
    await waitFor(() => expect(result.current.items).toHaveLength(30));
    expect(result.current.total).toBe(61);
    act(() => result.current.reachedEnd());
    act(() => result.current.reachedEnd()); // while fetching: no second request
    await waitFor(() => expect(result.current.items).toHaveLength(59));
    act(() => result.current.reachedEnd());
    await waitFor(() => expect(result.current.items).toHaveLength(61));
    act(() => result.current.reachedEnd());
    expect(asked).toEqual([0, 1, 2]);
    expect(new Set(result.current.items.map((i) => i.id)).size).toBe(61);
  });
});
