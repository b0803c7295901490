import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { service } from '../api/catalogue';
import { invalidateLeaseData } from '../api/queryClient';
import type { Lease } from '../api/records';
import { isDevelopmentHost, page } from '../app/config';
import { setWindowHidden } from '../app/windowHidden';
import { quitApp, useQuitting } from '../app/quit';
import { sendLogBundle } from '../app/logBundle';
import type { AppRouter } from '../app/router';
import { listen } from '../native/bridge';
import { native } from '../native/commands';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal, Spinner } from '../components/ui';
import { useSession } from '../session/session';
import { finishLease } from '../stream/leaseState';
import { useActiveLeases } from '../shell/leases';
import { leaseLabel } from '../shell/LeaseTabs';

export type Renewal = 'all' | 'none' | 'some';

export function renterLeases(leases: Lease[]): Lease[] {
  return leases.filter((l) => l.role === 'renter');
}

export function renewalSummary(leases: Lease[]): Renewal {
  const on = leases.filter((l) => l.autoRenew).length;
  return on === leases.length ? 'all' : on === 0 ? 'none' : 'some';
}

/** Paid time is lost by ending: the service said so, or an active lease is paid beyond now. */
export function forfeitApplies(leases: Lease[], flagged: boolean, now = Date.now()): boolean {
  return flagged || leases.some((l) => l.status === 'active' && !!l.paidThrough && Date.parse(l.paidThrough) - now > 0);
}

/** Keeps the tray menu in step with the leases, the session and the language. */
function useTraySync(leases: Lease[]) {
  const t = useTexts();
  const session = useSession();
  const signedIn = !!session;
  const key = JSON.stringify([signedIn, leases.map((l) => [l.machineId, leaseLabel(l)]), t.trayOpen]);
  useEffect(() => {
    const items = signedIn ? leases.map((l) => ({ machineId: l.machineId, label: leaseLabel(l) })) : [];
    void native.traySync(items, {
      empty: signedIn ? t.trayEmpty : null,
      show: t.trayOpen,
      quit: t.trayQuit,
      ...(isDevelopmentHost(page.apiBase) ? { sendLogs: t.traySendLogs } : {}),
      tooltip: items.length > 0 ? t.trayTooltipActive(items.length) : t.trayTooltip,
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}

function QuitDialog({ leases, onClose }: { leases: Lease[]; onClose: () => void }) {
  const t = useTexts();
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [flagged, setFlagged] = useState(false);
  const [failed, setFailed] = useState(false);
  const [ended, setEnded] = useState<Set<string>>(() => new Set());
  const counted = renterLeases(leases);
  const n = Math.max(1, counted.length);
  const forfeit = forfeitApplies(counted, flagged);

  const endAndQuit = async () => {
    setBusy(true);
    setFailed(false);
    const open = counted.filter((l) => !ended.has(l.id));
    const results = await Promise.allSettled(open.map((l) => service.endLease(l.id, forfeit)));
    const done = new Set(ended);
    let forfeitRefused = false;
    let otherFailure = false;
    results.forEach((r, i) => {
      if (r.status === 'fulfilled') {
        done.add(open[i].id);
        finishLease(open[i].id);
      } else if (r.reason instanceof ApiError && r.reason.code === 'forfeit_required') forfeitRefused = true;
      else otherFailure = true;
    });
    setEnded(done);
    if (done.size > ended.size) void invalidateLeaseData(client);
    if (!forfeit && forfeitRefused) {
      setFlagged(true);
      setBusy(false);
      return;
    }
    if (otherFailure || forfeitRefused) {
      // nothing is quit as if every lease had ended: the user sees it and chooses again
      setFailed(true);
      setBusy(false);
      return;
    }
    void quitApp();
  };

  return (
    <Modal
      open
      onClose={() => !busy && onClose()}
      dismissible={!busy}
      title={t.quitTitle}
      panelClassName="max-w-md"
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="ghost" disabled={busy} onClick={onClose}>
            {t.quitCancel}
          </Button>
          <Button variant="outline" disabled={busy} onClick={() => void quitApp()}>
            {t.quitAnyway}
          </Button>
          <Button variant="danger" disabled={busy} onClick={() => void endAndQuit()}>
            {t.quitEndAndExit(n)}
          </Button>
        </div>
      }
    >
      <p className="text-[14px] leading-relaxed text-gray-300" data-testid="quit-body">
        {t.quitBody(n, renewalSummary(counted))}
        {forfeit && t.quitForfeitNote(n)}
      </p>
      {failed && (
        <p role="alert" className="mt-3 text-[13px] text-red-300">
          {t.endFailedText}
        </p>
      )}
    </Modal>
  );
}

/** Always beside the router: the tray's menu and events, the quit dialog and the closing overlay. */
export function Companion({ router }: { router?: AppRouter }) {
  const t = useTexts();
  useLang();
  const quitting = useQuitting();
  const leases = useActiveLeases();
  const [asking, setAsking] = useState(false);
  const leasesRef = useRef(leases);
  leasesRef.current = leases;
  useTraySync(leases);

  useEffect(() => {
    const releases: (() => void)[] = [];
    let gone = false;
    const on = (event: string, handler: (payload: unknown) => void) =>
      void listen(event, handler).then((r) => (gone ? r() : releases.push(r)));
    on('tray:open-machine', (id) => {
      if (typeof id === 'string' && id) void router?.navigate({ to: '/machines/$machineId', params: { machineId: id } });
    });
    on('app:shown', () => setWindowHidden(false));
    on('tray:send-logs', () => void sendLogBundle('tepsi'));
    on('tray:quit-requested', () => {
      void native.trayQuitAck();
      if (renterLeases(leasesRef.current).length > 0) setAsking(true);
      else void quitApp();
    });
    return () => {
      gone = true;
      for (const r of releases) r();
    };
  }, [router]);

  return (
    <>
      {asking && !quitting && <QuitDialog leases={leases} onClose={() => setAsking(false)} />}
      {quitting && (
        <div className="fixed inset-0 z-[60] flex flex-col items-center justify-center gap-4 bg-black/90" role="alertdialog" aria-label={t.quitProgressTitle}>
          <Spinner />
          <div className="text-lg font-semibold text-white">{t.quitProgressTitle}</div>
          <div className="text-sm text-gray-400">{t.quitProgressClosing}</div>
        </div>
      )}
    </>
  );
}
