import { useEffect, useMemo, useState } from 'react';
import { logError } from '../app/log';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link, useParams, useSearch } from '@tanstack/react-router';
import { ApiError, idempotentAction } from '../api/client';
import { keys, service } from '../api/catalogue';
import type { Period } from '../api/records';
import { invalidateLeaseData, retryDelay, shouldRetry } from '../api/queryClient';
import { formatTimeLeft } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, EmptyState, Spinner } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';
import { cn } from '../components/cn';
import { useFullscreenFlag } from '../native/streamEvents';
import { useBannerSlot } from '../stream/banners';
import { connectLease } from '../stream/orchestrator';
import { failureCard } from '../stream/failureCard';
import { recentScopeChange, useInputScope } from '../invites/guestScope';
import { cardState, priceOf } from '../catalogue/cards';
import { machineListPatcher } from '../catalogue/machineList';
import { useLeasedMachines } from './CatalogueScreen';
import { useActiveLeases, useNow } from '../shell/leases';
import { chosenPeriod, EXPECTED_START_CODES, renewalShortfall, startErrorText } from '../machine/rent';
import { TopUpDialog } from '../account/AccountDialog';
import { SCOPE_EFFECT, SCOPE_NAME, HeaderBar } from '../machine/HeaderBar';
import { BusyNotice, RentPanel, StartConfirm } from '../machine/RentPanel';
import { EndedSummary } from '../machine/LeaseCards';
import { LeaseStage } from '../machine/LeaseStage';
import { useVanishedLease } from '../machine/vanishedLease';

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
