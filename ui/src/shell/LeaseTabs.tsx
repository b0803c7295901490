// One tab per lease in the user's order, reordered by dragging; a lease list when they do not fit.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate, useRouterState } from '@tanstack/react-router';
import type { Lease } from '../api/records';
import { useTexts } from '../i18n/texts';
import { cn } from '../components/cn';
import { holdDialog } from '../components/dialogCounter';
import { useDismiss } from '../components/useDismiss';
import { ChevronDownIcon, ClockIcon, GripIcon } from '../components/shellIcons';
import { leaseOrder } from '../settings/settings';
import { useLeaseStore } from '../stream/leaseState';
import { countdownText, elapsedText, switchCount, useNow } from './leases';

export const DRAG_START_PX = 6;
const TOOLTIP_DELAY_MS = 500;

export function leaseLabel(l: Pick<Lease, 'machineName' | 'machineNickname'>): string {
  const nick = l.machineNickname?.trim();
  return nick ? nick : l.machineName;
}

export function useOpenMachineId(): string | undefined {
  const path = useRouterState({ select: (s) => s.location.pathname });
  const m = /^\/machines\/([^/]+)/.exec(path);
  return m ? decodeURIComponent(m[1]) : undefined;
}

function TabContent({ lease }: { lease: Lease }) {
  const now = useNow(!!lease.scheduledEndAt);
  const state = useLeaseStore((s) => s.lease(lease.id).state);
  const end = lease.scheduledEndAt ? Date.parse(lease.scheduledEndAt) : NaN;
  return (
    <>
      <span
        data-testid="tab-dot"
        data-state={state}
        className={cn('h-2 w-2 shrink-0 rounded-full', state === 'failed' ? 'bg-red-500' : state === 'live' ? 'bg-emerald-400' : 'bg-cyan-400')}
      />
      <span className={cn('truncate', state === 'live' ? 'text-white' : 'text-gray-400')}>{leaseLabel(lease)}</span>
      {!Number.isNaN(end) && (
        <span data-testid="tab-countdown" className="flex shrink-0 items-center gap-1 rounded bg-amber-500/15 px-1.5 font-mono text-[11px] text-amber-300">
          <ClockIcon size={11} />
          {countdownText(end - now)}
        </span>
      )}
    </>
  );
}

function ElapsedTip({ lease }: { lease: Lease }) {
  const now = useNow();
  const liveSince = useLeaseStore((s) => s.lease(lease.id).liveSince);
  const from = lease.activatedAt ?? liveSince;
  const at = from ? Date.parse(from) : NaN;
  if (Number.isNaN(at)) return null;
  return (
    <div role="tooltip" className="absolute top-full left-0 z-50 mt-1 rounded-md border border-white/10 bg-popover px-2 py-1 font-mono text-[11px] text-gray-200">
      {elapsedText(now - at)}
    </div>
  );
}

interface Drag {
  id: string;
  start: number;
  active: boolean;
  centres: { id: string; centre: number }[];
  order: string[];
}

/**
 * Dragging along one axis: armed by a primary press, started after 6 px, dropped on release;
 * the click after a drop is swallowed; a cancel or focus loss abandons it.
 */
function useReorder(ids: string[], axis: 'x' | 'y') {
  const [drag, setDrag] = useState<Drag | undefined>();
  const dragRef = useRef<Drag | undefined>(undefined);
  const swallowClick = useRef(false);
  const refs = useRef(new Map<string, HTMLElement>());
  const set = (d: Drag | undefined) => {
    dragRef.current = d;
    setDrag(d);
  };

  useEffect(() => {
    if (!drag) return;
    const pos = (e: PointerEvent) => (axis === 'x' ? e.clientX : e.clientY);
    const drop = () => {
      const d = dragRef.current;
      set(undefined);
      if (d?.active) {
        leaseOrder.set(d.order);
        swallowClick.current = true;
        setTimeout(() => (swallowClick.current = false), 0);
      }
    };
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      if (e.buttons === 0) return drop();
      const p = pos(e);
      if (!d.active && Math.abs(p - d.start) < DRAG_START_PX) return;
      const others = d.centres.filter((c) => c.id !== d.id);
      const at = others.filter((c) => c.centre < p).length;
      const order = others.map((c) => c.id);
      order.splice(at, 0, d.id);
      set({ ...d, active: true, order });
    };
    const abandon = () => set(undefined);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', drop);
    window.addEventListener('pointercancel', abandon);
    window.addEventListener('blur', abandon);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', drop);
      window.removeEventListener('pointercancel', abandon);
      window.removeEventListener('blur', abandon);
    };
  }, [drag !== undefined, axis]);

  const order = drag?.active ? drag.order : ids;
  return {
    order,
    dragging: drag?.active ? drag.id : undefined,
    bind: (id: string) => ({
      ref: (el: HTMLElement | null) => {
        if (el) refs.current.set(id, el);
        else refs.current.delete(id);
      },
      onPointerDown: (e: React.PointerEvent) => {
        if (e.button !== 0) return;
        const centres = ids.map((x) => {
          const r = refs.current.get(x)?.getBoundingClientRect();
          return { id: x, centre: r ? (axis === 'x' ? r.left + r.width / 2 : r.top + r.height / 2) : 0 };
        });
        set({ id, start: axis === 'x' ? e.clientX : e.clientY, active: false, centres, order: ids });
      },
    }),
    /** False for the click that ends a drag. */
    takeClick: () => !swallowClick.current,
  };
}

