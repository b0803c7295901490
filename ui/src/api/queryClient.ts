import { MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';
import { ApiError, NetworkError } from './client';
import { keys } from './catalogue';
import { reportFailedRequest } from '../app/reports';

const MAX_RETRY_DELAY_MS = 30_000;

export function isRetryable(err: unknown): boolean {
  if (err instanceof NetworkError) return true;
  if (err instanceof ApiError) return err.status >= 500 || (err.status === 429 && err.retryAfterMs !== undefined);
  return false;
}

/** Retry n (0-based): the failure's retry-after when it had one, else 1 s · 2^n; at most 30 s. */
export function retryDelay(attempt: number, err: unknown): number {
  const hinted = err instanceof ApiError ? err.retryAfterMs : undefined;
  return Math.min(hinted ?? 1000 * 2 ** attempt, MAX_RETRY_DELAY_MS);
}

export function shouldRetry(failureCount: number, err: unknown, limit = 2): boolean {
  return failureCount < limit && isRetryable(err);
}

interface Meta {
  expectedCodes?: string[];
}

/** Whether a failure of a query or mutation should be reported; sign-out and expected codes are not. */
export function isReportable(err: unknown, meta: Meta | undefined, client: QueryClient): boolean {
  if (err instanceof ApiError) {
    if (err.status === 401 || err.code === 'renter_blocked') return false;
    if (err.code === 'terms_acceptance_required') {
      const profile = client.getQueryData<{ termsAcceptanceRequired?: boolean }>(keys.profile);
      if (!profile || profile.termsAcceptanceRequired) return false;
    }
    if (meta?.expectedCodes?.includes(err.code)) return false;
  }
  return true;
}

export function createQueryClient(): QueryClient {
  const client: QueryClient = new QueryClient({
    queryCache: new QueryCache({
      onError: (err, query) => {
        if (isReportable(err, query.meta as Meta, client))
          reportFailedRequest(err, { query: String(query.queryKey[0]) });
      },
    }),
    mutationCache: new MutationCache({
      onError: (err, _v, _c, mutation) => {
        if (isReportable(err, mutation.meta as Meta, client))
          reportFailedRequest(err, {
            mutation: mutation.options.mutationKey ? String(mutation.options.mutationKey[0]) : '-',
          });
      },
    }),
    defaultOptions: {
      queries: {
        retry: (n, err) => shouldRetry(n, err),
        retryDelay,
        staleTime: 0,
        gcTime: 5 * 60_000,
        refetchOnMount: true,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
      },
      mutations: { retry: false },
    },
  });
  return client;
}

export const queryClient = createQueryClient();

/** After any action that changes a lease or the balance. */
export function invalidateLeaseData(client: QueryClient = queryClient) {
  return Promise.all([
    client.invalidateQueries({ queryKey: keys.activeLeases }),
    client.invalidateQueries({ queryKey: keys.balance }),
    client.invalidateQueries({ queryKey: ['lease-history'] }),
  ]);
}
