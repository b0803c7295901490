// The machine list's re-read: 100 changed machines folded into 20,000 loaded ones.
// Run: cd ui && npx vitest bench --run bench/machineList.bench.ts
import { bench, describe } from 'vitest';
import { InfiniteQueryObserver, QueryClient } from '@tanstack/react-query';
import { configureClient } from '../src/api/client';
import { keys, PAGE_SIZE } from '../src/api/catalogue';
import type { Machine } from '../src/api/records';
import { DEFAULT_FILTER } from '../src/catalogue/filter';
import { MachineListPatcher, machineListOptions, type MachineListData } from '../src/catalogue/machineList';

const LOADED = 20_000;
const CHANGED = 100;

function machine(n: number, status: string): Machine {
  const id = `m${String(n).padStart(5, '0')}`;
  return {
    id,
    name: `Makine ${id}`,
    nickname: n % 7 === 0 ? `oyun ${n}` : null,
    status,
    hourlyRateMinor: 1000 + n,
    periodPrices: { hour: 1000 + n, day: 20_000 + n, week: 120_000 + n, month: 400_000 + n },
    cpu: 'AMD Ryzen 7 7800X3D',
    cpuCores: 8,
    gpu: 'NVIDIA GeForce RTX 4080',
    gpuVramMb: 16_384,
    ramGb: 32,
    disk: '1 TB NVMe',
    software: [
      { id: 's1', name: 'Steam', kind: 'launcher' },
      { id: 's2', name: 'Counter-Strike 2', kind: 'game' },
      { id: 's3', name: 'Cyberpunk 2077', kind: 'game' },
    ] as Machine['software'],
    softwareUpdatedAt: '2026-12-01T10:00:00Z',
    streamPolicy: { maxWidth: 3840, maxHeight: 2160, maxFps: 120 } as Machine['streamPolicy'],
  };
}

const loaded = Array.from({ length: LOADED }, (_, i) => machine(i + 1, 'available'));
const pages: MachineListData = { pages: [], pageParams: [] };
for (let at = 0; at < LOADED; at += PAGE_SIZE) {
  const items = loaded.slice(at, at + PAGE_SIZE);
  const last = items[items.length - 1];
  pages.pages.push({ items, pageSize: PAGE_SIZE, nextCursor: null, frontier: { hourlyRateMinor: last.hourlyRateMinor, name: last.name, id: last.id } });
  pages.pageParams.push(at === 0 ? null : String(at));
}
const changedIds = Array.from({ length: CHANGED }, (_, i) => loaded[i * Math.floor(LOADED / CHANGED)].id);
let round = 0;
// each round the changed machines flip between rented and available, so every re-read writes
const answers = [
  JSON.stringify({ items: changedIds.map((id) => machine(Number(id.slice(1)), 'rented')) }),
  JSON.stringify({ items: changedIds.map((id) => machine(Number(id.slice(1)), 'available')) }),
];

const client = new QueryClient();
const patcher = new MachineListPatcher(client);
configureClient({ baseUrl: 'http://api.test', token: () => 'T', onUnauthorized: undefined });
globalThis.fetch = (async () => new Response(answers[round++ % 2], { status: 200 })) as typeof fetch;
client.setQueryData(keys.renterMachines(DEFAULT_FILTER), pages);
// the catalogue's grid watches the list as the screen does
new InfiniteQueryObserver(client, machineListOptions(client, DEFAULT_FILTER)).subscribe(() => {});

describe(`re-read of ${CHANGED} changed machines with ${LOADED} loaded`, () => {
  bench('refreshMachines + flush', async () => {
    patcher.refreshMachines(changedIds);
    await patcher['flush']();
  }, { time: 3000 });
});
