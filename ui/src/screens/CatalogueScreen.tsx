import { useEffect, useMemo, useRef, useState } from 'react';
import { keepPreviousData, useInfiniteQuery, useQuery, useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import type { Lease, SoftwareSearchItem } from '../api/records';
import { useTexts } from '../i18n/texts';
import { Button, EmptyState, LoadFailure, Segmented } from '../components/ui';
import { SearchIcon, XIcon } from '../components/icons';
import { CheckIcon, ChevronDownIcon, MonitorIcon } from '../components/shellIcons';
import { VirtualGrid } from '../components/VirtualGrid';
import { cn } from '../components/cn';
import { useDismiss } from '../components/useDismiss';
import { subscribeEvents, softwareRemap } from '../realtime/events';
import { machineListOptions, machineListPatcher, loadedItems } from '../catalogue/machineList';
import {
  DEFAULT_FILTER,
  isFilterActive,
  MAX_QUERY_LENGTH,
  MAX_SOFTWARE,
  normaliseFilter,
  normaliseQuery,
  remapSoftware,
  sameFilter,
  type MachineFilter,
} from '../catalogue/filter';
import { cardState } from '../catalogue/cards';
import { MachineCard } from '../catalogue/MachineCard';

const SEARCH_DELAY_MS = 250;
const SOFTWARE_SEARCH_DELAY_MS = 200;

/** Survives leaving and re-entering the screen. */
let savedScroll = 0;
/** Software id → name, from every search result and every pick. */
const softwareNames = new Map<string, string>();

function remapped(f: MachineFilter): MachineFilter {
  return normaliseFilter({ ...f, software: remapSoftware(f.software, softwareRemap) });
}

export function useLeasedMachines(): Set<string> {
  const { data } = useQuery({ queryKey: keys.activeLeases, queryFn: service.activeLeases });
  return useMemo(() => new Set(Array.isArray(data) ? data.map((l: Lease) => l.machineId) : []), [data]);
}

function useDelayed(text: string, delayMs: number, apply: (text: string) => void) {
  const applyRef = useRef(apply);
  applyRef.current = apply;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const timer = setTimeout(() => applyRef.current(text), delayMs);
    return () => clearTimeout(timer);
  }, [text, delayMs]);
}

function SearchBox({ filter, apply }: { filter: MachineFilter; apply: (f: MachineFilter) => void }) {
  const t = useTexts();
  const [text, setText] = useState(filter.query);
  const filterRef = useRef(filter);
  filterRef.current = filter;
  useEffect(() => {
    // an outside change (clear all) empties the box
    if (filter.query === '' && normaliseQuery(text) !== '') setText('');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter.query]);
  useDelayed(text, SEARCH_DELAY_MS, (value) => {
    const q = normaliseQuery(value);
    if (q !== filterRef.current.query) apply({ ...filterRef.current, query: q });
  });
  return (
    <div className="relative">
      <SearchIcon size={16} className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-gray-500" />
      <input
        value={text}
        maxLength={MAX_QUERY_LENGTH}
        placeholder={t.machineSearch}
        aria-label={t.machineSearch}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && text !== '') {
            e.preventDefault();
            setText('');
          }
        }}
        className="h-9 w-full rounded-xl border border-white/10 bg-black/40 pr-8 pl-9 text-[13px] text-white placeholder:text-gray-500 focus-visible:border-cyan-500/50 focus-visible:outline-none"
      />
      {text !== '' && (
        <button
          type="button"
          aria-label={t.searchClear}
          title={t.searchClear}
          onClick={() => setText('')}
          className="absolute top-1/2 right-2 -translate-y-1/2 text-gray-500 hover:text-white"
        >
          <XIcon size={14} />
        </button>
      )}
    </div>
  );
}

interface SoftwareRow {
  id: string;
  name: string;
  machineCount: number | null;
}

