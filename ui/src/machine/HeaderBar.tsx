// The machine page's header: the machine, its price, the lease's figures and chips, and its actions.
import { useState, useSyncExternalStore } from 'react';
import { machineDisplayName, PERIODS, type Lease, type Machine, type Period } from '../api/records';
import { formatBitrate, formatClock, formatMoney, formatTimeLeft } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button } from '../components/ui';
import { ClockIcon, MonitorIcon } from '../components/shellIcons';
import { cn } from '../components/cn';
import { setFullscreen } from '../native/streamEvents';
import { useLiveFigures } from '../stream/liveFigures';
import { useLeaseStore } from '../stream/leaseState';
import { validDrop } from '../stream/orchestrator';
import { effectiveScope } from '../invites/inviteCode';
import { priceOf, type CardState } from '../catalogue/cards';
import { countdownText, elapsedText } from '../shell/leases';
import { renewalShortfall } from './rent';
import { HardwareDialog, NicknameDialog } from './MachineDialogs';
import { TopUpDialog } from '../account/AccountDialog';
import { SettingsDialog } from './LeaseSettings';
import { SoundButton } from './SoundButton';
import { streamQuality } from '../settings/quality';
import { EndDialog } from './EndDialog';
import { useLeave } from './vanishedLease';

const STATE_TINT: Record<CardState, string> = {
  mine: 'bg-cyan-500/10 text-cyan-300',
  free: 'bg-emerald-500/10 text-emerald-300',
  busy: 'bg-amber-500/10 text-amber-300',
  offline: 'bg-white/5 text-gray-500',
};

export const SCOPE_NAME = { view: 'inviteScopeView', gamepad: 'inviteScopeGamepad', full: 'inviteScopeFull' } as const;
export const SCOPE_EFFECT = { view: 'guestScopeViewEffect', gamepad: 'guestScopeGamepadEffect', full: 'guestScopeFullEffect' } as const;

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

export function HeaderBar({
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
  const connection = useLeaseStore((s) => s.lease(lease?.id ?? '').state);
  const live = !!lease && connection === 'live';
  const figures = useLiveFigures(live);
  const liveSince = useLeaseStore((s) => s.lease(lease?.id ?? '').liveSince);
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
              {/* with no picture in the last second there is no current latency */}
              {figures ? (figures.fps > 0 ? `${Math.round(figures.latency_ms)} ms` : '—') : <PulseBar />}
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

/** Shown while the lease streams at a lowered bitrate that still applies. */
function BitrateDropChip({ leaseId }: { leaseId: string }) {
  const t = useTexts();
  const lang = useLang();
  useLeaseStore((s) => s.lease(leaseId));
  // a drop stops applying when the machine's settings change
  useSyncExternalStore(streamQuality.subscribe, streamQuality.version);
  const drop = validDrop(leaseId);
  if (!drop) return null;
  return (
    <span
      className="rounded-md border border-amber-500/30 bg-amber-500/10 px-2 py-1 text-[12px] text-amber-200"
      title={t.bitrateDropTitle(formatBitrate(drop.fromKbps, lang), formatBitrate(drop.toKbps, lang), drop.froze, drop.persisted)}
      data-testid="bitrate-drop"
    >
      {t.bitrateDropLabel} · {formatBitrate(drop.toKbps, lang)}
    </span>
  );
}
