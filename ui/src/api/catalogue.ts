// Every request of the UI to the rental service, with the cache keys its answers live under.
import { api, queryText, fetchBootstrap, type RequestOptions } from './client';
import type * as R from './records';
import { filterParams, type MachineFilter } from '../catalogue/filter';

export const keys = {
  profile: ['profile'] as const,
  activeLeases: ['active-leases'] as const,
  balance: ['balance'] as const,
  leaseHistory: (search: string) => ['lease-history', search] as const,
  topupHistory: ['topup-history'] as const,
  paymentMethods: ['payment-methods'] as const,
  supportTickets: (search: string) => ['support-tickets', search] as const,
  supportMessages: (ticketId: string) => ['support-messages', ticketId] as const,
  renterMachines: (filter: MachineFilter) => ['renter-machines', filter] as const,
  renterMachineFacets: ['renter-machine-facets'] as const,
  renterMachine: (id: string) => ['renter-machine', id] as const,
  renterSoftware: (text: string) => ['renter-software', text, 'game'] as const,
  leaseSummary: (leaseId: string) => ['lease-summary', leaseId] as const,
  usernameAvailability: (name: string) => ['username-availability', name] as const,
  legal: ['legal'] as const,
};

export const LEGAL_STALE_MS = 3_600_000;
export const PAGE_SIZE = 30;
export const MESSAGES_PAGE_SIZE = 50;

function withFilter(base: Record<string, unknown>, f: MachineFilter): string {
  const head = queryText(base);
  const extra = new URLSearchParams(filterParams(f)).toString();
  if (!extra) return head;
  return head ? `${head}&${extra}` : `?${extra}`;
}

function paged(page: number, pageSize: number, query?: string) {
  return queryText({ page, pageSize, query: query ?? '' });
}

const id = encodeURIComponent;

