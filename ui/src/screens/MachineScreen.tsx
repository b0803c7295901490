import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { logError } from '../app/log';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link, useParams, useSearch } from '@tanstack/react-router';
import { ApiError, idempotentAction } from '../api/client';
import { keys, service } from '../api/catalogue';
import { machineDisplayName, PERIODS, type Lease, type Machine, type Period } from '../api/records';
import { invalidateLeaseData, retryDelay, shouldRetry } from '../api/queryClient';
import { formatBitrate, formatClock, formatDuration, formatMinutes, formatMoney, formatShortDateTime, formatTimeLeft } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, EmptyState, Modal, Spinner } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';
import { ClockIcon, MonitorIcon } from '../components/shellIcons';
import { cn } from '../components/cn';
import { followNativeFullscreen, fullscreenActive, parseHotkey, setFullscreen, useFullscreenFlag, useStreamCapture } from '../native/streamEvents';
import { listen } from '../native/bridge';
import { useBannerSlot } from '../stream/banners';
import { streamAreaSize, useKeyboardSwallow, useLiveFigures } from '../stream/liveFigures';
import { connectionStateOf, lease as leaseMaps, finishLease, heldFullscreenPending, leaveLease, useConnectPaused, useConnectionState, useFailureReason, useIdentityHost, useLeaseStateVersion, useLiveSince } from '../stream/leaseState';
import { connectLease, registerSurfacePreparer, repairIdentity, validDrop } from '../stream/orchestrator';
import { failureCard, outcomeOf } from '../stream/failureCard';
import { dismissFullscreenHint, fullscreenKey, prepareSurfaceOf, useHintDismissed, useSurfacePlacement } from '../stream/surface';
import { useTransferPanel } from '../stream/transferPanel';
import { heldModifiers } from '../shell/leases';
import { useAnyDialogOpen } from '../components/dialogCounter';
import { endedTexts } from '../stream/endedCard';
import { page } from '../app/config';
import { effectiveScope } from '../invites/inviteCode';
import { recentScopeChange, useInputScope } from '../invites/guestScope';
import { autoRenew } from '../settings/settings';
import { cardState, priceOf, type CardState } from '../catalogue/cards';
import { machineListPatcher } from '../catalogue/machineList';
import { useLeasedMachines } from './CatalogueScreen';
import { countdownText, elapsedText, useActiveLeases, useNow } from '../shell/leases';
import { chosenPeriod, EXPECTED_START_CODES, renewalShortfall, startErrorText } from '../machine/rent';
import { HardwareDialog, NicknameDialog, SoftwareDialog } from '../machine/MachineDialogs';
import { TopUpDialog } from '../account/AccountDialog';
import { RenewSwitch, SettingsDialog } from '../machine/LeaseSettings';
import { SoundButton } from '../machine/SoundButton';
import { streamQuality } from '../settings/quality';

const STATE_TINT: Record<CardState, string> = {
  mine: 'bg-cyan-500/10 text-cyan-300',
  free: 'bg-emerald-500/10 text-emerald-300',
  busy: 'bg-amber-500/10 text-amber-300',
  offline: 'bg-white/5 text-gray-500',
};

function useAutoRenewDefault(): boolean {
  return useSyncExternalStore(autoRenew.subscribe, autoRenew.get);
}

function useBalance(): number | undefined {
  const { data } = useQuery({ queryKey: keys.balance, queryFn: service.balance });
  return typeof data?.balanceMinor === 'number' ? data.balanceMinor : undefined;
}

/** Invalidates the lease data and this machine, and has the patcher re-read it. */
function useLeaseRefresh(machineId: string) {
  const client = useQueryClient();
  return () => {
    void invalidateLeaseData(client);
    void client.invalidateQueries({ queryKey: keys.renterMachine(machineId) });
    machineListPatcher(client).refreshMachines([machineId]);
  };
}

const SCOPE_NAME = { view: 'inviteScopeView', gamepad: 'inviteScopeGamepad', full: 'inviteScopeFull' } as const;
const SCOPE_EFFECT = { view: 'guestScopeViewEffect', gamepad: 'guestScopeGamepadEffect', full: 'guestScopeFullEffect' } as const;

/** Leases the guest left with the leave button: no card follows them. */
const leftByGuest = new Set<string>();

