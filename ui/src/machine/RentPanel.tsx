// What the machine page offers without a lease: renting it, the confirmation, or why it is busy.
import { useState, useSyncExternalStore } from 'react';
import { PERIODS, type Lease, type Machine, type Period } from '../api/records';
import { formatMoney } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal } from '../components/ui';
import { cn } from '../components/cn';
import { autoRenew } from '../settings/settings';
import { priceOf, type CardState } from '../catalogue/cards';
import { SoftwareDialog } from './MachineDialogs';
import { TopUpDialog } from '../account/AccountDialog';
import { RenewSwitch } from './LeaseSettings';

function useAutoRenewDefault(): boolean {
  return useSyncExternalStore(autoRenew.subscribe, autoRenew.get);
}

export function RentPanel({
  machine,
  period,
  onPeriod,
  balance,
  leases,
  pending,
  error,
  onStart,
}: {
  machine: Machine;
  period: Period;
  onPeriod: (p: Period) => void;
  balance: number | undefined;
  leases: Lease[];
  pending: boolean;
  error: string | undefined;
  onStart: () => void;
}) {
  const t = useTexts();
  const lang = useLang();
  const renew = useAutoRenewDefault();
  const [software, setSoftware] = useState(false);
  const [topUp, setTopUp] = useState(false);
  const price = priceOf(machine, period);
  const short = balance !== undefined && price !== null && balance < price;
  const others = leases.filter((l) => l.role !== 'guest' && l.machineId !== machine.id);
  const otherPending = others.some((l) => l.status === 'pending');
  const otherRenewing = others.filter((l) => l.autoRenew).length;
  const disabled = pending || otherPending || balance === undefined || price === null;
  let note: { text: string; warn: boolean } | undefined;
  if (otherPending) note = { text: t.startLeasePending, warn: true };
  else if (error) note = { text: error, warn: true };
  else if (otherRenewing > 0) note = { text: t.otherLeasesRunning(otherRenewing), warn: true };
  else if (!short && price !== null && balance !== undefined)
    note = { text: renew ? t.startNotePeriod(formatMoney(price, lang), t.periodEvery[period]) : t.startNoteOnce(formatMoney(price, lang)), warn: false };

  return (
    <div className="mx-auto w-[520px] rounded-2xl border border-white/10 bg-card p-5" data-testid="rent-panel">
      <div className="grid grid-cols-2 gap-3">
        <div className="rounded-xl border border-white/10 bg-white/[0.02] p-3">
          <div className="text-[12px] text-gray-500">{t.startFee}</div>
          <div className="mt-1 font-mono text-[16px] text-white" data-testid="rent-price">
            {price === null ? '—' : formatMoney(price, lang)} <span className="text-[12px] text-gray-400">{t.periodUnit[period]}</span>
          </div>
          <div className="mt-2 flex gap-1">
            {PERIODS.map((p) => {
              const pp = priceOf(machine, p);
              return (
                <button
                  key={p}
                  type="button"
                  disabled={pp === null}
                  aria-pressed={p === period}
                  title={pp === null ? t.periodUnavailable(t.periodName[p]) : t.periodChipTitle(t.periodName[p], formatMoney(pp, lang))}
                  onClick={() => onPeriod(p)}
                  className={cn(
                    'flex-1 rounded-md border px-1.5 py-1 text-[12px]',
                    p === period ? 'border-cyan-500/40 bg-cyan-500/10 text-cyan-200' : 'border-white/10 text-gray-300',
                    'disabled:cursor-not-allowed disabled:text-gray-600',
                  )}
                >
                  {t.periodChip[p]}
                </button>
              );
            })}
          </div>
        </div>
        <div className="rounded-xl border border-white/10 bg-white/[0.02] p-3">
          <div className="flex items-center justify-between text-[12px] text-gray-500">
            {t.startBalance}
            <button type="button" onClick={() => setTopUp(true)} className="text-cyan-300 hover:underline">
              {t.startTopUpLink}
            </button>
          </div>
          <div className="mt-1 font-mono text-[16px] text-white" data-testid="rent-balance">
            {balance === undefined ? '—' : formatMoney(balance, lang)}
          </div>
          <div className={cn('mt-2 text-[12px]', short ? 'text-amber-300' : 'text-gray-400')} data-testid="rent-after">
            {balance === undefined || price === null ? '' : short ? t.startInsufficient : t.startPeriodAfter(formatMoney(balance - price, lang))}
          </div>
        </div>
      </div>
      <button type="button" onClick={() => setSoftware(true)} className="mt-3 text-[12px] text-cyan-300 hover:underline">
        {t.startSoftwareRow}
      </button>
      {short ? (
        <div className="mt-4 rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-[13px] text-amber-200">
          <div className="font-medium">{t.startNeedTopUp}</div>
          <div className="text-[12px] text-amber-200/80">{t.startTopUpNote}</div>
          <Button className="mt-3 w-full" onClick={() => setTopUp(true)}>
            {t.topUp}
          </Button>
        </div>
      ) : (
        <>
          <div className="mt-4">
            <RenewSwitch label={t.autoRenewHeading} />
          </div>
          <Button className="mt-4 w-full" disabled={disabled} onClick={onStart}>
            {t.startButton}
          </Button>
        </>
      )}
      {note && (
        <p className={cn('mt-3 text-[12px]', note.warn ? 'text-orange-300' : 'text-gray-400')} data-testid="rent-note">
          {note.text}
        </p>
      )}
      {software && <SoftwareDialog machine={machine} onClose={() => setSoftware(false)} />}
      <TopUpDialog open={topUp} onClose={() => setTopUp(false)} />
    </div>
  );
}

export function StartConfirm({
  machine,
  period,
  balance,
  pending,
  onCancel,
  onConfirm,
}: {
  machine: Machine;
  period: Period;
  balance: number | undefined;
  pending: boolean;
  onCancel: () => void;
  onConfirm: (price: number, renew: boolean) => void;
}) {
  const t = useTexts();
  const lang = useLang();
  const renew = useAutoRenewDefault();
  const price = priceOf(machine, period);
  if (price === null) return null;
  const money = formatMoney(price, lang);
  const blocked = pending || balance === undefined || balance < price || machine.status !== 'available';
  return (
    <Modal
      open
      onClose={onCancel}
      title={t.startConfirmTitle(t.periodName[period])}
      panelClassName="max-w-md"
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onCancel}>
            {t.cancel}
          </Button>
          <Button disabled={blocked} onClick={() => onConfirm(price, renew)}>
            {t.startConfirmButton(money)}
          </Button>
        </div>
      }
    >
      <p className="text-[14px] leading-relaxed text-gray-300">{renew ? t.startConfirmBody(money, t.periodEvery[period]) : t.startConfirmBodyOnce(money)}</p>
    </Modal>
  );
}

export function BusyNotice({ machine, state }: { machine: Machine; state: CardState }) {
  const t = useTexts();
  const [software, setSoftware] = useState(false);
  return (
    <div className="flex flex-col items-center gap-3 text-center" data-testid="busy-notice">
      <p className="text-[14px] text-gray-300">{state === 'offline' ? t.busyOffline : t.busyRented}</p>
      <Button variant="outline" size="sm" onClick={() => setSoftware(true)}>
        {t.softwareButton(Array.isArray(machine.software) ? machine.software.length : 0)}
      </Button>
      {software && <SoftwareDialog machine={machine} onClose={() => setSoftware(false)} />}
    </div>
  );
}
