// Records of the rental service's API, as far as the UI reads them.

export type Period = 'hour' | 'day' | 'week' | 'month';
export const PERIODS: readonly Period[] = ['hour', 'day', 'week', 'month'];
export type InputScope = 'view' | 'gamepad' | 'full';

export interface NumberedPage<T> {
  items: T[];
  page: number;
  pageSize: number;
  totalItems: number;
}

export interface StreamPolicy {
  resolutions?: string[];
  framerates?: number[];
  maxBitrateKbps?: number;
}

export interface SoftwareItem {
  id: string;
  name: string;
  kind: string;
}

export interface SoftwareSearchItem extends SoftwareItem {
  machineCount: number | null;
}

export interface Machine {
  id: string;
  name: string;
  nickname?: string | null;
  status: string;
  hourlyRateMinor: number;
  periodPrices?: Partial<Record<Period, number | null>>;
  reservedForYou?: boolean;
  cpu: string;
  cpuCores?: number | null;
  gpu: string;
  gpuVramMb?: number | null;
  ramGb: number;
  disk: string;
  software: SoftwareItem[];
  softwareUpdatedAt: string | null;
  streamPolicy?: StreamPolicy;
}

export interface MachinePage {
  items: Machine[];
  nextCursor: string | null;
  facets?: unknown;
}

/** A cached page of the machine list: the service's page plus the sort key of its last item. */
export interface CachedMachinePage {
  items: Machine[];
  pageSize: number;
  nextCursor: string | null;
  frontier: { hourlyRateMinor: number; name: string; id: string } | null;
}

export interface Lease {
  id: string;
  machineId: string;
  machineName: string;
  machineNickname: string | null;
  role: 'renter' | 'guest';
  status: string;
  startedAt: string | null;
  activatedAt: string | null;
  paidThrough: string | null;
  scheduledEndAt: string | null;
  autoRenew: boolean;
  billingPeriod: Period;
  nextBillingPeriod: Period;
  periodRateMinor: number;
  nextPeriodRateMinor: number;
  participants: { role: string; inputScope?: InputScope; username?: string }[];
  spentMinor?: number;
  guest: { username: string; inputScope: InputScope } | null;
}

export interface Invite {
  code: string;
  expiresAt: string;
  inputScope: InputScope;
}

export interface LeaseSummary {
  endReason: string;
  endedAt: string;
  durationMinutes: number;
  spentMinor: number;
  refundedMinor: number;
}

export interface LeaseHistoryRecord {
  leaseId: string;
  machineId: string;
  machineName: string;
  machineNickname: string | null;
  status: string;
  date: string;
  spentMinor: number;
  durationMinutes: number;
}

export interface Profile {
  username: string;
  email: string;
  birthDate: string | null;
  termsAcceptanceRequired: boolean;
}

export interface SessionRecord {
  token: string;
  renter: Profile;
}

export interface LegalDocument {
  sha256: string;
  updated: string;
  note?: string;
  sections: { heading: string; lines: string[] }[];
}

export interface LegalDocuments {
  version: string;
  documents: Record<'tr' | 'en', { terms: LegalDocument; privacy: LegalDocument }>;
}

export interface TopUpAnswer {
  status: string;
  redirectUrl?: string;
}

export interface TopUpRecord {
  topUpId: string;
  status: 'completed' | 'failed' | 'pending';
  source: string;
  amountMinor: number;
  completedAt: string | null;
  date: string;
}

export interface SavedCard {
  id: string;
  last4: string;
  holderName: string;
  expiry: string;
}

export interface SupportTicket {
  id: string;
  subject: string;
  status: 'open' | 'answered' | 'closed';
  unread: boolean;
  createdAt: string;
}

export interface SupportMessage {
  id: string;
  author: string;
  body: string;
  createdAt: string;
}

export interface ConnectionAnswer {
  status: string;
  reason?: string;
  machineId: string;
  link?: { offer: unknown };
  streamPolicy?: StreamPolicy;
}

export interface SignInStart {
  authUrl: string;
  state: string;
  claimToken: string;
  windowTitle: string;
}

export function machineDisplayName(m: { name: string; nickname?: string | null }): string {
  const nick = m.nickname?.trim();
  return nick ? nick : m.name;
}

/** A further page exists while (page + 1) · pageSize < totalItems. */
export function hasNextPage(p: Pick<NumberedPage<unknown>, 'page' | 'pageSize' | 'totalItems'>): boolean {
  return (p.page + 1) * p.pageSize < p.totalItems;
}

/** Joins pages in order, keeping the first entry for each key. */
export function joinPages<T>(pages: { items: T[] }[], keyOf: (item: T) => string): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const p of pages)
    for (const item of p.items) {
      const k = keyOf(item);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(item);
    }
  return out;
}