/** A guest leaves: the lease is over for this client, fullscreen ends, no card follows. */
function useLeave() {
  const client = useQueryClient();
  return async (lease: Lease) => {
    try {
      await service.leaveLease(lease.id);
    } catch {
      return;
    }
    leftByGuest.add(lease.id);
    finishLease(lease.id);
    void setFullscreen(false);
    void invalidateLeaseData(client);
  };
}

interface Snapshot {
  id: string;
  role: string;
  pending: boolean;
  autoRenew: boolean;
  paidThrough: string | null;
}
type Vanished = { kind: 'guest' } | { kind: 'summary'; snap: Snapshot } | { kind: 'failure'; reason: string | undefined };

/** What the page shows once its lease left the active list: a summary, the guest's card or a failure. */
function useVanishedLease(lease: Lease | undefined, machineId: string) {
  const client = useQueryClient();
  const snap = useRef<Snapshot | undefined>(undefined);
  const [vanished, setVanished] = useState<Vanished | undefined>();
  useEffect(() => setVanished(undefined), [machineId]);
  useEffect(() => {
    if (lease) {
      snap.current = { id: lease.id, role: lease.role, pending: lease.status === 'pending', autoRenew: lease.autoRenew, paidThrough: lease.paidThrough };
      return;
    }
    const s = snap.current;
    if (!s) return;
    snap.current = undefined;
    const failedPending = s.pending && connectionStateOf(s.id) === 'failed';
    const reason = leaseMaps.failure.get(s.id);
    if (s.role === 'guest') setVanished(leftByGuest.has(s.id) ? undefined : { kind: 'guest' });
    else if (failedPending) setVanished({ kind: 'failure', reason });
    else setVanished({ kind: 'summary', snap: s });
    finishLease(s.id);
    void setFullscreen(false);
    void invalidateLeaseData(client);
    void client.invalidateQueries({ queryKey: keys.renterMachine(machineId) });
    machineListPatcher(client).refreshMachines([machineId]);
  }, [lease, machineId, client]);
  return [vanished, () => setVanished(undefined)] as const;
}

