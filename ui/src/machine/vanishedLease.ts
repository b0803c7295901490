// What the machine page shows once its lease is gone from the active list.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { invalidateLeaseData } from '../api/queryClient';
import { setFullscreen } from '../native/streamEvents';
import { finishLease, useLeaseStore, type FailureReason } from '../stream/leaseState';
import { machineListPatcher } from '../catalogue/machineList';

/** Leases the guest left with the leave button: no card follows them. */
const leftByGuest = new Set<string>();

/** A guest leaves: the lease is over for this client, fullscreen ends, no card follows. */
export function useLeave() {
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

export interface Snapshot {
  id: string;
  role: string;
  pending: boolean;
  autoRenew: boolean;
  paidThrough: string | null;
  /** The reason of the lease's last failure, until a retry connects it again. */
  failure?: FailureReason;
}
type Vanished = { kind: 'guest' } | { kind: 'summary'; snap: Snapshot } | { kind: 'failure'; reason: FailureReason | undefined };

/** What the page shows once its lease left the active list: a summary, the guest's card or a failure. */
export function useVanishedLease(lease: Lease | undefined, machineId: string) {
  const client = useQueryClient();
  const snap = useRef<Snapshot | undefined>(undefined);
  const [vanished, setVanished] = useState<Vanished | undefined>();
  // A failed pending lease is cancelled, and its end clears its state before the lease leaves
  // the list: the failure is remembered while the lease is seen, not read when it is gone.
  const record = useLeaseStore((s) => (lease ? s.lease(lease.id) : undefined));
  useEffect(() => setVanished(undefined), [machineId]);
  useEffect(() => {
    if (lease) {
      const before = snap.current?.id === lease.id ? snap.current.failure : undefined;
      const failure = record?.state === 'failed' ? record.failure : record?.state === 'idle' ? before : undefined;
      snap.current = { id: lease.id, role: lease.role, pending: lease.status === 'pending', autoRenew: lease.autoRenew, paidThrough: lease.paidThrough, failure };
      return;
    }
    const s = snap.current;
    if (!s) return;
    snap.current = undefined;
    if (s.role === 'guest') setVanished(leftByGuest.has(s.id) ? undefined : { kind: 'guest' });
    else if (s.pending && s.failure) setVanished({ kind: 'failure', reason: s.failure });
    else setVanished({ kind: 'summary', snap: s });
    finishLease(s.id);
    void setFullscreen(false);
    void invalidateLeaseData(client);
    void client.invalidateQueries({ queryKey: keys.renterMachine(machineId) });
    machineListPatcher(client).refreshMachines([machineId]);
  }, [lease, record, machineId, client]);
  return [vanished, () => setVanished(undefined)] as const;
}
