// The cards a lease's stage shows instead of its picture: ended, failed, changed identity.
import { useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { invalidateLeaseData } from '../api/queryClient';
import { formatMinutes, formatMoney, formatTimeLeft } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';
import { finishLease, useLeaseStore, type FailureReason } from '../stream/leaseState';
import { connectLease, repairIdentity } from '../stream/orchestrator';
import { failureCard, outcomeOf } from '../stream/failureCard';
import { endedTexts } from '../stream/endedCard';
import type { Snapshot } from './vanishedLease';

export function EndedSummary({ snap, canRent, short, onRentAgain, onTopUp }: { snap: Snapshot; canRent: boolean; short: boolean; onRentAgain: () => void; onTopUp: () => void }) {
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

export function FailureCard({ lease, machineId, reason, offline }: { lease: Lease; machineId: string; reason: FailureReason | undefined; offline: boolean }) {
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
export function IdentityDialog({ lease }: { lease: Lease }) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const host = useLeaseStore((s) => s.lease(lease.id).identityHost);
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
