// What the machine page shows once its lease is gone from the active list.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { invalidateLeaseData } from '../api/queryClient';
import { setFullscreen } from '../native/streamEvents';
import { connectionStateOf, finishLease, leaseOf, type FailureReason } from '../stream/leaseState';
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
}
type Vanished = { kind: 'guest' } | { kind: 'summary'; snap: Snapshot } | { kind: 'failure'; reason: FailureReason | undefined };

/** What the page shows once its lease left the active list: a summary, the guest's card or a failure. */
export function useVanishedLease(lease: Lease | undefined, machineId: string) {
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
    const reason = leaseOf(s.id).failure;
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