export const service = {
  bootstrap: fetchBootstrap,
  signInStart: () => api.post<R.SignInStart>('/desktop/auth/google/start', { provider: 'google' }),
  signInClaim: (state: string, claimToken: string) =>
    api.post<Partial<R.SessionRecord> | null>('/desktop/auth/google/claim', { state, claimToken, waitMs: 20000 }),
  logout: () => api.post<void>('/auth/logout'),

  me: () => api.get<R.Profile>('/desktop/me'),
  setUsername: (username: string) => api.patch<R.Profile>('/desktop/me', { username }),
  usernameAvailability: (username: string) =>
    api.get<{ available: boolean; reason?: string }>(`/desktop/username-availability${queryText({ username })}`),
  acceptLegal: (version: string, lang: 'tr' | 'en', documents: { terms: string; privacy: string }) =>
    api.post<R.Profile>('/desktop/me/legal/accept', { version, lang, documents }),
  setBirthDate: (birthDate: string | null) => api.patch<R.Profile>('/desktop/me/birth-date', { birthDate }),
  legal: () => api.get<R.LegalDocuments>('/legal'),

  machinesPage: (filter: MachineFilter, after?: string | null) =>
    api.get<R.MachinePage>(`/desktop/machines${withFilter({ after: after ?? '', pageSize: PAGE_SIZE }, filter)}`),
  machinesByIds: (ids: string[], filter: MachineFilter) =>
    api.get<{ items: R.Machine[] }>(`/desktop/machines${withFilter({ ids: ids.join(',') }, filter)}`),
  machinesUntil: (until: string, filter: MachineFilter) =>
    api.get<{ items: R.Machine[]; nextCursor: string | null }>(`/desktop/machines${withFilter({ until }, filter)}`),
  machineFacets: () => api.get<unknown>('/desktop/machines/facets'),
  machine: (machineId: string) => api.get<R.Machine>(`/desktop/machines/${id(machineId)}`),
  setNickname: (machineId: string, nickname: string | null) =>
    api.put<Partial<R.Machine>>(`/desktop/machines/${id(machineId)}/nickname`, { nickname }),
  software: (q: string) => api.get<{ items: R.SoftwareSearchItem[] }>(`/desktop/software${queryText({ q, kind: 'game' })}`),

  activeLeases: () => api.get<R.Lease[]>('/desktop/leases'),
  startLease: (
    body: { machineId: string; period: R.Period; expectedRateMinor: number; autoRenew: boolean },
    opts?: RequestOptions,
  ) => api.post<R.Lease>('/desktop/leases', body, opts),
  leaseHistory: (page: number, query: string) =>
    api.get<R.NumberedPage<R.LeaseHistoryRecord>>(`/desktop/leases/history${paged(page, PAGE_SIZE, query)}`),
  joinLease: (code: string) => api.post<Pick<R.Lease, 'id' | 'machineId'>>('/desktop/leases/join', { code }),
  endLease: (leaseId: string, forfeit?: boolean, opts?: RequestOptions) =>
    api.post<void>(`/desktop/leases/${id(leaseId)}/end`, forfeit ? { forfeit: true } : undefined, opts),
  setRenewal: (leaseId: string, autoRenew: boolean) =>
    api.put<R.Lease>(`/desktop/leases/${id(leaseId)}/renewal`, { autoRenew }),
  setPeriod: (leaseId: string, period: R.Period, expectedRateMinor?: number) =>
    api.put<R.Lease>(
      `/desktop/leases/${id(leaseId)}/period`,
      expectedRateMinor === undefined ? { period } : { period, expectedRateMinor },
    ),
  createInvite: (leaseId: string, inputScope: R.InputScope) =>
    api.post<R.Invite>(`/desktop/leases/${id(leaseId)}/invite`, { inputScope }),
  revokeInvite: (leaseId: string) => api.del<void>(`/desktop/leases/${id(leaseId)}/invite`),
  removeGuest: (leaseId: string) => api.del<void>(`/desktop/leases/${id(leaseId)}/guest`),
  setGuestScope: (leaseId: string, inputScope: R.InputScope) =>
    api.put<void>(`/desktop/leases/${id(leaseId)}/guest/input-scope`, { inputScope }),
  leaveLease: (leaseId: string) => api.post<void>(`/desktop/leases/${id(leaseId)}/leave`),
  leaseSummary: (leaseId: string) => api.get<R.LeaseSummary>(`/desktop/leases/${id(leaseId)}/summary`),
  connect: (leaseId: string, offer: unknown, deviceId: string, takeover: boolean) =>
    api.post<R.ConnectionAnswer>(
      `/desktop/leases/${id(leaseId)}/connection`,
      takeover ? { link: { offer, deviceId }, takeover: true } : { link: { offer, deviceId } },
    ),
  activate: (leaseId: string, liveMsAgo?: number) =>
    api.post<{ status: string }>(
      `/desktop/leases/${id(leaseId)}/activate`,
      liveMsAgo === undefined ? {} : { liveMsAgo: Math.max(0, Math.round(liveMsAgo)) },
    ),
  cancelLease: (leaseId: string) => api.post<void>(`/desktop/leases/${id(leaseId)}/cancel`),
  streamPairing: (leaseId: string, pin: string) =>
    api.post<void>(`/desktop/leases/${id(leaseId)}/stream-pairing`, { pin }),

  balance: () => api.get<{ balanceMinor: number }>('/desktop/balance'),
  topUp: (amountMinor: number, paymentMethodId?: string, opts?: RequestOptions) =>
    api.post<R.TopUpAnswer>(
      '/desktop/topups',
      paymentMethodId === undefined ? { amountMinor } : { amountMinor, paymentMethodId },
      opts,
    ),
  topUps: (page: number) => api.get<R.NumberedPage<R.TopUpRecord>>(`/desktop/topups${paged(page, PAGE_SIZE)}`),
  paymentMethods: () => api.get<R.SavedCard[]>('/desktop/payment-methods'),
  deletePaymentMethod: (cardId: string) => api.del<void>(`/desktop/payment-methods/${id(cardId)}`),

  tickets: (page: number, query: string) =>
    api.get<R.NumberedPage<R.SupportTicket>>(`/desktop/support/tickets${paged(page, PAGE_SIZE, query)}`),
  createTicket: (message: string, appVersion?: string) =>
    api.post<R.SupportTicket>('/desktop/support/tickets', appVersion ? { message, appVersion } : { message }),
  ticketMessages: (ticketId: string, page: number) =>
    api.get<R.NumberedPage<R.SupportMessage>>(
      `/desktop/support/tickets/${id(ticketId)}/messages${paged(page, MESSAGES_PAGE_SIZE)}`,
    ),
  sendTicketMessage: (ticketId: string, message: string) =>
    api.post<void>(`/desktop/support/tickets/${id(ticketId)}/messages`, { message }),
  markTicketRead: (ticketId: string) => api.post<void>(`/desktop/support/tickets/${id(ticketId)}/read`),

  sendReports: (reports: unknown[], attachment?: unknown) =>
    api.post<void>('/clients/reports', attachment === undefined ? { reports } : { reports, attachment }),
  sendLogs: (body: {
    source: string;
    installId: string;
    appVersion?: string;
    platform: string;
    note: string;
    content: string;
  }) => api.post<void>('/clients/logs', body),
};
