import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { keypad, updateKeypad } from '../settings/settings';
import { AccountDialog } from '../account/AccountDialog';
import { AcceptanceDialog } from '../account/Legal';
import { JoinButton } from '../invites/JoinDialog';
import { Link, Outlet, useNavigate, useRouterState } from '@tanstack/react-router';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import { formatMoney } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { forceSignOut, useSession } from '../session/session';
import { startRealtime, stopRealtime, useHeaderStatus, reviveRealtime } from '../realtime/events';
import { AppIcon, Wordmark } from '../components/ui';
import { checkForUpdate } from '../app/updates';
import { WaveIcon, WalletIcon } from '../components/icons';
import { ArrowLeftIcon } from '../components/shellIcons';
import { cn } from '../components/cn';
import type { Lease } from '../api/records';
import { native, logLine } from '../native/commands';
import { listen } from '../native/bridge';
import { parseHotkey, useFullscreenFlag, fullscreenActive } from '../native/streamEvents';
import { machineListPatcher } from '../catalogue/machineList';
import { followLeaseEvents } from '../stream/orchestrator';
import { dropHeldFullscreen, markFullscreenRestore } from '../stream/leaseState';
import { LeaseTabs, useOpenMachineId } from '../shell/LeaseTabs';
import { switchCount, switchDigit, trackModifiers, useOrderedLeases } from '../shell/leases';
import { STAGE_HEIGHT, STAGE_WIDTH, useStageScale } from '../shell/stage';
import { UpdateChip } from './UpdateDialog';

function useRealtime() {
  const session = useSession();
  const client = useQueryClient();
  const navigate = useNavigate();
  const token = session?.token;
  useEffect(() => {
    if (!token) return;
    followLeaseEvents();
    startRealtime(token, {
      queryClient: client,
      patchMachines: (msg) => machineListPatcher(client).takeEvent(msg),
      checkForUpdate: (force) => void checkForUpdate({ throttled: !force }),
      signOut: (err) => {
        if (forceSignOut(err)) void navigate({ to: '/login', replace: true });
      },
    });
    const revive = () => reviveRealtime();
    const onVisible = () => document.visibilityState === 'visible' && revive();
    window.addEventListener('focus', revive);
    window.addEventListener('online', revive);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', revive);
      window.removeEventListener('online', revive);
      document.removeEventListener('visibilitychange', onVisible);
      stopRealtime();
    };
  }, [token, client, navigate]);
}

function RealtimeSignal() {
  const t = useTexts();
  const status = useHeaderStatus();
  if (!status) return null;
  return (
    <span title={t.realtimeConnectingHint} aria-label={t.realtimeConnectingHint} role="img" className="text-amber-400" data-testid="realtime-signal">
      <WaveIcon size={20} />
    </span>
  );
}

function BalanceChip() {
  const t = useTexts();
  const lang = useLang();
  const [open, setOpen] = useState(false);
  const { data } = useQuery({ queryKey: keys.balance, queryFn: service.balance });
  return (
    <>
      <button
        type="button"
        aria-label={t.balance}
        title={t.balance}
        onClick={() => setOpen(true)}
        className="flex h-8 items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-2.5 text-[12px] font-medium text-gray-200 hover:border-white/20"
      >
        <WalletIcon size={14} />
        <span className="tabular-nums" data-testid="balance">
          {data ? formatMoney(data.balanceMinor, lang) : '—'}
        </span>
      </button>
      <AccountDialog open={open} onClose={() => setOpen(false)} />
    </>
  );
}

function HomeButton() {
  const t = useTexts();
  const home = useRouterState({ select: (st) => st.location.pathname === '/' });
  return (
    <Link to="/" aria-label={home ? 'Pelsár' : t.back} className="flex shrink-0 items-center gap-2">
      <span className="relative h-6 w-6">
        <span className={cn('absolute inset-0 transition-opacity duration-200', home ? 'opacity-100' : 'opacity-0')}>
          <AppIcon size={24} />
        </span>
        <span className={cn('absolute inset-0 text-gray-300 transition-opacity duration-200', home ? 'opacity-0' : 'opacity-100')}>
          <ArrowLeftIcon size={24} />
        </span>
      </span>
      <Wordmark size={20} />
    </Link>
  );
}

