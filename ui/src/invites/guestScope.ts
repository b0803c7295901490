// The guest's input scope on the machine page: pushed to the native input layer on every
// change, and remembered for a while after a change so fullscreen can show a notice.
import { useEffect, useRef } from 'react';
import type { InputScope, Lease } from '../api/records';
import { native } from '../native/commands';
import { effectiveScope } from './inviteCode';

export const SCOPE_NOTICE_MS = 6000;

let notice: { scope: InputScope; until: number } | undefined;

/** The scope of a change within the last 6 s, for the notice banner. */
export function recentScopeChange(now = Date.now()): InputScope | undefined {
  return notice && now < notice.until ? notice.scope : undefined;
}

export function useInputScope(lease: Lease | undefined) {
  const scope = effectiveScope(lease);
  const seen = useRef<{ leaseId: string | undefined; scope: InputScope } | undefined>(undefined);
  useEffect(() => {
    void native.streamSetInputScope(scope);
    const before = seen.current;
    // only a change on the same lease is news; a lease appearing or another lease is not
    if (before && lease && before.leaseId === lease.id && before.scope !== scope && lease.role === 'guest')
      notice = { scope, until: Date.now() + SCOPE_NOTICE_MS };
    seen.current = { leaseId: lease?.id, scope };
  }, [scope, lease?.id, lease?.role]);
  return scope;
}
