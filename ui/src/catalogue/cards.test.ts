import { describe, expect, it } from 'vitest';
import { cardState, cpuParts, defaultPeriod, isRealAdapter, savingPercent, vramText } from './cards';

describe('machine card texts', () => {
  it.each([
    ['Intel Core i7-9700 8-Core Processor', undefined, 'Intel Core i7-9700', 8],
    ['Intel Core i7-9700 8-Core Processor', 4, 'Intel Core i7-9700', 4],
    ['AMD Ryzen 9 5950X Sixteen-core Processor', 0, 'AMD Ryzen 9 5950X', 16],
    ['AMD Athlon Dual-Core', null, 'AMD Athlon', 2],
    ['AMD Ryzen 7 7800X3D', 8, 'AMD Ryzen 7 7800X3D', 8],
    ['  Weird Many-Core  ', null, 'Weird', null],
    ['', null, '', null],
  ])('cpu %j with %j cores', (cpu, cores, model, count) => {
    expect(cpuParts(cpu, cores)).toEqual({ model, cores: count });
  });

  it.each([
    ['Microsoft Basic Display Adapter', false],
    ['Pelsar Display', false],
    ['Red Hat QXL controller', false],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', false],
    ['NVIDIA GeForce RTX 4090', true],
    ['  ', false],
  ])('gpu %j is a real adapter: %j', (gpu, real) => expect(isRealAdapter(gpu)).toBe(real));

  it('writes VRAM in GB from 1,024 MB, in MB below, nothing when unknown', () => {
    expect([vramText(24576), vramText(1536), vramText(1000), vramText(0), vramText(null)]).toEqual(['24 GB VRAM', '2 GB VRAM', '1000 MB VRAM', null, null]);
  });

  it('shows a saving from 5 percent, never for the hour or without an hourly rate', () => {
    const m = { hourlyRateMinor: 10000, periodPrices: { hour: 10000, day: 200000, week: 1612800, month: null } };
    expect(savingPercent(m, 'day')).toBe(17);
    expect(savingPercent(m, 'week')).toBeNull(); // 4 %
    expect(savingPercent(m, 'hour')).toBeNull();
    expect(savingPercent({ ...m, hourlyRateMinor: 0 }, 'day')).toBeNull();
  });

  it('picks hour first, else the first priced period; state by first match', () => {
    expect(defaultPeriod({ periodPrices: { hour: null, day: 5, week: 9 } })).toBe('day');
    expect(defaultPeriod({ periodPrices: {} })).toBeNull();
    expect(defaultPeriod({})).toBeNull();
    const mine = new Set(['a']);
    expect([cardState({ id: 'a', status: 'offline' }, mine), cardState({ id: 'b', status: 'available' }, mine), cardState({ id: 'b', status: 'rented' }, mine), cardState({ id: 'b', status: 'gone' }, mine)]).toEqual(['mine', 'free', 'busy', 'offline']);
  });
});
