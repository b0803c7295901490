// The lease and invite tabs of the machine page's settings dialog.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { KeypadTab, QualitySection, Shortcuts, StreamToggles } from './StreamSettings';
import { refreshMonitors } from '../settings/quality';
import { useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import { invalidateLeaseData } from '../api/queryClient';
import { PERIODS, type InputScope, type Invite, type Lease, type Machine, type Period } from '../api/records';
import { logError } from '../app/log';
import { formatClock, formatMoney, formatShortDateTime } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal, Segmented } from '../components/ui';
import { cn } from '../components/cn';
import { autoRenew, readSettingsTab, saveSettingsTab, type SettingsTab } from '../settings/settings';
import { priceOf } from '../catalogue/cards';
import { leaseGuest, SCOPES } from '../invites/inviteCode';
import { useNow } from '../shell/leases';

const rank = (p: string | null | undefined) => PERIODS.indexOf(p as Period); // -1 for anything else: shorter than all

function replaceLease(client: ReturnType<typeof useQueryClient>, updated: Lease) {
  client.setQueryData<Lease[]>(keys.activeLeases, (old) => (Array.isArray(old) ? old.map((l) => (l.id === updated.id ? { ...l, ...updated } : l)) : old));
  void invalidateLeaseData(client);
}

/** The auto-renew default, shared by the rent panel and the lease tab. */
export function RenewSwitch({ label }: { label: string }) {
  const t = useTexts();
  const on = useSyncExternalStore(autoRenew.subscribe, autoRenew.get);
  return (
    <div className="flex items-center justify-between gap-3">
      <div>
        <div className="text-[13px] font-medium text-gray-200">{label}</div>
        <div className="text-[12px] text-gray-500">{on ? t.autoRenewOnHint : t.autoRenewOffHint}</div>
      </div>
      <Segmented
        size="sm"
        value={on ? 'on' : 'off'}
        onChange={(v) => autoRenew.set(v === 'on')}
        options={[
          { value: 'on', label: t.autoRenewOn },
          { value: 'off', label: t.autoRenewOff },
        ]}
      />
    </div>
  );
}

const PERIOD_ERRORS: Record<string, 'leaseTabPeriodInsufficient' | 'leaseTabPeriodRateChanged' | 'startPeriodUnavailable' | 'leaseTabDowngradeLocked'> = {
  insufficient_balance: 'leaseTabPeriodInsufficient',
  rate_changed: 'leaseTabPeriodRateChanged',
  period_unavailable: 'startPeriodUnavailable',
  period_downgrade: 'leaseTabDowngradeLocked',
};

