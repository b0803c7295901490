// The cached machine list of the catalogue's filter, and the patcher that folds the service's
// realtime events into it in batches instead of refetching pages.
import { replaceEqualDeep, type QueryClient, type QueryKey } from '@tanstack/react-query';
import { keys, PAGE_SIZE, service } from '../api/catalogue';
import type { CachedMachinePage, Lease, Machine } from '../api/records';
import { logError } from '../app/log';
import type { EventMessage } from '../realtime/socket';
import { comparatorOf, DEFAULT_FILTER, normaliseFilter, sortKeyOf, type MachineFilter } from './filter';

export const FLUSH_DELAY_MS = 300;
export const MAX_REREAD_IDS = 100;
/** A range reload answer this long is taken as the whole list. */
export const COMPLETE_RELOAD_ITEMS = 2500;

export interface MachineListData {
  pages: CachedMachinePage[];
  pageParams: (string | null)[];
}

const frontierOf = (items: Machine[]) => (items.length ? sortKeyOf(items[items.length - 1]) : null);

/** Resolves once no fetch of the key is running. */
export function settled(client: QueryClient, queryKey: QueryKey): Promise<void> {
  const cache = client.getQueryCache();
  const idle = () => cache.find({ queryKey, exact: true })?.state.fetchStatus !== 'fetching';
  if (idle()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = cache.subscribe(() => {
      if (!idle()) return;
      stop();
      resolve();
    });
  });
}

async function fetchFacets(client: QueryClient) {
  const facets = await service.machineFacets();
  client.setQueryData(keys.renterMachineFacets, facets);
}

/** One page of the list; the first one also makes sure the facets are known before it is handed out. */
export async function fetchMachinePage(client: QueryClient, filter: MachineFilter, after: string | null): Promise<CachedMachinePage> {
  const page = await service.machinesPage(filter, after);
  const items = Array.isArray(page?.items) ? page.items : [];
  if (after === null && client.getQueryData(keys.renterMachineFacets) === undefined) {
    if (page.facets !== undefined && page.facets !== null) client.setQueryData(keys.renterMachineFacets, page.facets);
    else await fetchFacets(client);
  }
  return {
    items,
    pageSize: PAGE_SIZE,
    nextCursor: typeof page?.nextCursor === 'string' ? page.nextCursor : null,
    frontier: frontierOf(items),
  };
}

export function machineListOptions(client: QueryClient, filter: MachineFilter) {
  const normal = normaliseFilter(filter);
  return {
    queryKey: keys.renterMachines(normal),
    queryFn: ({ pageParam }: { pageParam: string | null }) => fetchMachinePage(client, normal, pageParam),
    initialPageParam: null as string | null,
    getNextPageParam: (last: CachedMachinePage) => last.nextCursor ?? undefined,
    staleTime: Infinity,
    gcTime: Infinity,
    // the patcher's writes keep the records that did not change; sharing would walk the whole list
    structuralSharing: false,
  };
}

/** Item lists the patcher wrote: each holds every machine once already. */
const written = new WeakSet<Machine[]>();

/** Every loaded item once, first occurrence wins, in page order; not to be changed. */
export function loadedItems(data: MachineListData): Machine[] {
  if (data.pages.length === 1 && written.has(data.pages[0].items)) return data.pages[0].items;
  const seen = new Set<string>();
  const out: Machine[] = [];
  for (const p of data.pages)
    for (const m of p.items) {
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      out.push(m);
    }
  return out;
}

