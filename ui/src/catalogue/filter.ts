// The machine-list filter: its normal form (the cache key), its query parameters and the
// list's sort order, shared by the catalogue screen and the machine-list patcher.

export interface MachineFilter {
  query: string;
  availableOnly: boolean;
  gpus: string[];
  minRateMinor: number | null;
  maxRateMinor: number | null;
  sort: 'asc' | 'desc';
  software: string[];
}

export const MAX_QUERY_LENGTH = 100;
export const MAX_SOFTWARE = 10;

export const DEFAULT_FILTER: MachineFilter = {
  query: '',
  availableOnly: false,
  gpus: [],
  minRateMinor: null,
  maxRateMinor: null,
  sort: 'asc',
  software: [],
};

export function normaliseQuery(text: string): string {
  return text.trim().replace(/\s+/g, ' ');
}

function cleanList(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const texts = list.filter((s): s is string => typeof s === 'string').map((s) => s.trim());
  return [...new Set(texts.filter(Boolean))].sort();
}

const bound = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) ? v : null);

export function normaliseFilter(f: Partial<MachineFilter> | undefined): MachineFilter {
  return {
    query: normaliseQuery(typeof f?.query === 'string' ? f.query : ''),
    availableOnly: f?.availableOnly === true,
    gpus: cleanList(f?.gpus),
    minRateMinor: bound(f?.minRateMinor),
    maxRateMinor: bound(f?.maxRateMinor),
    sort: f?.sort === 'desc' ? 'desc' : 'asc',
    software: cleanList(f?.software),
  };
}

export function isFilterActive(f: MachineFilter): boolean {
  return (
    f.query !== '' ||
    f.availableOnly ||
    f.gpus.length > 0 ||
    f.software.length > 0 ||
    f.minRateMinor !== null ||
    f.maxRateMinor !== null
  );
}

export function sameFilter(a: MachineFilter, b: MachineFilter): boolean {
  return JSON.stringify(normaliseFilter(a)) === JSON.stringify(normaliseFilter(b));
}

/** Query parameters of a filter, each only when it differs from the default. */
export function filterParams(input: MachineFilter): [string, string][] {
  const f = normaliseFilter(input);
  const out: [string, string][] = [];
  if (f.query) out.push(['q', f.query]);
  if (f.availableOnly) out.push(['available', '1']);
  for (const g of f.gpus) out.push(['gpu', g]);
  if (f.minRateMinor !== null) out.push(['minRate', String(f.minRateMinor)]);
  if (f.maxRateMinor !== null) out.push(['maxRate', String(f.maxRateMinor)]);
  if (f.sort === 'desc') out.push(['sort', 'desc']);
  for (const s of f.software) out.push(['software', s]);
  return out;
}

// ---- sort order -------------------------------------------------------------------

export interface SortKey {
  hourlyRateMinor: number;
  name: string;
  id: string;
}

const isSurrogate = (u: number) => u >= 0xd800 && u <= 0xdfff;

/** Code-point order on UTF-16 units: a surrogate unit ranks above every other unit. */
export function compareText(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    const sx = isSurrogate(x);
    const sy = isSurrogate(y);
    if (sx !== sy) return sx ? 1 : -1;
    return x < y ? -1 : 1;
  }
  return a.length - b.length;
}

export function compareAscending(a: SortKey, b: SortKey): number {
  return (
    Math.sign(a.hourlyRateMinor - b.hourlyRateMinor) || Math.sign(compareText(a.name, b.name)) || Math.sign(compareText(a.id, b.id))
  );
}

export function comparatorOf(f: MachineFilter): (a: SortKey, b: SortKey) => number {
  return f.sort === 'desc' ? (a, b) => compareAscending(b, a) : compareAscending;
}

export function sortKeyOf(m: SortKey): SortKey {
  return { hourlyRateMinor: m.hourlyRateMinor, name: m.name, id: m.id };
}

// ---- software redirects -----------------------------------------------------------

/**
 * Follows each chosen id through the redirect map (stopping at an id already seen), drops
 * the deleted ones and duplicates, keeps the order of first appearance.
 */
export function remapSoftware(ids: string[], redirects: ReadonlyMap<string, string | null>): string[] {
  const out: string[] = [];
  for (const start of ids) {
    let id: string | null = start;
    const seen = new Set<string>();
    while (id !== null && redirects.has(id) && !seen.has(id)) {
      seen.add(id);
      id = redirects.get(id) ?? null;
    }
    if (id !== null && !out.includes(id)) out.push(id);
  }
  return out;
}