export function LeaseTab({ machine, lease }: { machine: Machine; lease: Lease | undefined }) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const [sending, setSending] = useState<Period | undefined>();
  const [periodError, setPeriodError] = useState<string | undefined>();
  const [renewError, setRenewError] = useState(false);
  if (!lease || lease.role === 'guest')
    return (
      <div className="flex flex-col gap-4" data-testid="lease-tab">
        <RenewSwitch label={t.autoRenewDefaultLabel} />
        <p className="text-[12px] text-gray-500">{t.leaseTabDeviceNote}</p>
        <p className="text-[12px] text-gray-500">{t.leaseTabReset}</p>
      </div>
    );
  const current = lease.billingPeriod;
  const next = lease.nextBillingPeriod && lease.nextBillingPeriod !== current ? lease.nextBillingPeriod : undefined;
  const shown = sending ?? next ?? current;
  const active = lease.status === 'active';
  const pick = async (p: Period) => {
    const upgrade = p !== current;
    const price = priceOf(machine, p);
    setSending(p);
    setPeriodError(undefined);
    try {
      replaceLease(client, await service.setPeriod(lease.id, p, upgrade && price !== null ? price : undefined));
    } catch (e) {
      const code = e instanceof ApiError ? e.code : undefined;
      const key = code ? PERIOD_ERRORS[code] : undefined;
      setPeriodError(key ? t[key] : t.leaseTabRenewFailed);
      if (code === 'rate_changed' || code === 'period_unavailable') void client.invalidateQueries({ queryKey: keys.renterMachine(machine.id) });
      void invalidateLeaseData(client);
    } finally {
      setSending(undefined);
    }
  };
  const toggleRenewal = async () => {
    setRenewError(false);
    try {
      replaceLease(client, await service.setRenewal(lease.id, !lease.autoRenew));
    } catch {
      setRenewError(true);
    }
  };
  const paid = lease.paidThrough ? Date.parse(lease.paidThrough) : NaN;
  const paidText = Number.isNaN(paid)
    ? '—'
    : new Date(paid).toDateString() === new Date().toDateString()
      ? formatClock(paid, lang)
      : formatShortDateTime(paid, lang);
  const nextPrice = next ? (lease.nextPeriodRateMinor ?? priceOf(machine, next)) : null;
  const renewValue =
    lease.autoRenew && next && nextPrice !== null && !Number.isNaN(paid) ? t.leaseTabRenewsAs(paidText, t.periodName[next], formatMoney(nextPrice, lang)) : paidText;
  const rate = typeof lease.periodRateMinor === 'number' ? lease.periodRateMinor : priceOf(machine, current);
  return (
    <div className="flex flex-col gap-5" data-testid="lease-tab">
      <div>
        <div className="flex items-baseline justify-between text-[13px]">
          <span className={cn(periodError ? 'text-red-300' : 'text-gray-300')} data-testid="period-label">
            {periodError ?? t.leaseTabPeriod}
          </span>
          <span className="font-mono text-cyan-300">
            {rate === null ? '—' : formatMoney(rate, lang)} {PERIODS.includes(current) ? t.periodUnit[current] : ''}
          </span>
        </div>
        <div className="mt-2 flex gap-1.5">
          {PERIODS.map((p) => {
            const price = priceOf(machine, p);
            const isCurrent = p === current;
            const downgrade = rank(p) < rank(current);
            const disabled = !active || downgrade || price === null || sending !== undefined;
            const title = downgrade
              ? t.leaseTabDowngradeLocked
              : price === null
                ? t.periodUnavailable(t.periodName[p])
                : isCurrent
                  ? next
                    ? t.leaseTabKeepTitle(t.periodName[p])
                    : t.leaseTabCurrentTitle
                  : t.leaseTabUpgradeTitle(t.periodName[p], formatMoney(price, lang));
            return (
              <button
                key={p}
                type="button"
                disabled={disabled}
                title={title}
                aria-pressed={p === shown}
                onClick={() => p !== shown && void pick(p)}
                className={cn(
                  'flex-1 rounded-lg border px-2 py-1.5 text-[12px]',
                  p === shown ? 'border-cyan-500/40 bg-cyan-500/10 text-cyan-200' : 'border-white/10 text-gray-300',
                  'disabled:cursor-not-allowed disabled:opacity-50',
                )}
              >
                {t.periodChip[p]}
              </button>
            );
          })}
        </div>
      </div>
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className={cn('text-[13px]', renewError ? 'text-red-300' : 'text-gray-300')} data-testid="renewal-label">
            {renewError ? t.leaseTabRenewFailed : lease.autoRenew ? t.leaseTabRenewal : t.leaseTabEnds}
          </div>
          <div className="font-mono text-[12px] text-gray-400">{renewValue}</div>
        </div>
        <Button variant="outline" size="sm" onClick={() => void toggleRenewal()}>
          {lease.autoRenew ? t.leaseTabRenewOff : t.leaseTabRenewOn}
        </Button>
      </div>
      <p className="text-[12px] text-gray-500">{t.leaseTabReset}</p>
    </div>
  );
}

const SCOPE_TEXT = {
  view: ['inviteScopeView', 'inviteScopeViewHint'],
  gamepad: ['inviteScopeGamepad', 'inviteScopeGamepadHint'],
  full: ['inviteScopeFull', 'inviteScopeFullHint'],
} as const;