/** The first index whose item does not sort before m (the list is in the filter's order). */
function firstNotBefore(list: Machine[], m: Machine, cmp: (a: Machine, b: Machine) => number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cmp(list[mid], m) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The list as one page; `unique` when items hold each machine once. */
function onePage(items: Machine[], last: Pick<CachedMachinePage, 'nextCursor' | 'frontier'>, unique = true): MachineListData {
  if (unique) written.add(items);
  return { pages: [{ items, pageSize: PAGE_SIZE, nextCursor: last.nextCursor, frontier: last.frontier }], pageParams: [null] };
}

// ---- the patcher --------------------------------------------------------------------

interface Batch {
  status: Map<string, string>;
  mine: Set<string>;
  remove: Set<string>;
  refresh: Set<string>;
  hardware: Set<string>;
  software: Set<string>;
  probe: Set<string>;
  reload: boolean;
}

const emptyBatch = (): Batch => ({
  status: new Map(),
  mine: new Set(),
  remove: new Set(),
  refresh: new Set(),
  hardware: new Set(),
  software: new Set(),
  probe: new Set(),
  reload: false,
});

const batchEmpty = (b: Batch) =>
  !b.reload && [b.status, b.mine, b.remove, b.refresh, b.hardware, b.software, b.probe].every((s) => s.size === 0);

const PROBE_FIELDS = ['name', 'hourlyRateMinor', 'openForRent', 'weeklySchedule'];

export class MachineListPatcher {
  private pending = emptyBatch();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private running = false;
  private reloadOwed = false;
  private filter: MachineFilter = DEFAULT_FILTER;
  /** Advanced by reset: a flush that started before it writes nothing. */
  private generation = 0;

  constructor(private readonly client: QueryClient) {}

  currentFilter(): MachineFilter {
    return this.filter;
  }

  setFilter(filter: MachineFilter) {
    this.filter = normaliseFilter(filter);
    const keep = JSON.stringify(keys.renterMachines(this.filter));
    this.client.removeQueries({
      predicate: (q) => q.queryKey[0] === 'renter-machines' && JSON.stringify(q.queryKey) !== keep,
    });
  }

  reset() {
    this.generation++;
    this.filter = DEFAULT_FILTER;
    this.pending = emptyBatch();
    this.reloadOwed = false;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.client.removeQueries({ queryKey: ['renter-machines'] });
    this.client.removeQueries({ queryKey: keys.renterMachineFacets, exact: true });
  }

  refreshMachines(ids: string[]) {
    for (const id of ids) this.pending.refresh.add(id);
    this.schedule();
  }

  takeEvent(msg: EventMessage) {
    const { topic, data } = msg;
    const b = this.pending;
    const id = typeof data.machineId === 'string' ? data.machineId : undefined;
    switch (topic) {
      case 'fleet.facets':
        void this.storeFacets(data);
        return;
      case 'machine.availability':
        if (!id || typeof data.status !== 'string') return;
        b.status.set(id, data.status);
        if (data.status !== 'rented') b.mine.delete(id);
        break;
      case 'machine.removed':
        if (!id) return;
        b.remove.add(id);
        break;
      case 'machine.software':
        if (!id) return;
        b.software.add(id);
        break;
      case 'machine.visibility':
      case 'machine.nickname':
      case 'machine.registered':
        if (!id) return;
        b.probe.add(id);
        break;
      case 'machine.updated': {
        if (!id) return;
        const fields = Array.isArray(data.fields) ? data.fields : [];
        if (fields.some((f) => PROBE_FIELDS.includes(f as string))) b.probe.add(id);
        if (fields.includes('hardware')) b.hardware.add(id);
        if (fields.includes('periodPrices')) b.refresh.add(id);
        break;
      }
      case 'lease.created':
        if (!id) return;
        b.status.set(id, 'rented');
        b.mine.add(id);
        break;
      case 'lease.ended':
      case 'lease.cancelled':
        if (!id) return;
        b.mine.delete(id);
        b.refresh.add(id);
        break;
      case 'vell.updated':
      case 'vell.closed':
      case 'vell.opened':
        b.reload = true;
        break;
      case 'resync':
        b.reload = true;
        if (this.client.getQueryData(keys.renterMachineFacets) !== undefined)
          fetchFacets(this.client).catch(() => logError('[realtime] süzgeç seçenekleri tazelenemedi'));
        break;
      default:
        return;
    }
    this.schedule();
  }

  private async storeFacets(data: unknown) {
    await settled(this.client, keys.renterMachineFacets);
    this.client.setQueryData(keys.renterMachineFacets, data);
  }

  private schedule() {
    if (this.timer !== undefined || this.running || batchEmpty(this.pending)) return;
    this.timer = setTimeout(() => void this.flush(), FLUSH_DELAY_MS);
  }

  private async flush() {
    clearTimeout(this.timer);
    this.timer = undefined;
    const batch = this.pending;
    this.pending = emptyBatch();
    if (this.reloadOwed) {
      batch.reload = true;
      this.reloadOwed = false;
    }
    this.running = true;
    try {
      await this.apply(batch, this.generation);
    } catch (e) {
      logError('[realtime] makine listesi yamanamadı', e instanceof Error ? e.message : String(e));
    } finally {
      this.running = false;
    }
    this.schedule();
  }

  /** Writes only into an answer that still exists, and nothing after a reset. */
  private write(key: QueryKey, gen: number, next: MachineListData) {
    if (gen !== this.generation) return;
    this.client.setQueryData<MachineListData>(key, (old) => (old ? next : undefined));
  }

  private async apply(batch: Batch, gen: number) {
    if (batchEmpty(batch)) return;
    const filter = this.filter;
    const key = keys.renterMachines(filter);
    const cmp = comparatorOf(filter);
    await settled(this.client, key);
    const data = this.client.getQueryData<MachineListData>(key);
    if (!data || gen !== this.generation) return;
    if (batch.reload) return this.rangeReload(filter, gen);

    const items = loadedItems(data);
    const loaded = new Map(items.map((m) => [m.id, m]));
    const removals = new Set([...batch.remove].filter((id) => loaded.has(id)));
    const leases = this.client.getQueryData<Lease[]>(keys.activeLeases);
    const leased = new Set(Array.isArray(leases) ? leases.map((l) => l.machineId) : []);
    const reread = new Set<string>();
    const inPlace = new Map<string, string>();

    for (const [id, status] of batch.status) {
      if (!loaded.has(id)) {
        if (status !== 'offline') reread.add(id);
      } else if (status === 'offline') {
        if (leased.has(id)) reread.add(id);
        else removals.add(id);
      } else if (status === 'rented' && filter.availableOnly && !batch.mine.has(id)) reread.add(id);
      else inPlace.set(id, status);
    }
    for (const id of batch.refresh) if (loaded.has(id)) reread.add(id);
    const narrowed = filter.query !== '';
    for (const id of batch.hardware) if (loaded.has(id) || filter.gpus.length > 0 || narrowed) reread.add(id);
    if (filter.software.length > 0 || narrowed) for (const id of batch.software) reread.add(id);
    for (const id of batch.probe) reread.add(id);
    for (const id of removals) reread.delete(id);

    if (removals.size > 0 || inPlace.size > 0) {
      let differed = false;
      const next: Machine[] = [];
      for (const m of items) {
        if (removals.has(m.id)) {
          differed = true;
          continue;
        }
        const status = inPlace.get(m.id);
        if (status !== undefined && status !== m.status) {
          differed = true;
          next.push({ ...m, status });
        } else next.push(m);
      }
      if (differed) this.write(key, gen, onePage(next, data.pages[data.pages.length - 1]));
    }

    if (reread.size === 0) return;
    if (reread.size > MAX_REREAD_IDS) return this.rangeReload(filter, gen);
    let fresh: Machine[];
    try {
      const answer = await service.machinesByIds([...reread], filter);
      fresh = Array.isArray(answer?.items) ? answer.items : [];
    } catch {
      logError('[realtime] değişen makineler okunamadı; yüklü aralık tazelenir');
      return this.rangeReload(filter, gen);
    }
    await settled(this.client, key);
    const current = this.client.getQueryData<MachineListData>(key);
    if (!current || gen !== this.generation) return;
    const before = loadedItems(current);
    const last = current.pages[current.pages.length - 1];
    const within = (m: Machine) => last.nextCursor === null || (last.frontier !== null && cmp(m, last.frontier) <= 0);
    const list = before.filter((m) => !reread.has(m.id));
    const placed = new Set<string>();
    for (const m of fresh) {
      if (!m || typeof m.id !== 'string' || !reread.has(m.id) || !within(m) || placed.has(m.id)) continue;
      placed.add(m.id);
      list.splice(firstNotBefore(list, m, cmp), 0, m);
    }
    // only re-read records can differ, and they are compared field by field
    const differs = list.length !== before.length || list.some((m, i) => m !== before[i] && replaceEqualDeep(before[i], m) !== before[i]);
    if (differs) this.write(key, gen, onePage(list, last));
  }

  private async rangeReload(filter: MachineFilter, gen: number) {
    const key = keys.renterMachines(filter);
    const data = this.client.getQueryData<MachineListData>(key);
    if (!data) return;
    const cmp = comparatorOf(filter);
    const cursor = data.pages[data.pages.length - 1].nextCursor;
    const oldFrontier = cursor === null ? null : data.pages[data.pages.length - 1].frontier;
    let answer: { items: Machine[]; nextCursor: string | null };
    try {
      const got = await service.machinesUntil(cursor ?? 'all', filter);
      answer = { items: Array.isArray(got?.items) ? got.items : [], nextCursor: typeof got?.nextCursor === 'string' ? got.nextCursor : null };
    } catch {
      logError('[realtime] makine listesi tazelenemedi; sonraki olayla yeniden denenir');
      if (gen === this.generation) this.reloadOwed = true;
      return;
    }
    await settled(this.client, key);
    const current = this.client.getQueryData<MachineListData>(key);
    if (!current || gen !== this.generation) return;
    let items = answer.items;
    let last: Pick<CachedMachinePage, 'nextCursor' | 'frontier'> = {
      nextCursor: answer.nextCursor,
      frontier: frontierOf(items) ?? oldFrontier,
    };
    const nowLast = current.pages[current.pages.length - 1];
    if (oldFrontier !== null && items.length < COMPLETE_RELOAD_ITEMS && nowLast.nextCursor !== cursor) {
      // pages came in while the reload ran: keep what they brought beyond the old range
      const have = new Set(items.map((m) => m.id));
      const beyond = loadedItems(current).filter((m) => cmp(m, oldFrontier) > 0 && !have.has(m.id));
      items = items.concat(beyond);
      last = { nextCursor: nowLast.nextCursor, frontier: nowLast.frontier };
    }
    // the service's answer is taken as it came, repeats and all
    this.write(key, gen, onePage(items, last, false));
  }
}

const patchers = new WeakMap<QueryClient, MachineListPatcher>();

/** The one patcher of a query cache, made on first use. */
export function machineListPatcher(client: QueryClient): MachineListPatcher {
  let p = patchers.get(client);
  if (!p) {
    p = new MachineListPatcher(client);
    patchers.set(client, p);
  }
  return p;
}
