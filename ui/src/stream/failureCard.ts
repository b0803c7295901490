// What the failure card of a lease says: title, text by reason, the outcome and its button.
import type { Texts } from '../i18n/texts';
import type { FailureReason } from './leaseState';

export type Outcome = 'guest' | 'active' | 'pending';

export function outcomeOf(lease: { role: string; status: string }): Outcome {
  return lease.role === 'guest' ? 'guest' : lease.status === 'active' ? 'active' : 'pending';
}

export function failureCard(reason: FailureReason | undefined, outcome: Outcome, machineOffline: boolean, t: Texts) {
  const out = outcome === 'guest' ? t.failOutcomeGuest : outcome === 'active' ? t.failOutcomeActive : t.failOutcomePending;
  const join = (...parts: string[]) => parts.join(' ');
  switch (reason) {
    case 'connected_elsewhere':
      return { title: t.elsewhereTitle, text: t.elsewhereSub, button: t.takeover, takeover: true };
    case 'no_session':
      return { title: t.noSessionTitle, text: join(t.noSessionSub, out), button: t.retryConnect, takeover: false };
    case 'no_video':
      return { title: t.noVideoTitle, text: join(t.noVideoSub, out), button: t.retryConnect, takeover: false };
    case 'link_failed':
      return { title: t.connectFailTitle, text: join(t.linkFailSub, out), button: t.retryConnect, takeover: false };
    case 'machine_unreachable':
      return machineOffline
        ? {
            title: t.machineOfflineTitle,
            text: outcome === 'pending' ? join(t.machineOfflineSub, out) : join(t.machineOfflineSub, t.machineOfflineReturn, out),
            button: t.retryConnect,
            takeover: false,
          }
        : { title: t.connectFailTitle, text: join(t.connectFailSub, out), button: t.retryConnect, takeover: false };
    default:
      return { title: t.connectFailTitle, text: out, button: t.retryConnect, takeover: false };
  }
}