function ScopePicker({ value, disabled, onChange }: { value: InputScope; disabled?: boolean; onChange: (s: InputScope) => void }) {
  const t = useTexts();
  return (
    <div>
      <div className="text-[13px] text-gray-300">{t.inviteScopeQuestion}</div>
      <div className="mt-2 grid grid-cols-3 gap-2" role="radiogroup">
        {SCOPES.map((s) => (
          <button
            key={s}
            type="button"
            role="radio"
            aria-checked={s === value}
            disabled={disabled}
            onClick={() => onChange(s)}
            className={cn(
              'rounded-xl border p-2.5 text-left disabled:cursor-not-allowed',
              s === value ? 'border-cyan-500/40 bg-cyan-500/10' : 'border-white/10',
            )}
          >
            <div className="text-[13px] text-gray-100">{t[SCOPE_TEXT[s][0]]}</div>
            <div className="text-[11px] text-gray-500">{t[SCOPE_TEXT[s][1]]}</div>
          </button>
        ))}
      </div>
    </div>
  );
}

/** m:ss of the time left. */
export function inviteTimeLeft(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function InviteTab({ lease }: { lease: Lease | undefined }) {
  const t = useTexts();
  const client = useQueryClient();
  const [scope, setScope] = useState<InputScope>('gamepad');
  const [invite, setInvite] = useState<Invite | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const guest = lease ? leaseGuest(lease) : undefined;
  const [guestScope, setGuestScope] = useState<InputScope | undefined>(guest?.inputScope);
  useNow(!!invite); // redraws every second while an invite is shown
  const now = Date.now();
  const leaseId = lease?.id;
  useEffect(() => {
    setScope('gamepad');
    setInvite(undefined);
    setError(undefined);
    setCopied(false);
  }, [leaseId]);
  useEffect(() => setGuestScope(guest?.inputScope), [guest?.inputScope]);

  if (!lease)
    return (
      <div className="flex flex-col gap-3" data-testid="invite-tab">
        <p className="text-[13px] text-gray-300">{t.inviteDesc}</p>
        <p className="text-[13px] text-gray-500">{t.inviteAfterStart}</p>
      </div>
    );
  const refresh = () => void invalidateLeaseData(client);
  const act = async (run: () => Promise<unknown>, after: () => void) => {
    setBusy(true);
    setError(undefined);
    try {
      await run();
      after();
      refresh();
    } catch {
      // revoke and remove failures change nothing on screen
    } finally {
      setBusy(false);
    }
  };
  const expiresAt = invite ? Date.parse(invite.expiresAt) : NaN;
  const live = invite && !Number.isNaN(expiresAt) && expiresAt > now;

  let body;
  if (guest) {
    const shownScope = guestScope ?? 'view';
    body = (
      <>
        <div className="flex items-center justify-between rounded-xl border border-white/10 p-3">
          <div>
            <div className="text-[13px] text-gray-100">{t.inviteGuestJoined(guest.username)}</div>
            <div className="text-[12px] text-gray-500">{t[SCOPE_TEXT[shownScope][0]]}</div>
          </div>
          <Button variant="danger" size="sm" disabled={busy} onClick={() => void act(() => service.removeGuest(lease.id), () => setInvite(undefined))}>
            {t.inviteRemoveGuest}
          </Button>
        </div>
        <ScopePicker
          value={shownScope}
          disabled={busy}
          onChange={(s) => {
            if (s === shownScope) return;
            setGuestScope(s);
            setBusy(true);
            service
              .setGuestScope(lease.id, s)
              .then(refresh)
              .catch(() => {
                setGuestScope(guest.inputScope);
                setError(t.networkError);
              })
              .finally(() => setBusy(false));
          }}
        />
      </>
    );
  } else if (live) {
    body = (
      <div className="flex flex-col items-center gap-3 rounded-xl border border-white/10 p-4">
        <div className="font-mono text-[28px] tracking-widest text-white" data-testid="invite-code">
          {invite.code}
        </div>
        <Button
          variant="outline"
          size="sm"
          onClick={() =>
            void navigator.clipboard
              .writeText(invite.code)
              .then(() => setCopied(true))
              .catch(() => {})
          }
        >
          {copied ? t.inviteCopied : t.inviteCopy}
        </Button>
        <div className="text-[12px] text-gray-400" data-testid="invite-expires">
          {t.inviteExpiresIn(inviteTimeLeft(expiresAt - now))}
        </div>
        <div className="text-[12px] text-gray-500">{t.inviteShareHint}</div>
        <Button variant="ghost" size="sm" onClick={() => void act(() => service.revokeInvite(lease.id), () => setInvite(undefined))}>
          {t.inviteRevoke}
        </Button>
      </div>
    );
  } else {
    body = (
      <>
        <ScopePicker value={scope} onChange={setScope} />
        <Button
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setError(undefined);
            service
              .createInvite(lease.id, scope)
              .then((inv) => {
                setInvite(inv);
                setCopied(false);
                refresh();
              })
              .catch((e) => {
                const code = e instanceof ApiError ? e.code : undefined;
                if (code !== 'guest_present' && code !== 'guest_unsupported') logError('[pelsar] davet oluşturulamadı', code ?? String(e));
                setError(code === 'guest_present' ? t.inviteGuestPresent : code === 'guest_unsupported' ? t.inviteGuestUnsupported : t.networkError);
              })
              .finally(() => setBusy(false));
          }}
        >
          {t.inviteCreate}
        </Button>
        {invite && <p className="text-[12px] text-amber-300">{t.inviteExpired}</p>}
      </>
    );
  }
  return (
    <div className="flex flex-col gap-4" data-testid="invite-tab">
      <p className="text-[13px] text-gray-300">{t.inviteDesc}</p>
      {body}
      {error && (
        <p role="alert" className="text-[12px] text-red-300">
          {error}
        </p>
      )}
    </div>
  );
}