function SoftwarePicker({ filter, apply }: { filter: MachineFilter; apply: (f: MachineFilter) => void }) {
  const t = useTexts();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [term, setTerm] = useState('');
  const [highlight, setHighlight] = useState(-1);
  const ref = useRef<HTMLDivElement>(null);
  useDelayed(text, SOFTWARE_SEARCH_DELAY_MS, (v) => setTerm(v.trim()));
  const q = useQuery({
    queryKey: keys.renterSoftware(term),
    queryFn: () => service.software(term),
    enabled: open,
    placeholderData: keepPreviousData,
  });
  const result: SoftwareSearchItem[] = Array.isArray(q.data?.items) ? q.data.items : [];
  for (const s of result) if (typeof s?.id === 'string' && typeof s.name === 'string') softwareNames.set(s.id, s.name);

  useDismiss(ref, open, () => setOpen(false));

  const chosen = filter.software;
  const rows: SoftwareRow[] = useMemo(() => {
    const asRow = (s: SoftwareSearchItem): SoftwareRow => ({ id: s.id, name: s.name, machineCount: typeof s.machineCount === 'number' ? s.machineCount : null });
    if (term !== '') return result.map(asRow);
    const byId = new Map(result.map((s) => [s.id, s]));
    const first = chosen.map((id) => {
      const hit = byId.get(id);
      return hit ? asRow(hit) : { id, name: softwareNames.get(id) ?? '—', machineCount: null };
    });
    return first.concat(result.filter((s) => !chosen.includes(s.id)).map(asRow));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [term, q.data, chosen]);

  const full = chosen.length >= MAX_SOFTWARE;
  const toggle = (row: SoftwareRow) => {
    const on = chosen.includes(row.id);
    if (!on && full) return;
    if (row.name !== '—') softwareNames.set(row.id, row.name);
    apply({ ...filter, software: on ? chosen.filter((id) => id !== row.id) : [...chosen, row.id] });
  };

  const label =
    chosen.length === 0
      ? t.filterSoftwareAll
      : chosen.length === 1 && softwareNames.has(chosen[0])
        ? softwareNames.get(chosen[0])!
        : t.filterSoftwareCount(chosen.length);

  return (
    <div ref={ref} className="relative">
      <button
        type="button"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => {
          setOpen((o) => !o);
          setHighlight(-1);
        }}
        className={cn(
          'flex h-9 w-full items-center justify-between gap-2 rounded-xl border px-3 text-[13px]',
          chosen.length > 0 || open ? 'border-cyan-500/40 bg-cyan-500/10 text-cyan-200' : 'border-white/10 bg-black/40 text-gray-300',
        )}
      >
        <span className="truncate">{label}</span>
        <ChevronDownIcon size={14} />
      </button>
      {open && (
        <div role="dialog" className="absolute top-full left-0 z-40 mt-2 flex w-72 flex-col rounded-xl border border-white/10 bg-popover p-2 shadow-2xl">
          <input
            autoFocus
            spellCheck={false}
            maxLength={MAX_QUERY_LENGTH}
            value={text}
            placeholder={t.filterSoftwareSearch}
            aria-label={t.filterSoftwareSearch}
            onChange={(e) => {
              setText(e.target.value);
              setHighlight(0);
            }}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                if (rows.length === 0) return;
                const step = e.key === 'ArrowDown' ? 1 : -1;
                setHighlight((h) => (h < 0 ? (step > 0 ? 0 : rows.length - 1) : (h + step + rows.length) % rows.length));
              } else if (e.key === 'Enter' && rows.length > 0 && highlight >= 0) {
                e.preventDefault();
                toggle(rows[Math.min(highlight, rows.length - 1)]);
              }
            }}
            className="h-8 w-full rounded-lg border border-white/10 bg-black/40 px-2.5 text-[13px] text-white placeholder:text-gray-500 focus-visible:outline-none"
          />
          <div className="mt-2 max-h-64 overflow-y-auto" role="listbox" aria-multiselectable="true">
            {q.data === undefined ? (
              <div className="py-4 text-center text-[12px] text-gray-500">{q.isError ? t.filterOptionsFailed : t.loading}</div>
            ) : rows.length === 0 ? (
              <div className="py-4 text-center text-[12px] text-gray-500">{term === '' ? t.filterSoftwareEmpty : t.filterSoftwareNone}</div>
            ) : (
              rows.map((row, i) => {
                const on = chosen.includes(row.id);
                const blocked = !on && full;
                return (
                  <div
                    key={row.id}
                    role="option"
                    aria-selected={on}
                    aria-disabled={blocked || undefined}
                    data-highlighted={i === highlight || undefined}
                    title={blocked ? t.filterSoftwareMax(MAX_SOFTWARE) : undefined}
                    onPointerEnter={() => setHighlight(i)}
                    onClick={() => toggle(row)}
                    className={cn(
                      'flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1.5 text-[13px] text-gray-200',
                      i === highlight && 'bg-white/5',
                      blocked && 'cursor-not-allowed opacity-40',
                    )}
                  >
                    <span className={cn('flex h-4 w-4 items-center justify-center rounded border', on ? 'border-cyan-400 bg-cyan-500/20 text-cyan-200' : 'border-white/20')}>
                      {on && <CheckIcon size={12} />}
                    </span>
                    <span className="flex-1 truncate">{row.name}</span>
                    {row.machineCount !== null && (
                      <span className="text-[11px] text-gray-500" title={t.filterSoftwareMachines(row.machineCount)}>
                        {row.machineCount}
                      </span>
                    )}
                  </div>
                );
              })
            )}
          </div>
          <div className="mt-2 flex items-center justify-between gap-2 border-t border-white/10 pt-2">
            <span className="text-[11px] text-gray-500">{t.filterSoftwareHint}</span>
            <Button size="sm" variant="ghost" disabled={chosen.length === 0} onClick={() => apply({ ...filter, software: [] })}>
              {t.filterReset}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}

