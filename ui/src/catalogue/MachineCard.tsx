import { useRef, useState } from 'react';
import { useDismiss } from '../components/useDismiss';
import { useNavigate } from '@tanstack/react-router';
import { machineDisplayName, PERIODS, type Machine, type Period } from '../api/records';
import { formatMoney, formatPrice } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { cn } from '../components/cn';
import { ChevronDownIcon, MonitorIcon } from '../components/shellIcons';
import { cpuParts, defaultPeriod, isRealAdapter, priceOf, savingPercent, vramText, type CardState } from './cards';

const TINT: Record<CardState | 'reserved', { box: string; dot: string; text: string }> = {
  mine: { box: 'bg-cyan-500/10 text-cyan-300', dot: 'bg-cyan-400', text: 'text-cyan-300' },
  free: { box: 'bg-emerald-500/10 text-emerald-300', dot: 'bg-emerald-400', text: 'text-emerald-300' },
  reserved: { box: 'bg-violet-500/10 text-violet-300', dot: 'bg-violet-400', text: 'text-violet-300' },
  busy: { box: 'bg-amber-500/10 text-amber-300', dot: 'bg-amber-400', text: 'text-amber-300' },
  offline: { box: 'bg-white/5 text-gray-500', dot: 'bg-gray-500', text: 'text-gray-500' },
};

function PeriodButton({ machine, enabled }: { machine: Machine; enabled: boolean }) {
  const t = useTexts();
  const lang = useLang();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, open, () => setOpen(false));
  const period = defaultPeriod(machine);
  const price = period ? priceOf(machine, period) : null;
  const label = period && price !== null ? `${formatPrice(price, lang)} / ${t.periodPer[period]}` : '—';
  const pick = (p: Period) => {
    setOpen(false);
    void navigate({ to: '/machines/$machineId', params: { machineId: machine.id }, search: { period: p } });
  };
  return (
    <div ref={ref} className="relative" onClick={(e) => e.stopPropagation()}>
      <button
        type="button"
        disabled={!enabled || price === null}
        aria-label={`${t.cardPickPeriod}, ${label}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1 rounded-lg border border-white/10 bg-white/5 px-2.5 py-1.5 font-mono text-[13px] text-cyan-200 enabled:hover:border-white/20 disabled:cursor-default disabled:text-gray-400"
      >
        {label}
        {enabled && price !== null && <ChevronDownIcon size={14} />}
      </button>
      {open && (
        <div role="menu" className="absolute top-full right-0 z-30 mt-1 w-56 rounded-xl border border-white/10 bg-popover p-1 shadow-2xl">
          {PERIODS.map((p) => {
            const pp = priceOf(machine, p);
            const saving = savingPercent(machine, p);
            return (
              <button
                key={p}
                type="button"
                role="menuitem"
                disabled={pp === null}
                title={pp === null ? t.periodUnavailable(t.periodName[p]) : t.periodChipTitle(t.periodName[p], formatMoney(pp, lang))}
                onClick={() => pick(p)}
                className="flex w-full items-center justify-between gap-2 rounded-lg px-2.5 py-2 text-left text-[13px] text-gray-200 enabled:hover:bg-white/5 disabled:text-gray-600"
              >
                <span>{t.periodName[p]}</span>
                <span className="flex items-center gap-2">
                  {saving !== null && <span className="rounded bg-emerald-500/15 px-1.5 text-[11px] text-emerald-300">{t.cardSaving(saving)}</span>}
                  <span className="font-mono">{pp === null ? '—' : formatPrice(pp, lang)}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function MachineCard({ machine, state }: { machine: Machine; state: CardState }) {
  const t = useTexts();
  const lang = useLang();
  const navigate = useNavigate();
  const reserved = state === 'free' && machine.reservedForYou === true;
  const tint = TINT[reserved ? 'reserved' : state];
  const name = machineDisplayName(machine);
  const nick = machine.nickname?.trim();
  const stateLabel = reserved ? t.reservedForYou : t.cardStatus[state];
  const prices = PERIODS.flatMap((p) => {
    const v = priceOf(machine, p);
    return v === null ? [] : [`${formatPrice(v, lang)} / ${t.periodPer[p]}`];
  }).join(', ');
  const realGpu = isRealAdapter(machine.gpu);
  const vram = vramText(machine.gpuVramMb);
  const rawGpu = (machine.gpu ?? '').trim();
  const cpu = cpuParts(machine.cpu, machine.cpuCores);
  const open = () => void navigate({ to: '/machines/$machineId', params: { machineId: machine.id } });
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="machine-card"
      data-state={reserved ? 'reserved' : state}
      aria-label={t.cardAria(name, prices, t.cardStatus[state], reserved)}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) open();
      }}
      className="flex h-full cursor-pointer flex-col rounded-xl border border-white/10 bg-card p-4 transition-colors hover:border-white/20"
    >
      <div className="flex items-start gap-3">
        <div className={cn('flex h-10 w-10 shrink-0 items-center justify-center rounded-lg', tint.box)}>
          <MonitorIcon size={20} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="truncate text-[15px] font-semibold text-white" title={nick ? `${nick} · ${machine.name}` : machine.name}>
            {name}
          </div>
          <div className="mt-0.5 flex items-center gap-1.5 truncate text-[12px]">
            <span className={cn('h-1.5 w-1.5 shrink-0 rounded-full', tint.dot)} />
            <span className={tint.text} title={reserved ? t.reservedForYouTitle : undefined}>
              {stateLabel}
            </span>
            {nick && <span className="truncate text-gray-500">· {machine.name}</span>}
          </div>
        </div>
        {state === 'mine' ? (
          <span className="rounded-lg border border-cyan-500/30 bg-cyan-500/10 px-2.5 py-1.5 text-[12px] font-medium text-cyan-200">{t.cardResume}</span>
        ) : (
          <PeriodButton machine={machine} enabled={state === 'free'} />
        )}
      </div>
      <dl className="mt-auto grid grid-cols-[auto_1fr] gap-x-3 gap-y-1.5 text-[13px]">
        <dt className="text-gray-500">{t.cardGpu}</dt>
        <dd className="truncate text-gray-200" data-testid="card-gpu">
          {realGpu ? (
            <>
              {rawGpu}
              {vram && ` · ${vram}`}
            </>
          ) : (
            <>
              {t.cardNoGpu}
              {rawGpu && <span className="text-gray-500"> · {rawGpu}</span>}
            </>
          )}
        </dd>
        <dt className="text-gray-500">{t.cardCpu}</dt>
        <dd className="truncate text-gray-200" data-testid="card-cpu">
          {cpu.model}
          {cpu.cores !== null && ` · ${t.specCores(cpu.cores)}`}
        </dd>
        <dt className="text-gray-500">{t.cardRam}</dt>
        <dd className="text-gray-200" data-testid="card-ram">
          {machine.ramGb} GB
        </dd>
      </dl>
    </div>
  );
}