/** The settings dialog of the machine page; every offered tab stays mounted while it is open. */
export function SettingsDialog({ machine, lease, onClose }: { machine: Machine; lease: Lease | undefined; onClose: () => void }) {
  const t = useTexts();
  const offered: SettingsTab[] = lease?.role === 'guest' ? ['stream', 'keypad'] : ['stream', 'lease', 'keypad', 'invite'];
  const stored = readSettingsTab();
  const [tab, setTab] = useState<SettingsTab>(offered.includes(stored) ? stored : 'stream');
  useEffect(() => void refreshMonitors(), []);
  const labels: Record<SettingsTab, string> = {
    stream: t.settingsTabStream,
    lease: t.settingsTabLease,
    keypad: t.settingsTabKeypad,
    invite: t.settingsTabInvite,
  };
  return (
    <Modal
      open
      onClose={onClose}
      panelClassName="max-w-xl"
      header={
        <Segmented
          value={tab}
          onChange={(v) => {
            saveSettingsTab(v);
            setTab(v);
          }}
          options={offered.map((v) => ({ value: v, label: labels[v] }))}
        />
      }
    >
      <div style={{ height: 488 }}>
        <div hidden={tab !== 'stream'} className="flex flex-col gap-5">
          <QualitySection machineId={machine.id} policy={machine.streamPolicy} leaseId={lease?.id} />
          <StreamToggles machineId={machine.id} leaseId={lease?.id} />
          <Shortcuts />
        </div>
        {offered.includes('lease') && (
          <div hidden={tab !== 'lease'}>
            <LeaseTab machine={machine} lease={lease} />
          </div>
        )}
        <div hidden={tab !== 'keypad'}>
          <KeypadTab active={tab === 'keypad'} />
        </div>
        {offered.includes('invite') && (
          <div hidden={tab !== 'invite'}>
            <InviteTab lease={lease} />
          </div>
        )}
      </div>
    </Modal>
  );
}
