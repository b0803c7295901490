import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { InfiniteQueryObserver, QueryClient } from '@tanstack/react-query';
import { configureClient } from '../api/client';
import type { Machine } from '../api/records';
import { DEFAULT_FILTER, normaliseFilter, type MachineFilter } from './filter';
import { MachineListPatcher, machineListOptions, type MachineListData } from './machineList';
import * as log from '../app/log';

// A small service behind fetch: the list sorted by price, name, id; cursors are indexes.
function machine(n: number, over: Partial<Machine> = {}): Machine {
  const id = `m${String(n).padStart(3, '0')}`;
  return { id, name: `Makine ${id}`, status: 'available', hourlyRateMinor: 1000 + n * 10, cpu: '', gpu: '', ramGb: 16, disk: '', software: [], softwareUpdatedAt: null, ...over };
}

interface Fake {
  machines: Machine[];
  requests: string[];
  fail: Set<string>;
  hold?: { path: string; release: Promise<void> };
}
let fake: Fake;

function listOf(q: URLSearchParams) {
  let list = [...fake.machines];
  if (q.get('available') === '1') list = list.filter((m) => m.status === 'available');
  const dir = q.get('sort') === 'desc' ? -1 : 1;
  list.sort((a, b) => dir * (a.hourlyRateMinor - b.hourlyRateMinor || (a.id < b.id ? -1 : 1)));
  return list;
}