function Tab({ lease, open, onOpen, bind, dragging }: { lease: Lease; open: boolean; onOpen: () => void; bind: ReturnType<ReturnType<typeof useReorder>['bind']>; dragging: boolean }) {
  const [tip, setTip] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  return (
    <div className="relative">
      <button
        type="button"
        ref={bind.ref}
        onPointerDown={bind.onPointerDown}
        onClick={onOpen}
        onPointerEnter={() => (timer.current = setTimeout(() => setTip(true), TOOLTIP_DELAY_MS))}
        onPointerLeave={() => {
          clearTimeout(timer.current);
          setTip(false);
        }}
        data-testid="lease-tab"
        data-lease={lease.id}
        aria-current={open ? 'page' : undefined}
        className={cn(
          'flex h-8 max-w-[200px] items-center gap-2 rounded-lg border px-2.5 text-[12px] whitespace-nowrap select-none',
          open ? 'border-white/20 bg-white/10' : 'border-white/10 bg-white/[0.03] hover:border-white/20',
          dragging && 'cursor-grabbing',
        )}
      >
        <TabContent lease={lease} />
      </button>
      {tip && <ElapsedTip lease={lease} />}
    </div>
  );
}

function LeaseListPanel({
  leases,
  openId,
  anchor,
  onPick,
  onClose,
}: {
  leases: Lease[];
  openId?: string;
  anchor: React.RefObject<HTMLDivElement | null>;
  onPick: (l: Lease) => void;
  onClose: () => void;
}) {
  const reorder = useReorder(
    leases.map((l) => l.id),
    'y',
  );
  const count = switchCount(leases.length);
  useEffect(() => holdDialog(), []);
  useDismiss(anchor, true, onClose);
  const byId = new Map(leases.map((l) => [l.id, l]));
  return (
    <div role="dialog" data-testid="lease-list" className="absolute top-full left-0 z-50 mt-2 w-72 rounded-xl border border-white/10 bg-popover p-1 shadow-2xl">
      {reorder.order.map((id) => {
        const l = byId.get(id);
        if (!l) return null;
        const n = leases.indexOf(l) + 1;
        const bind = reorder.bind(id);
        return (
          <button
            key={id}
            type="button"
            ref={bind.ref}
            onPointerDown={bind.onPointerDown}
            onClick={() => reorder.takeClick() && onPick(l)}
            className={cn('flex w-full items-center gap-2 rounded-lg px-2 py-2 text-left text-[12px] select-none', l.machineId === openId ? 'bg-white/10' : 'hover:bg-white/5')}
          >
            <GripIcon size={14} className="shrink-0 text-gray-500" />
            <TabContent lease={l} />
            {n <= count && <span className="ml-auto font-mono text-[11px] text-gray-500">{n}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function LeaseTabs({ leases, onOpen }: { leases: Lease[]; onOpen: (l: Lease) => void }) {
  const t = useTexts();
  const navigate = useNavigate();
  const openId = useOpenMachineId();
  const reorder = useReorder(
    leases.map((l) => l.id),
    'x',
  );
  const box = useRef<HTMLDivElement>(null);
  const row = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [panel, setPanel] = useState(false);
  const listAnchor = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const measure = () => {
      if (box.current && row.current) setOverflow(row.current.scrollWidth > box.current.clientWidth + 0.5);
    };
    measure();
    const ro = new ResizeObserver(measure);
    if (box.current) ro.observe(box.current);
    if (row.current) ro.observe(row.current);
    return () => ro.disconnect();
  }, [leases.length]);

  const byId = new Map(leases.map((l) => [l.id, l]));
  const openLease = leases.find((l) => l.machineId === openId);
  const tabs: ReactNode[] = reorder.order.flatMap((id) => {
    const l = byId.get(id);
    return l
      ? [
          <Tab
            key={id}
            lease={l}
            open={l.machineId === openId}
            dragging={reorder.dragging === id}
            bind={reorder.bind(id)}
            onOpen={() => reorder.takeClick() && onOpen(l)}
          />,
        ]
      : [];
  });

  return (
    <div ref={box} className="relative flex min-w-0 flex-1 items-center">
      <div
        ref={row}
        data-testid="lease-tabs"
        aria-hidden={overflow || undefined}
        className={cn('flex items-center gap-1.5', overflow && 'invisible absolute top-0 left-0 h-0 overflow-hidden')}
      >
        {tabs}
      </div>
      {overflow && (
        <div className="relative" ref={listAnchor}>
          <button
            type="button"
            data-testid="lease-list-button"
            title={t.leaseListTitle}
            onClick={() => setPanel((p) => !p)}
            className="flex h-8 max-w-[260px] items-center gap-2 rounded-lg border border-white/10 bg-white/[0.03] px-2.5 text-[12px]"
          >
            {openLease ? <TabContent lease={openLease} /> : <span className="text-gray-300">{t.leaseListLabel}</span>}
            <span className="font-mono text-gray-500">{leases.length}</span>
            <ChevronDownIcon size={14} />
          </button>
          {panel && (
            <LeaseListPanel
              leases={leases}
              openId={openId}
              anchor={listAnchor}
              onClose={() => setPanel(false)}
              onPick={(l) => {
                setPanel(false);
                void navigate({ to: '/machines/$machineId', params: { machineId: l.machineId } });
              }}
            />
          )}
        </div>
      )}
    </div>
  );
}