function FilterBar({ filter, apply }: { filter: MachineFilter; apply: (f: MachineFilter) => void }) {
  const t = useTexts();
  return (
    <div className="grid grid-cols-4 gap-3" data-testid="filter-bar">
      <SearchBox filter={filter} apply={apply} />
      <button
        type="button"
        aria-pressed={filter.availableOnly}
        title={t.filterAvailableOnlyTitle}
        onClick={() => apply({ ...filter, availableOnly: !filter.availableOnly })}
        className={cn(
          'h-9 rounded-xl border text-[13px]',
          filter.availableOnly ? 'border-emerald-500/40 bg-emerald-500/10 text-emerald-200' : 'border-white/10 bg-black/40 text-gray-300',
        )}
      >
        {t.filterAvailableOnly}
      </button>
      <SoftwarePicker filter={filter} apply={apply} />
      <Segmented
        stretch
        size="sm"
        value={filter.sort}
        onChange={(sort) => apply({ ...filter, sort })}
        options={[
          { value: 'asc', label: <span title={t.filterSortAscTitle}>{t.filterSortAsc}</span> },
          { value: 'desc', label: <span title={t.filterSortDescTitle}>{t.filterSortDesc}</span> },
        ]}
      />
    </div>
  );
}

export function CatalogueScreen() {
  const t = useTexts();
  const client = useQueryClient();
  const patcher = machineListPatcher(client);
  const [filter, setFilter] = useState<MachineFilter>(() => remapped(patcher.currentFilter()));
  const [openedWithData] = useState(() => client.getQueryData(keys.renterMachines(filter)) !== undefined);
  if (!openedWithData && savedScroll !== 0) savedScroll = 0;

  const filterRef = useRef(filter);
  filterRef.current = filter;
  const apply = (next: MachineFilter) => {
    const f = normaliseFilter(next);
    if (sameFilter(f, filterRef.current)) return;
    savedScroll = 0;
    filterRef.current = f;
    setFilter(f);
  };
  // the patcher follows every filter the screen shows
  useEffect(() => patcher.setFilter(filter), [patcher, filter]);

  useEffect(
    () =>
      subscribeEvents((m) => {
        if (m.topic !== 'software.changed') return;
        const f = remapped(filterRef.current);
        if (!sameFilter(f, filterRef.current)) apply(f);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const list = useInfiniteQuery({ ...machineListOptions(client, filter), placeholderData: keepPreviousData });
  const facets = useQuery({ queryKey: keys.renterMachineFacets, queryFn: service.machineFacets, enabled: false, staleTime: Infinity, gcTime: Infinity });
  const leased = useLeasedMachines();
  const items = useMemo(() => (list.data ? loadedItems(list.data) : []), [list.data]);
  const previous = list.isPlaceholderData;
  const resetKey = JSON.stringify(keys.renterMachines(filter));

  let body;
  const termsGate = list.error instanceof ApiError && list.error.code === 'terms_acceptance_required';
  if (list.isError && !list.data && !termsGate) {
    body = (
      <div className="flex h-full items-center justify-center" data-testid="catalogue-failed">
        <LoadFailure title={t.machinesLoadFailed} retrying={list.isFetching} onRetry={() => void list.refetch()} />
      </div>
    );
  } else if (!list.data || facets.data === undefined) {
    body = <div className="h-full" data-testid="catalogue-waiting" />;
  } else if (items.length === 0 && !previous) {
    if (savedScroll !== 0) savedScroll = 0;
    body = (
      <div className="flex h-full items-center justify-center" data-testid="catalogue-empty">
        {isFilterActive(filter) ? (
          <EmptyState
            icon={<MonitorIcon size={20} />}
            title={t.filterNoMatch}
            description={t.filterNoMatchSub}
            action={
              <Button variant="outline" size="sm" onClick={() => apply({ ...DEFAULT_FILTER, sort: filter.sort })}>
                {t.filterClearAll}
              </Button>
            }
          />
        ) : (
          <EmptyState icon={<MonitorIcon size={20} />} title={t.machinesNone} description={t.machinesNoneSub} />
        )}
      </div>
    );
  } else {
    body = (
      <VirtualGrid
        items={items}
        rowHeight={236}
        gap={16}
        columns={2}
        minItemWidth={240}
        itemKey={(m) => m.id}
        resetKey={resetKey}
        dimmed={previous}
        initialScrollOffset={savedScroll}
        onScrollOffset={(o) => (savedScroll = o)}
        onEndReached={() => {
          if (!previous && list.hasNextPage && !list.isFetchingNextPage) void list.fetchNextPage({ cancelRefetch: false });
        }}
        renderItem={(m) => <MachineCard machine={m} state={cardState(m, leased)} />}
      />
    );
  }

  return (
    <div className="flex h-full flex-col gap-4 p-5">
      <FilterBar filter={filter} apply={apply} />
      <div className="min-h-0 flex-1" data-testid="machine-list">
        {body}
      </div>
    </div>
  );
}