async function answer(url: URL): Promise<unknown> {
  const q = url.searchParams;
  const path = url.pathname.replace('/api/v1', '');
  if (path === '/desktop/machines/facets') return { gpus: ['facets-fetched'] };
  const list = listOf(q);
  if (q.has('ids')) return { items: list.filter((m) => q.get('ids')!.split(',').includes(m.id)) };
  if (q.has('until')) {
    const end = q.get('until') === 'all' ? list.length : Number(q.get('until'));
    return { items: list.slice(0, end), nextCursor: end < list.length ? String(end) : null };
  }
  const after = Number(q.get('after') ?? 0);
  const items = list.slice(after, after + 30);
  return { items, nextCursor: after + 30 < list.length ? String(after + 30) : null, ...(after ? {} : { facets: { gpus: ['from-page'] } }) };
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = { machines: Array.from({ length: 45 }, (_, i) => machine(i + 1)), requests: [], fail: new Set() };
  configureClient({ baseUrl: 'http://api.test', token: () => 'T', onUnauthorized: undefined });
  vi.stubGlobal('fetch', async (input: string) => {
    const url = new URL(input);
    const shown = `${url.pathname.replace('/api/v1', '')}${url.search}`;
    fake.requests.push(decodeURIComponent(shown));
    if (fake.hold && shown.includes(fake.hold.path)) await fake.hold.release;
    for (const f of fake.fail) if (shown.includes(f)) return new Response('{"code":"internal"}', { status: 500 });
    return new Response(JSON.stringify(await answer(url)), { status: 200 });
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function setup(filter: Partial<MachineFilter> = {}, pages = 1) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const patcher = new MachineListPatcher(client);
  const f = normaliseFilter({ ...DEFAULT_FILTER, ...filter });
  patcher.setFilter(f);
  const options = machineListOptions(client, f);
  await client.fetchInfiniteQuery({ ...options, pages });
  fake.requests.length = 0;
  const data = () => client.getQueryData<MachineListData>(options.queryKey)!;
  const ids = () => data().pages.flatMap((p) => p.items.map((m) => m.id));
  const statusOf = (id: string) => data().pages.flatMap((p) => p.items).find((m) => m.id === id)?.status;
  const flush = async () => {
    await vi.advanceTimersByTimeAsync(300);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { client, patcher, options, data, ids, statusOf, flush, f };
}

type Setup = Awaited<ReturnType<typeof setup>>;
interface Row {
  name: string;
  filter?: Partial<MachineFilter>;
  leases?: { id: string; machineId: string }[];
  before?: () => void;
  events: { topic: string; data: Record<string, unknown> }[];
  requests: string[];
  check: (s: Setup) => void;
}

const ev = (topic: string, data: Record<string, unknown> = {}) => ({ topic, data });

describe('machine-list patcher', () => {
  it.each<Row>([
    {
      name: 'offline removes a loaded machine that is not leased',
      events: [ev('machine.availability', { machineId: 'm003', status: 'offline' })],
      requests: [],
      check: (s) => {
        expect(s.ids()).not.toContain('m003');
        expect(s.data().pageParams).toEqual([null]);
        expect(s.data().pages[0]).toMatchObject({ pageSize: 30, nextCursor: '30', frontier: { id: 'm030' } });
      },
    },
    {
      name: 'offline on the machine of an active lease re-reads it',
      leases: [{ id: 'l1', machineId: 'm003' }],
      events: [ev('machine.availability', { machineId: 'm003', status: 'offline' })],
      requests: ['/desktop/machines?ids=m003'],
      check: (s) => expect(s.ids()).toContain('m003'),
    },
    {
      name: 'available-only: "rented" re-reads and the service drops it',
      filter: { availableOnly: true },
      before: () => {
        fake.machines[4].status = 'rented';
      },
      events: [ev('machine.availability', { machineId: 'm005', status: 'rented' })],
      requests: ['/desktop/machines?ids=m005&available=1'],
      check: (s) => expect(s.ids()).not.toContain('m005'),
    },
    {
      name: 'available-only: after lease.created the status is patched in place',
      filter: { availableOnly: true },
      events: [ev('lease.created', { machineId: 'm005' }), ev('machine.availability', { machineId: 'm005', status: 'rented' })],
      requests: [],
      check: (s) => expect(s.statusOf('m005')).toBe('rented'),
    },
    {
      name: '101 changed machines reload the range',
      events: Array.from({ length: 101 }, (_, i) => ev('machine.nickname', { machineId: `x${i}` })),
      requests: ['/desktop/machines?until=30'],
      check: (s) => expect(s.data().pages).toHaveLength(1),
    },
    {
      name: 'a machine sorting after the frontier is not inserted',
      before: () => void fake.machines.push(machine(99, { hourlyRateMinor: 5000 })),
      events: [ev('machine.registered', { machineId: 'm099' })],
      requests: ['/desktop/machines?ids=m099'],
      check: (s) => expect(s.ids()).not.toContain('m099'),
    },
    {
      name: 'a new machine inside the range goes to its sorted place',
      before: () => void fake.machines.push(machine(98, { hourlyRateMinor: 1035 })),
      events: [ev('machine.registered', { machineId: 'm098' })],
      requests: ['/desktop/machines?ids=m098'],
      check: (s) => expect(s.ids().slice(2, 5)).toEqual(['m003', 'm098', 'm004']),
    },
    {
      name: 'sort "desc" inserts in reversed order',
      filter: { sort: 'desc' as const },
      before: () => void fake.machines.push(machine(97, { hourlyRateMinor: 1445 })),
      events: [ev('machine.registered', { machineId: 'm097' })],
      requests: ['/desktop/machines?ids=m097&sort=desc'],
      check: (s) => expect(s.ids().slice(0, 3)).toEqual(['m045', 'm097', 'm044']),
    },
    {
      name: 'resync reloads the range and refetches cached facets',
      events: [ev('resync')],
      requests: ['/desktop/machines/facets', '/desktop/machines?until=30'],
      check: (s) => expect(s.client.getQueryData(['renter-machine-facets'])).toEqual({ gpus: ['facets-fetched'] }),
    },
    {
      name: 'fleet.facets replaces the facets at once, with no flush',
      events: [ev('fleet.facets', { gpus: ['pushed'] })],
      requests: [],
      check: (s) => expect(s.client.getQueryData(['renter-machine-facets'])).toEqual({ gpus: ['pushed'] }),
    },
    {
      name: 'periodPrices re-reads a loaded machine; other topics are ignored',
      before: () => {
        fake.machines[1].periodPrices = { day: 20000 };
      },
      events: [ev('machine.updated', { machineId: 'm002', fields: ['periodPrices'] }), ev('weather.changed', { machineId: 'm002' })],
      requests: ['/desktop/machines?ids=m002'],
      check: (s) => expect(s.data().pages[0].items[1].periodPrices).toEqual({ day: 20000 }),
    },
  ])('$name', async ({ filter, leases, before, events, requests, check }) => {
    const s = await setup(filter);
    if (leases) s.client.setQueryData(['active-leases'], leases);
    before?.();
    for (const e of events) s.patcher.takeEvent(e);
    await s.flush();
    expect(fake.requests).toEqual(requests);
    check(s);
  });

  it('a re-read writes only when a record changed, down to a nested field, and keeps the records that did not', async () => {
    fake.machines[1].periodPrices = { day: 20000 };
    const s = await setup({}, 2);
    const first = s.data();
    s.patcher.refreshMachines(['m002', 'm040']);
    await s.flush();
    expect(s.data()).toBe(first);
    fake.machines[1].periodPrices = { day: 21000 };
    s.patcher.refreshMachines(['m002', 'm040']);
    await s.flush();
    const items = s.data().pages[0].items;
    expect([items.length, items[1].periodPrices, items[0], items[39]]).toEqual([45, { day: 21000 }, first.pages[0].items[0], first.pages[1].items[9]]);
    expect(items[0]).toBe(first.pages[0].items[0]);
  });

  it('three events within 300 ms make one flush; one during a flush makes a second after it', async () => {
    const s = await setup();
    s.patcher.takeEvent(ev('machine.nickname', { machineId: 'm001' }));
    await vi.advanceTimersByTimeAsync(100);
    s.patcher.takeEvent(ev('machine.nickname', { machineId: 'm002' }));
    await vi.advanceTimersByTimeAsync(100);
    s.patcher.takeEvent(ev('machine.nickname', { machineId: 'm003' }));
    await vi.advanceTimersByTimeAsync(99);
    expect(fake.requests).toEqual([]);
    let release!: () => void;
    fake.hold = { path: 'ids=', release: new Promise((r) => (release = r)) };
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.requests).toEqual(['/desktop/machines?ids=m001,m002,m003']);
    s.patcher.takeEvent(ev('machine.nickname', { machineId: 'm004' }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.requests).toHaveLength(1);
    fake.hold = undefined;
    release();
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.requests).toEqual(['/desktop/machines?ids=m001,m002,m003', '/desktop/machines?ids=m004']);
  });

  it('a failed range reload is owed to the next flush, whatever its events', async () => {
    const s = await setup();
    const errors = vi.spyOn(log, 'logError').mockImplementation(() => {});
    fake.fail.add('until=');
    s.patcher.takeEvent(ev('vell.updated'));
    await s.flush();
    expect(errors).toHaveBeenCalledWith('[realtime] makine listesi tazelenemedi; sonraki olayla yeniden denenir');
    fake.fail.clear();
    fake.requests.length = 0;
    s.patcher.takeEvent(ev('machine.availability', { machineId: 'm001', status: 'rented' }));
    await s.flush();
    expect(fake.requests).toEqual(['/desktop/machines?until=30']);
  });

  it('a failed re-read falls back to a range reload', async () => {
    const s = await setup();
    const errors = vi.spyOn(log, 'logError').mockImplementation(() => {});
    fake.fail.add('ids=');
    s.patcher.refreshMachines(['m001']);
    await s.flush();
    expect(errors).toHaveBeenCalledWith('[realtime] değişen makineler okunamadı; yüklü aralık tazelenir');
    expect(fake.requests).toEqual(['/desktop/machines?ids=m001', '/desktop/machines?until=30']);
  });

  it('a page fetch in flight loses no patch', async () => {
    const s = await setup();
    const observer = new InfiniteQueryObserver(s.client, s.options);
    const stop = observer.subscribe(() => {});
    let release!: () => void;
    fake.hold = { path: 'after=30', release: new Promise((r) => (release = r)) };
    const next = observer.fetchNextPage();
    s.patcher.takeEvent(ev('machine.availability', { machineId: 'm002', status: 'rented' }));
    await vi.advanceTimersByTimeAsync(600);
    expect(s.statusOf('m002')).toBe('available');
    fake.hold = undefined;
    release();
    await next;
    await vi.advanceTimersByTimeAsync(0);
    expect(s.statusOf('m002')).toBe('rented');
    expect(s.ids()).toHaveLength(45);
    expect(s.data().pages[0].nextCursor).toBeNull();
    stop();
  });

  it('a range reload keeps the pages that arrived while it ran', async () => {
    const s = await setup();
    const observer = new InfiniteQueryObserver(s.client, s.options);
    const stop = observer.subscribe(() => {});
    let release!: () => void;
    fake.hold = { path: 'until=', release: new Promise((r) => (release = r)) };
    s.patcher.takeEvent(ev('vell.opened'));
    await vi.advanceTimersByTimeAsync(300);
    await observer.fetchNextPage();
    fake.hold = undefined;
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.ids()).toEqual(fake.machines.map((m) => m.id));
    expect(s.data().pages).toHaveLength(1);
    expect(s.data().pages[0].nextCursor).toBeNull();
    stop();
  });

  it('reset drops the lists and facets and returns to the default filter', async () => {
    const s = await setup({ query: 'rtx' });
    s.patcher.takeEvent(ev('machine.nickname', { machineId: 'm001' }));
    s.patcher.reset();
    await s.flush();
    expect(fake.requests).toEqual([]);
    expect(s.patcher.currentFilter()).toEqual(DEFAULT_FILTER);
    expect(s.client.getQueryCache().findAll({ queryKey: ['renter-machines'] })).toHaveLength(0);
    expect(s.client.getQueryData(['renter-machine-facets'])).toBeUndefined();
  });

  it('set filter keeps only its own list', async () => {
    const s = await setup();
    s.client.setQueryData(['renter-machines', normaliseFilter({ query: 'x' })], { pages: [], pageParams: [] });
    s.patcher.setFilter(normaliseFilter({ query: ' x ' }));
    expect(s.client.getQueryCache().findAll({ queryKey: ['renter-machines'] }).map((q) => q.queryKey[1])).toEqual([normaliseFilter({ query: 'x' })]);
  });
});
