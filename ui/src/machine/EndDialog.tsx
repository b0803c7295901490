// The renter's end dialog: end now, giving up paid time, or at the paid period's end.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { invalidateLeaseData } from '../api/queryClient';
import { formatDuration, formatMoney, formatShortDateTime } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal } from '../components/ui';
import { setFullscreen } from '../native/streamEvents';
import { finishLease } from '../stream/leaseState';

/** The renter ends the rental: now (giving up paid time when there is any), or at the period's end. */
export function EndDialog({ lease, machineId, now, elapsed, onClose }: { lease: Lease; machineId: string; now: number; elapsed: string; onClose: () => void }) {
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
        <div className="flex justify-end gap-2">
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
        </div>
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
