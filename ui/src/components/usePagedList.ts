import { useInfiniteQuery, type QueryKey } from '@tanstack/react-query';
import { hasNextPage, joinPages, type NumberedPage } from '../api/records';

/**
 * A numbered-page list: pages joined in order, first entry per key kept, total from the
 * first page; `reachedEnd` fetches the next page when there is one and none is running.
 */
export function usePagedList<T>(queryKey: QueryKey, fetchPage: (page: number) => Promise<NumberedPage<T>>, keyOf: (item: T) => string) {
  const q = useInfiniteQuery({
    queryKey,
    queryFn: ({ pageParam }) => fetchPage(pageParam),
    initialPageParam: 0,
    getNextPageParam: (last) => (hasNextPage(last) ? last.page + 1 : undefined),
  });
  const pages = q.data?.pages ?? [];
  return {
    items: joinPages(pages, keyOf),
    total: pages[0]?.totalItems ?? 0,
    query: q,
    reachedEnd() {
      // a call while a page is on its way must not cancel and resend it
      if (q.hasNextPage && !q.isFetchingNextPage) void q.fetchNextPage({ cancelRefetch: false });
    },
  };
}
