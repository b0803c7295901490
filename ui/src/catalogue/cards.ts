// What a machine card says: its state for this user, prices, savings and hardware texts.
import { PERIODS, type Machine, type Period } from '../api/records';

export type CardState = 'mine' | 'free' | 'busy' | 'offline';

export function cardState(m: Pick<Machine, 'id' | 'status'>, leasedMachines: ReadonlySet<string>): CardState {
  if (leasedMachines.has(m.id)) return 'mine';
  if (m.status === 'available') return 'free';
  if (m.status === 'rented') return 'busy';
  return 'offline';
}

export function priceOf(m: Pick<Machine, 'periodPrices'>, period: Period): number | null {
  const v = m.periodPrices?.[period];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** Hour when it has a price, else the first period that has one. */
export function defaultPeriod(m: Pick<Machine, 'periodPrices'>): Period | null {
  return PERIODS.find((p) => priceOf(m, p) !== null) ?? null;
}

const HOURS: Record<Period, number> = { hour: 1, day: 24, week: 168, month: 720 };

/** The saving against paying by the hour, in whole percent, when it is at least 5. */
export function savingPercent(m: Pick<Machine, 'periodPrices' | 'hourlyRateMinor'>, period: Period): number | null {
  const price = priceOf(m, period);
  if (period === 'hour' || price === null || !(m.hourlyRateMinor > 0)) return null;
  const p = Math.round((1 - price / (m.hourlyRateMinor * HOURS[period])) * 100);
  return p >= 5 ? p : null;
}

const VIRTUAL_ADAPTER =
  /pelsar display|basic (display|render)|hyper-v video|\bqxl\b|virtio|vmware svga|virtualbox graphics|virtual display|llvmpipe|softpipe/i;

export function isRealAdapter(gpu: string | null | undefined): boolean {
  const name = (gpu ?? '').trim();
  return name !== '' && !VIRTUAL_ADAPTER.test(name);
}

export function vramText(mb: number | null | undefined): string | null {
  if (typeof mb !== 'number' || !(mb > 0)) return null;
  return mb >= 1024 ? `${Math.round(mb / 1024)} GB VRAM` : `${mb} MB VRAM`;
}

const CORE_WORDS: Record<string, number> = { dual: 2, quad: 4, six: 6, eight: 8, twelve: 12, sixteen: 16 };

/** The CPU's model and core count: the reported count, else the one its name states. */
export function cpuParts(cpu: string | null | undefined, cpuCores?: number | null): { model: string; cores: number | null } {
  const name = (cpu ?? '').trim();
  const reported = typeof cpuCores === 'number' && cpuCores > 0 ? cpuCores : null;
  const m = /^(.*?)\s+(\d+|[A-Za-z]+)-Core\b.*$/i.exec(name);
  if (!m) return { model: name, cores: reported };
  const stated = /^\d+$/.test(m[2]) ? Number(m[2]) : (CORE_WORDS[m[2].toLowerCase()] ?? null);
  return { model: m[1], cores: reported ?? stated };
}
