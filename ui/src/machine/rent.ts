// Renting rules of the machine page: the chosen period, start errors, the renewal shortfall
// projection and the software search.
import { PERIODS, type Lease, type Machine, type Period } from '../api/records';
import { priceOf } from '../catalogue/cards';
import type { Texts } from '../i18n/texts';

export const PERIOD_MS: Record<Period, number> = { hour: 3_600_000, day: 86_400_000, week: 604_800_000, month: 2_592_000_000 };
export const WARN_WINDOW_MS: Record<Period, number> = { hour: 600_000, day: 3_600_000, week: 86_400_000, month: 86_400_000 };

/** The page's period when it has a price, else the first offered one, else the page's period. */
export function chosenPeriod(m: Pick<Machine, 'periodPrices'> | undefined, pagePeriod: Period): Period {
  if (!m || priceOf(m, pagePeriod) !== null) return pagePeriod;
  return PERIODS.find((p) => priceOf(m, p) !== null) ?? pagePeriod;
}

/** Codes a start may answer that the page expects (not reported as client errors). */
export const EXPECTED_START_CODES = [
  'machine_no_session',
  'machine_updating',
  'machine_restarting',
  'machine_unavailable',
  'lease_pending_open',
  'free_cancel_quota',
  'insufficient_balance',
  'period_unavailable',
  'rate_changed',
];

const START_TEXTS: Record<string, keyof Texts> = {
  machine_no_session: 'startNoSession',
  machine_updating: 'startUpdating',
  machine_restarting: 'startRestarting',
  machine_unhealthy: 'startUnhealthy',
  machine_unavailable: 'startUnavailable',
  p2p_unavailable: 'startP2pUnavailable',
  lease_pending_open: 'startLeasePending',
  free_cancel_quota: 'startCancelQuota',
  insufficient_balance: 'insufficient',
  period_unavailable: 'startPeriodUnavailable',
  rate_changed: 'startRateChanged',
};

/** The note for a failed start; none for the legal gate, which opens its own dialog. */
export function startErrorText(code: string | undefined, t: Texts): string | undefined {
  if (code === 'terms_acceptance_required') return undefined;
  const key = code ? START_TEXTS[code] : undefined;
  return (key ? t[key] : t.startFailed) as string;
}

const isPeriod = (p: unknown): p is Period => PERIODS.includes(p as Period);
const time = (t: string | null | undefined) => (t ? Date.parse(t) : NaN);

export function renews(l: Lease): boolean {
  if (l.status !== 'active' || !l.autoRenew || !l.paidThrough) return false;
  const paid = time(l.paidThrough);
  if (Number.isNaN(paid)) return false;
  const end = time(l.scheduledEndAt);
  return Number.isNaN(end) || end > paid;
}

export const renewalPrice = (l: Lease) => l.nextPeriodRateMinor ?? l.periodRateMinor ?? 0;

/**
 * The renewal shortfall of a renter's lease: its price minus the balance left once the user's
 * other renewing leases that fall due first have taken theirs. Undefined when there is none.
 */
export function renewalShortfall(
  lease: Lease,
  all: Lease[],
  balance: number | undefined,
  now: number,
): { shortfallMinor: number; secondsLeft: number } | undefined {
  if (lease.role === 'guest' || !renews(lease) || balance === undefined) return undefined;
  const price = renewalPrice(lease);
  if (!(price > 0)) return undefined;
  const due = time(lease.paidThrough);
  const secondsLeft = Math.max(0, Math.floor((due - now) / 1000));
  const window = isPeriod(lease.billingPeriod) ? WARN_WINDOW_MS[lease.billingPeriod] : WARN_WINDOW_MS.hour;
  if (secondsLeft * 1000 > window) return undefined;

  let left = balance;
  const others = all
    .filter((o) => o.id !== lease.id && o.role !== 'guest' && o.machineId !== lease.machineId && renews(o) && renewalPrice(o) > 0)
    .map((o) => ({ lease: o, at: time(o.paidThrough), done: false }));
  for (;;) {
    const next = others.filter((o) => !o.done && o.at <= due).sort((a, b) => a.at - b.at)[0];
    if (!next) break;
    const cost = renewalPrice(next.lease);
    const end = time(next.lease.scheduledEndAt);
    if (left < cost || (!Number.isNaN(end) && end <= next.at)) {
      next.done = true;
      continue;
    }
    left -= cost;
    const period = next.lease.nextBillingPeriod ?? next.lease.billingPeriod;
    next.at += isPeriod(period) ? PERIOD_MS[period] : PERIOD_MS.hour;
  }
  left = Math.max(0, left);
  if (left >= price) return undefined;
  return { shortfallMinor: price - left, secondsLeft };
}

// ---- software search ----------------------------------------------------------------

const FOLD: Record<string, string> = { İ: 'i', I: 'i', ı: 'i', Ğ: 'g', ğ: 'g', Ü: 'u', ü: 'u', Ş: 's', ş: 's', Ö: 'o', ö: 'o', Ç: 'c', ç: 'c' };

export function fold(text: string): string {
  return [...text]
    .map((c) => FOLD[c] ?? c)
    .join('')
    .toLowerCase()
    .replace(/[^a-z0-9]/g, '');
}

export function initials(name: string): string {
  return (name.match(/[\p{L}\p{N}]+/gu) ?? [])
    .map((run) => {
      const f = fold(run);
      return /^[0-9]+$/.test(f) ? f : f.slice(0, 1);
    })
    .join('');
}

export function softwareMatches(name: string, search: string): boolean {
  const q = fold(search);
  return q === '' || fold(name).includes(q) || initials(name).startsWith(q);
}