/** Alt+1…9 in the page and the native switch hotkeys open the n-th lease's machine page. */
function useLeaseSwitch(leases: Lease[]) {
  const navigate = useNavigate();
  const openId = useOpenMachineId();
  const count = switchCount(leases.length);
  const state = useRef({ leases, openId, count });
  state.current = { leases, openId, count };

  useEffect(() => void native.streamSetLeaseSwitch(count), [count]);

  useEffect(() => {
    const switchTo = async (n: number) => {
      const { leases: list, openId: open } = state.current;
      const l = list[n - 1];
      if (!l || l.machineId === open) return;
      if (fullscreenActive()) {
        const held = await native.streamHoldFullscreen();
        markFullscreenRestore(l.id, held);
      }
      void navigate({ to: '/machines/$machineId', params: { machineId: l.machineId } });
    };
    const stopTracking = trackModifiers();
    const onKey = (e: KeyboardEvent) => {
      const n = switchDigit(e, state.current.count);
      if (n === undefined) return;
      e.preventDefault();
      logLine('info', `kiralama geçiş kısayolu arayüzde (Alt+${n})`);
      void switchTo(n);
    };
    window.addEventListener('keydown', onKey);
    let release: (() => void) | undefined;
    let gone = false;
    void listen('stream:hotkey', (payload) => {
      const key = parseHotkey(payload);
      if (key?.kind === 'switch-lease') void switchTo(key.index);
      else if (key?.kind === 'exit-fullscreen') dropHeldFullscreen();
      else if (key?.kind === 'keypad-toggle') updateKeypad({ enabled: !keypad.get().enabled });
    }).then((r) => (gone ? r() : (release = r)));
    return () => {
      gone = true;
      stopTracking();
      window.removeEventListener('keydown', onKey);
      release?.();
    };
  }, [navigate]);
}

export function SignedInShell() {
  useRealtime();
  const fullscreen = useFullscreenFlag();
  const stage = useRef<HTMLDivElement>(null);
  const scale = useStageScale(stage);
  const leases = useOrderedLeases();
  const navigate = useNavigate();
  useLeaseSwitch(leases);
  useEffect(() => void checkForUpdate(), []);
  // one tree in both modes, so the routed page (and its stream) is not mounted anew by the switch
  return (
    <div className="fixed inset-0 overflow-hidden bg-background">
      <div
        ref={stage}
        data-testid="stage"
        data-scale={fullscreen ? undefined : scale}
        data-fullscreen={fullscreen || undefined}
        className={fullscreen ? 'absolute inset-0' : 'absolute top-1/2 left-1/2 p-5'}
        style={fullscreen ? undefined : ({ width: STAGE_WIDTH, height: STAGE_HEIGHT, '--stage-scale': scale, transform: 'translate(-50%, -50%) scale(var(--stage-scale))' } as CSSProperties)}
      >
        <div className={cn('flex h-full flex-col overflow-hidden bg-background', !fullscreen && 'rounded-2xl border border-white/10')}>
          {!fullscreen && (
            <header className="flex h-14 shrink-0 items-center gap-3 border-b border-white/10 px-4">
              <HomeButton />
              <LeaseTabs
                leases={leases}
                onOpen={(l) => void navigate({ to: '/machines/$machineId', params: { machineId: l.machineId } })}
              />
              <div className="flex shrink-0 items-center gap-3">
                <RealtimeSignal />
                <UpdateChip />
                <JoinButton />
                <BalanceChip />
              </div>
            </header>
          )}
          <main className="min-h-0 flex-1 overflow-y-auto">
            <Outlet />
          </main>
        </div>
      </div>
      <AcceptanceDialog />
    </div>
  );
}