function EndedSummary({ snap, canRent, short, onRentAgain, onTopUp }: { snap: Snapshot; canRent: boolean; short: boolean; onRentAgain: () => void; onTopUp: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const q = useQuery({ queryKey: keys.leaseSummary(snap.id), queryFn: () => service.leaseSummary(snap.id) });
  const { title, text } = endedTexts(q.data?.endReason, q.data?.endedAt, snap, t);
  return (
    <div className="flex max-w-md flex-col items-center gap-3 text-center" data-testid="ended-summary">
      <div className="text-[16px] font-semibold text-white">{title}</div>
      <p className="text-[13px] text-gray-300">{text}</p>
      <div className="grid grid-cols-2 gap-6 text-[13px]">
        <div>
          <div className="text-gray-500">{t.elapsed}</div>
          <div className="font-mono text-white" data-testid="ended-duration">
            {formatMinutes(q.data?.durationMinutes ?? 0, lang)}
          </div>
        </div>
        <div>
          <div className="text-gray-500">{t.spent}</div>
          <div className="font-mono text-white" data-testid="ended-spent">
            {formatMoney(q.data?.spentMinor ?? 0, lang)}
          </div>
        </div>
      </div>
      {(q.data?.refundedMinor ?? 0) > 0 && <p className="text-[12px] text-emerald-300">{t.endedRefund(formatMoney(q.data!.refundedMinor, lang))}</p>}
      {short ? (
        <>
          <p className="text-[12px] text-amber-300">{t.insufficient}</p>
          <Button size="sm" onClick={onTopUp}>
            {t.topUp}
          </Button>
        </>
      ) : (
        <Button size="sm" disabled={!canRent} onClick={onRentAgain}>
          {t.rentAgain}
        </Button>
      )}
    </div>
  );
}

function Chip({ tone, title, children }: { tone: 'amber' | 'red'; title?: string; children: React.ReactNode }) {
  return (
    <span
      title={title}
      className={cn(
        'flex h-7 items-center gap-1.5 rounded-lg px-2 text-[12px] font-medium',
        tone === 'amber' ? 'bg-amber-500/15 text-amber-300' : 'bg-red-500/15 text-red-300',
      )}
    >
      {children}
    </span>
  );
}

/** The renter ends the rental: now (giving up paid time when there is any), or at the period's end. */
function EndDialog({ lease, machineId, now, elapsed, onClose }: { lease: Lease; machineId: string; now: number; elapsed: string; onClose: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [forfeitAsked, setForfeitAsked] = useState(false);
  const paidThrough = Date.parse(lease.paidThrough ?? '');
  const atStake = (lease.status === 'active' && paidThrough > now) || forfeitAsked;
  const renewalOn = lease.autoRenew || Number.isNaN(paidThrough);
  const reload = () => {
    void invalidateLeaseData(client);
    void client.invalidateQueries({ queryKey: keys.renterMachine(machineId) });
  };
  let text: string;
  if (failed) text = t.endFailedText;
  else if (atStake && renewalOn) text = t.endPeriodText(formatDuration(Math.max(60, Number.isNaN(paidThrough) ? 60 : (paidThrough - now) / 1000), lang));
  else if (atStake) text = t.endPeriodRenewalOff(formatShortDateTime(paidThrough, lang, new Date(now)));
  else text = t.endConfirmText;
  const endNow = async () => {
    setBusy(true);
    try {
      await service.endLease(lease.id, atStake);
      finishLease(lease.id);
      onClose();
      void setFullscreen(false);
      reload();
    } catch (e) {
      if (e instanceof ApiError && e.code === 'forfeit_required') {
        setForfeitAsked(true);
        setFailed(false);
        reload();
      } else setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const endLater = async () => {
    setBusy(true);
    try {
      await service.setRenewal(lease.id, false);
      onClose();
      reload();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      open
      onClose={onClose}
      title={t.endRental}
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            {t.cancel}
          </Button>
          {atStake && renewalOn && (
            <Button variant="outline" disabled={busy} onClick={() => void endLater()}>
              {t.endAtPeriodEnd}
            </Button>
          )}
          <Button variant="destructive" disabled={busy} onClick={() => void endNow()}>
            {atStake ? t.endNowForfeit : t.endShort}
          </Button>
        </>
      }
    >
      <div data-testid="end-dialog">
        <p className="text-[13px] text-gray-300" data-testid="end-text">
          {text}
        </p>
        <div className="mt-4 grid grid-cols-2 gap-4 text-[13px]">
          <div>
            <div className="text-gray-500">{t.elapsed}</div>
            <div className="font-mono text-white">{elapsed}</div>
          </div>
          <div>
            <div className="text-gray-500">{t.spent}</div>
            <div className="font-mono text-white">{formatMoney(lease.spentMinor ?? 0, lang)}</div>
          </div>
        </div>
      </div>
    </Modal>
  );
}

function Figure({ label, testId, children }: { label: string; testId: string; children: React.ReactNode }) {
  return (
    <span className="flex h-7 items-center gap-1.5 rounded-lg bg-white/5 px-2 text-[12px]">
      <span className="text-gray-400">{label}</span>
      <span className="font-mono text-gray-100" data-testid={testId}>
        {children}
      </span>
    </span>
  );
}

function PulseBar() {
  return <span className="inline-block h-2 w-6 animate-pulse rounded bg-white/20" />;
}

function HeaderBar({
  machine,
  lease,
  state,
  period,
  balance,
  leases,
  now,
  width,
}: {
  machine: Machine;
  lease: Lease | undefined;
  state: CardState;
  period: Period;
  balance: number | undefined;
  leases: Lease[];
  now: number;
  /** The stream frame's width while a stream area is shown: the bar lines up with it. */
  width: number | undefined;
}) {
  const t = useTexts();
  const lang = useLang();
  const leave = useLeave();
  const [dialog, setDialog] = useState<'nickname' | 'hardware' | 'topUp' | 'settings' | 'end' | undefined>();
  const nick = machine.nickname?.trim();
  const renter = lease && lease.role !== 'guest';
  const rate = renter && typeof lease.periodRateMinor === 'number' ? lease.periodRateMinor : undefined;
  const shownPeriod = rate !== undefined && PERIODS.includes(lease!.billingPeriod) ? lease!.billingPeriod : period;
  const price = rate ?? priceOf(machine, period);
  const end = lease?.scheduledEndAt ? Date.parse(lease.scheduledEndAt) : NaN;
  const scope = effectiveScope(lease);
  const shortfall = renter ? renewalShortfall(lease, leases, balance, now) : undefined;
  const timeText = shortfall ? (shortfall.secondsLeft === 0 ? t.renewalWaitingShort : formatTimeLeft(shortfall.secondsLeft, lang)) : '';
  const connection = useConnectionState(lease?.id ?? '');
  const live = !!lease && connection === 'live';
  const figures = useLiveFigures(live);
  const liveSince = useLiveSince(lease?.id ?? '');
  const since = Date.parse(lease?.activatedAt ?? liveSince ?? '');
  return (
    <div
      className={cn('flex h-16 shrink-0 items-center gap-3 border-b border-white/10 px-5', width !== undefined && 'self-center')}
      style={width !== undefined ? { width } : undefined}
      data-testid="machine-header"
    >
      <button
        type="button"
        onClick={() => setDialog('hardware')}
        title={`${nick ? `${nick} · ${machine.name}` : machine.name} — ${t.cardStatus[state].toLocaleUpperCase(lang === 'tr' ? 'tr-TR' : 'en-US')}`}
        className={cn('flex h-10 w-10 items-center justify-center rounded-lg', STATE_TINT[state])}
      >
        <MonitorIcon size={20} />
      </button>
      <div className="min-w-0">
        <div className="flex items-center gap-2">
          <h1 className="truncate text-[16px] font-semibold text-white">{machineDisplayName(machine)}</h1>
          <button type="button" aria-label={t.nicknameEdit} title={t.nicknameEdit} onClick={() => setDialog('nickname')} className="text-gray-500 hover:text-white">
            ✎
          </button>
          {machine.reservedForYou && (
            <span title={t.reservedForYouTitle} className="rounded bg-violet-500/15 px-1.5 text-[11px] text-violet-300">
              {t.reservedForYou}
            </span>
          )}
        </div>
        <div className="font-mono text-[12px] text-cyan-300" data-testid="machine-price">
          {price === null ? '—' : `${formatMoney(price, lang)} ${t.periodUnit[shownPeriod]}`}
        </div>
      </div>
      <div className="flex items-center gap-2">
        {!Number.isNaN(end) && (
          <Chip tone="amber" title={t.noticeTitle(formatClock(end, lang))}>
            <ClockIcon size={12} />
            {t.noticeLabel} {countdownText(end - now)}
          </Chip>
        )}
        {lease && <BitrateDropChip leaseId={lease.id} />}
        {shortfall && (
          <span data-testid="shortfall-chip">
            <Chip
              tone="red"
              title={
                shortfall.secondsLeft === 0
                  ? t.renewalWaitingTitle(formatMoney(shortfall.shortfallMinor, lang))
                  : t.renewalWarnTitle(timeText, formatMoney(shortfall.shortfallMinor, lang))
              }
            >
              {t.renewalWarnLabel} · {timeText}
            </Chip>
          </span>
        )}
        {shortfall && (
          <Button size="sm" variant="outline" onClick={() => setDialog('topUp')}>
            {t.topUp}
          </Button>
        )}
        {lease && (
          <Figure label={t.elapsed} testId="lease-elapsed">
            {Number.isNaN(since) ? '—' : elapsedText(now - since)}
          </Figure>
        )}
        {lease?.role === 'guest' && (
          <span className="text-[12px] text-gray-400" title={t[SCOPE_EFFECT[scope]]} data-testid="guest-scope">
            {t.guestScopeLabel}: <span className="text-gray-200">{t[SCOPE_NAME[scope]]}</span>
          </span>
        )}
        {renter && typeof lease.spentMinor === 'number' && (
          <Figure label={t.spent} testId="lease-spent">
            {formatMoney(lease.spentMinor, lang)}
          </Figure>
        )}
        {live && !shortfall && (
          <>
            <Figure label={t.statFps} testId="stat-fps">
              {figures ? Math.round(figures.fps) : <PulseBar />}
            </Figure>
            <Figure label={t.statLatency} testId="stat-latency">
              {figures ? `${Math.round(figures.latency_ms)} ms` : <PulseBar />}
            </Figure>
          </>
        )}
      </div>
      <div className="ml-auto flex items-center gap-2">
        <Button size="sm" variant="outline" onClick={() => setDialog('settings')}>
          {t.settings}
        </Button>
        {lease && <SoundButton leaseId={lease.id} />}
        {lease && (
          <button
            type="button"
            aria-label={live ? t.fullscreenTitle : t.fullscreenLater}
            title={live ? t.fullscreenTitle : t.fullscreenLater}
            aria-disabled={!live}
            onClick={() => live && void setFullscreen(true)}
            className={cn('flex h-8 w-8 items-center justify-center rounded-lg text-gray-300', live ? 'hover:bg-white/10 hover:text-white' : 'cursor-default opacity-40')}
            data-testid="fullscreen-button"
          >
            ⛶
          </button>
        )}
        {lease?.role === 'guest' && (
          <Button size="sm" variant="outline" onClick={() => void leave(lease)}>
            {t.guestLeave}
          </Button>
        )}
        {lease?.role !== 'guest' && (
          <Button
            size="sm"
            variant="danger"
            title={lease ? t.endRental : t.endRentalLater}
            aria-label={lease ? t.endRental : t.endRentalLater}
            aria-disabled={!lease}
            className={cn(!lease && 'cursor-default opacity-40')}
            onClick={() => lease && setDialog('end')}
            data-testid="end-button"
          >
            {t.endShort}
          </Button>
        )}
      </div>
      {dialog === 'nickname' && <NicknameDialog machine={machine} onClose={() => setDialog(undefined)} />}
      {dialog === 'hardware' && <HardwareDialog machine={machine} onClose={() => setDialog(undefined)} />}
      <TopUpDialog open={dialog === 'topUp'} onClose={() => setDialog(undefined)} />
      {dialog === 'settings' && <SettingsDialog machine={machine} lease={lease} onClose={() => setDialog(undefined)} />}
      {dialog === 'end' && lease && <EndDialog lease={lease} machineId={machine.id} now={now} elapsed={Number.isNaN(since) ? '—' : elapsedText(now - since)} onClose={() => setDialog(undefined)} />}
    </div>
  );
}

function RentPanel({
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

function StartConfirm({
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

function BusyNotice({ machine, state }: { machine: Machine; state: CardState }) {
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

function FailureCard({ lease, machineId, reason, offline }: { lease: Lease; machineId: string; reason: string | undefined; offline: boolean }) {
  const t = useTexts();
  const card = failureCard(reason, outcomeOf(lease), offline, t);
  return (
    <div className="flex max-w-md flex-col items-center gap-3 text-center" data-testid="failure-card">
      <span className="flex h-12 w-12 items-center justify-center rounded-full bg-red-500/15 text-red-300">
        <AlertCircleIcon size={22} />
      </span>
      <div className="text-[16px] font-semibold text-white">{card.title}</div>
      <p className="text-[13px] leading-relaxed text-gray-300">{card.text}</p>
      <Button size="sm" variant="outline" onClick={() => void connectLease(lease.id, { machineId, takeover: card.takeover })}>
        {card.button}
      </Button>
    </div>
  );
}

/** Blocks the page while the machine presents another identity than the one paired with. */
function IdentityDialog({ lease }: { lease: Lease }) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const host = useIdentityHost(lease.id);
  const [busy, setBusy] = useState(false);
  if (host === undefined) return null;
  const paid = lease.paidThrough ? Date.parse(lease.paidThrough) - Date.now() : 0;
  const forfeit = lease.role !== 'guest' && lease.status === 'active' && paid > 0;
  return (
    <Modal open dismissible={false} onClose={() => {}} title={t.identityTitle} panelClassName="max-w-md">
      <div data-testid="identity-dialog">
        <p className="text-[13px] leading-relaxed text-gray-300">{t.identitySub}</p>
        <p className="mt-2 min-h-5 text-[12px] text-amber-300">{forfeit ? t.identityForfeit(formatTimeLeft(paid / 1000, lang)) : ''}</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button
            variant="danger"
            disabled={busy}
            onClick={() =>
              void service
                .endLease(lease.id, forfeit)
                .then(() => {
                  finishLease(lease.id);
                  void invalidateLeaseData(client);
                })
                .catch(() => {})
            }
          >
            {t.identityEnd}
          </Button>
          <Button
            disabled={busy}
            onClick={() => {
              setBusy(true);
              void repairIdentity(lease.id).finally(() => setBusy(false));
            }}
          >
            {t.identityRepair}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export const END_WARNING_MS = 60_000;

/** Fullscreen ends when the announced end moves, and once more per announced end in its last minute. */
function useLeaveFullscreenNearEnd(scheduledEndAt: string | null) {
  const announced = useRef(scheduledEndAt);
  const warned = useRef<string | null>(null);
  useEffect(() => {
    if (announced.current !== scheduledEndAt) {
      announced.current = scheduledEndAt;
      void setFullscreen(false);
    }
    const end = Date.parse(scheduledEndAt ?? '');
    if (Number.isNaN(end)) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = () => {
      const wait = end - END_WARNING_MS - Date.now();
      if (wait > 0) {
        // long waits in steps: a timer cannot hold more than about 24 days
        timer = setTimeout(check, Math.min(wait, 86_400_000));
        return;
      }
      if (warned.current === scheduledEndAt) return;
      warned.current = scheduledEndAt;
      void setFullscreen(false);
    };
    check();
    return () => clearTimeout(timer);
  }, [scheduledEndAt]);
}

/** Shown while the lease streams at a lowered bitrate that still applies. */
function BitrateDropChip({ leaseId }: { leaseId: string }) {
  const t = useTexts();
  useLeaseStateVersion();
  // a drop stops applying when the machine's settings change
  useSyncExternalStore(streamQuality.subscribe, streamQuality.version);
  const drop = validDrop(leaseId);
  if (!drop) return null;
  return (
    <span
      className="rounded-md border border-amber-500/30 bg-amber-500/10 px-2 py-1 text-[12px] text-amber-200"
      title={t.bitrateDropTitle(formatBitrate(drop.fromKbps), formatBitrate(drop.toKbps), drop.froze, drop.persisted)}
      data-testid="bitrate-drop"
    >
      {t.bitrateDropLabel} · {formatBitrate(drop.toKbps)}
    </span>
  );
}

/** The lease's stage: connects it while shown and leaves it when the page shows something else. */
function LeaseStage({
  lease,
  machineId,
  machineName,
  machineOffline,
  onFrameWidth,
}: {
  lease: Lease;
  machineId: string;
  machineName: string;
  machineOffline: boolean;
  onFrameWidth: (width: number | undefined) => void;
}) {
  const t = useTexts();
  const state = useConnectionState(lease.id);
  const reason = useFailureReason(lease.id);
  const paused = useConnectPaused();
  const box = useRef<HTMLDivElement>(null);
  const dialogOpen = useAnyDialogOpen();
  const fullscreen = useFullscreenFlag();
  useSurfacePlacement(box, state, dialogOpen, fullscreen);
  const capture = useStreamCapture();
  const capturing = capture && state === 'live' && !fullscreen;
  useKeyboardSwallow(capturing);
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | undefined>();
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const fit = () => {
      const next = streamAreaSize(el.clientWidth, el.clientHeight);
      if (next) setSize((old) => (old && old.width === next.width && old.height === next.height ? old : next));
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // the frame around the placeholder, 26 px wider than it; the header bar takes the same width
  const frame = !fullscreen && size ? { width: size.width + 26, height: size.height + 26 } : undefined;
  useEffect(() => onFrameWidth(frame?.width), [frame?.width]);
  useEffect(() => () => onFrameWidth(undefined), []);
  useTransferPanel(state === 'live');
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const next = fullscreenKey(e, heldModifiers, fullscreenActive(), connectionStateOf(lease.id) === 'live');
      if (next === undefined) return;
      e.preventDefault();
      if (!next) dismissFullscreenHint();
      void setFullscreen(next);
    };
    window.addEventListener('keydown', onKey);
    let release: (() => void) | undefined;
    let gone = false;
    listen('stream:hotkey', (payload) => {
      const key = parseHotkey(payload);
      if (key?.kind === 'fullscreen') followNativeFullscreen(key.on);
      else if (key?.kind === 'enter-fullscreen') {
        if (connectionStateOf(lease.id) === 'live') void setFullscreen(true);
      } else if (key?.kind === 'exit-fullscreen') {
        dismissFullscreenHint();
        void setFullscreen(false);
      } else if (key?.kind === 'dismiss-fullscreen-hint') dismissFullscreenHint();
    })
      .then((r) => (gone ? r() : (release = r)))
      .catch(() => {
        // without the hotkey event the page keys still work
      });
    return () => {
      gone = true;
      window.removeEventListener('keydown', onKey);
      release?.();
    };
  }, [lease.id]);
  useLeaveFullscreenNearEnd(lease.scheduledEndAt);
  const hintDismissed = useHintDismissed();
  useBannerSlot('hint', fullscreen && !hintDismissed ? { primary: t.fullscreenHint, secondary: t.fullscreenHintDismiss, tone: 'neutral' } : undefined);
  useBannerSlot('status', fullscreen && state !== 'live' ? { primary: t.connecting, secondary: machineName, tone: 'neutral' } : undefined);
  useEffect(() => {
    const id = lease.id;
    const release = registerSurfacePreparer(() => prepareSurfaceOf(box.current));
    return () => {
      release();
      leaveLease(id);
      if (!heldFullscreenPending()) void setFullscreen(false);
    };
  }, [lease.id]);
  useEffect(() => {
    if (state === 'idle' && box.current && !page.windowHidden && !paused) void connectLease(lease.id, { machineId });
  }, [state, paused, lease.id, machineId]);
  return (
    <div ref={area} className={cn('flex h-full w-full items-center justify-center', fullscreen && 'bg-black')} data-testid="stream-area">
      <div
        className={cn(
          'rounded-xl border p-3',
          fullscreen ? 'h-full w-full border-transparent p-0' : capturing ? 'border-cyan-400 bg-cyan-400/10' : state === 'live' ? 'border-cyan-500/30 bg-cyan-500/5' : 'border-white/10',
        )}
        style={frame}
        data-capture={capturing}
        data-testid="stream-frame"
      >
        <div ref={box} className="flex h-full w-full items-center justify-center rounded-xl bg-black" data-testid="stream-stage" data-state={state}>
          {state === 'failed' ? (
            <FailureCard lease={lease} machineId={machineId} reason={reason} offline={machineOffline} />
          ) : paused && state === 'idle' ? (
            <div className="text-[14px] text-gray-300">{t.pausedForUpdate}</div>
          ) : state !== 'live' ? (
            <div className="flex flex-col items-center gap-3">
              <Spinner />
              <div className="text-[14px] text-gray-300">{t.connecting}</div>
            </div>
          ) : null}
          <IdentityDialog lease={lease} />
        </div>
      </div>
    </div>
  );
}

export function MachineScreen() {
  const t = useTexts();
  const client = useQueryClient();
  const { machineId } = useParams({ from: '/app/machines/$machineId' });
  const search = useSearch({ from: '/app/machines/$machineId' });
  const fullscreen = useFullscreenFlag();
  const q = useQuery({
    queryKey: keys.renterMachine(machineId),
    queryFn: () => service.machine(machineId),
    retry: (n, err) => !(err instanceof ApiError && err.status === 404) && shouldRetry(n, err, 3),
    retryDelay,
    meta: { expectedCodes: ['not_found'] },
  });
  const leases = useActiveLeases();
  const leased = useLeasedMachines();
  const balance = useBalance();
  const refresh = useLeaseRefresh(machineId);
  const lease = leases.find((l) => l.machineId === machineId);
  const now = useNow(!!lease);
  useInputScope(lease);
  const lang = useLang();
  const shortfall = lease && lease.role !== 'guest' ? renewalShortfall(lease, leases, balance, now) : undefined;
  const changedScope = lease?.role === 'guest' ? recentScopeChange(now) : undefined;
  useBannerSlot(
    'notice',
    !fullscreen
      ? undefined
      : shortfall
        ? {
            primary: shortfall.secondsLeft === 0 ? t.renewalWaitingOverlay : t.renewalOverlay(formatTimeLeft(shortfall.secondsLeft, lang)),
            secondary: t.renewalOverlayExit,
            tone: 'warning',
          }
        : changedScope
          ? { primary: t.guestScopeChanged(t[SCOPE_NAME[changedScope]]), secondary: t[SCOPE_EFFECT[changedScope]], tone: 'neutral' }
          : undefined,
  );
  const [vanished, clearVanished] = useVanishedLease(lease, machineId);
  const [topUpOpen, setTopUpOpen] = useState(false);
  const [pagePeriod, setPagePeriod] = useState<Period>(search.period ?? 'hour');
  const [confirm, setConfirm] = useState(false);
  const [pending, setPending] = useState(false);
  const [started, setStarted] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [frameWidth, setFrameWidth] = useState<number | undefined>();
  const send = useMemo(() => idempotentAction(), [machineId]);

  useEffect(() => {
    setPagePeriod(search.period ?? 'hour');
    setConfirm(false);
    setError(undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [machineId]);
  useEffect(() => {
    if (started && leases.some((l) => l.id === started)) setStarted(undefined);
  }, [started, leases]);

  if (q.isPending) return <div className="h-full" />;
  if (q.isError)
    return (
      <div className="flex h-full items-center justify-center">
        <EmptyState
          icon={<AlertCircleIcon size={20} />}
          title={t.machineGone}
          description={t.machineGoneSub}
          action={
            <Link to="/">
              <Button variant="outline" size="sm">
                {t.back}
              </Button>
            </Link>
          }
        />
      </div>
    );

  const machine = q.data;
  const period = chosenPeriod(machine, pagePeriod);
  let state = cardState(machine, leased);
  if ((pending || started) && machine.status === 'rented') state = 'mine';

  const start = async (price: number, renew: boolean) => {
    setConfirm(false);
    setPending(true);
    try {
      const created = await send((opts) => service.startLease({ machineId, period, expectedRateMinor: price, autoRenew: renew }, opts));
      setStarted(created?.id);
      setError(undefined);
      refresh();
      if (created?.id) void connectLease(created.id, { machineId });
    } catch (e) {
      const code = e instanceof ApiError ? e.code : undefined;
      if (!code || !EXPECTED_START_CODES.includes(code)) logError('[pelsar] kiralama başlatılamadı', code ?? (e instanceof Error ? e.message : String(e)));
      if (code === 'period_unavailable' || code === 'rate_changed') {
        void client.invalidateQueries({ queryKey: keys.renterMachine(machineId) });
        machineListPatcher(client).refreshMachines([machineId]);
      }
      if (code === 'terms_acceptance_required') void client.invalidateQueries({ queryKey: keys.profile });
      setError(startErrorText(code, t));
    } finally {
      setPending(false);
    }
  };

  let stage;
  if (lease)
    stage = (
      <LeaseStage lease={lease} machineId={machineId} machineName={machine.name ?? ''} machineOffline={machine.status === 'offline'} onFrameWidth={setFrameWidth} />
    );
  else if (pending || started)
    stage = (
      <div className="flex flex-col items-center gap-3" data-testid="stream-stage">
        <Spinner />
        <div className="text-[14px] text-gray-300">{t.connecting}</div>
      </div>
    );
  else if (vanished?.kind === 'guest')
    stage = (
      <div className="flex flex-col items-center gap-3 text-center" data-testid="guest-ended">
        <div className="text-[16px] font-semibold text-white">{t.guestEndedTitle}</div>
        <p className="text-[13px] text-gray-300">{t.guestEndedSub}</p>
        <Button size="sm" variant="outline" onClick={clearVanished}>
          {t.close}
        </Button>
      </div>
    );
  else if (vanished?.kind === 'summary') {
    const price = priceOf(machine, period);
    stage = (
      <EndedSummary
        snap={vanished.snap}
        short={balance !== undefined && price !== null && balance < price}
        canRent={!pending && (machine.status === 'available' || machine.status === 'rented')}
        onRentAgain={() => {
          clearVanished();
          setConfirm(true);
        }}
        onTopUp={() => setTopUpOpen(true)}
      />
    );
  } else if (vanished?.kind === 'failure') {
    const price = priceOf(machine, period);
    const card = failureCard(vanished.reason, 'pending', machine.status === 'offline', t);
    stage = (
      <div className="flex max-w-md flex-col items-center gap-3 text-center" data-testid="failure-card">
        <div className="text-[16px] font-semibold text-white">{card.title}</div>
        <p className="text-[13px] text-gray-300">{card.text}</p>
        <Button
          size="sm"
          variant="outline"
          disabled={pending || (balance !== undefined && price !== null && balance < price)}
          onClick={() => {
            clearVanished();
            setConfirm(true);
          }}
        >
          {t.retryConnect}
        </Button>
      </div>
    );
  } else if (machine.status === 'available')
    stage = (
      <RentPanel
        machine={machine}
        period={period}
        onPeriod={(p) => {
          setPagePeriod(p);
          setError(undefined);
        }}
        balance={balance}
        leases={leases}
        pending={pending}
        error={error}
        onStart={() => priceOf(machine, period) !== null && setConfirm(true)}
      />
    );
  else stage = <BusyNotice machine={machine} state={state} />;

  return (
    <div className="flex h-full flex-col">
      {!fullscreen && <HeaderBar machine={machine} lease={lease} state={state} period={period} balance={balance} leases={leases} now={now} width={lease ? frameWidth : undefined} />}
      <div className={cn('flex min-h-0 flex-1 items-center justify-center', fullscreen && lease ? 'p-0' : 'p-5')}>{stage}</div>
      <TopUpDialog open={topUpOpen} onClose={() => setTopUpOpen(false)} />
      {confirm && (
        <StartConfirm
          machine={machine}
          period={period}
          balance={balance}
          pending={pending}
          onCancel={() => setConfirm(false)}
          onConfirm={(price, renew) => void start(price, renew)}
        />
      )}
    </div>
  );
}

