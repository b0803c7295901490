// What the ended summary of a rental says, by the service's end reason.
import type { Texts } from '../i18n/texts';

type Key = keyof Texts;
const BY_REASON: Record<string, [Key, Key]> = {
  panel: ['endedTitlePanel', 'endedSubPanel'],
  balance: ['endedTitleBalance', 'endedSubBalance'],
  p2p: ['endedTitleP2p', 'endedSubP2p'],
  expired: ['endedTitleExpired', 'endedSubExpired'],
  session: ['endedTitleSession', 'endedSubSession'],
  offline: ['endedTitleOffline', 'endedSubOffline'],
  uninstalled: ['endedTitleUninstalled', 'endedSubUninstalled'],
};

export interface EndedSnapshot {
  autoRenew: boolean;
  paidThrough: string | null;
}

export function endedTexts(endReason: string | undefined, endedAt: string | undefined, snap: EndedSnapshot, t: Texts): { title: string; text: string } {
  const pair = endReason ? BY_REASON[endReason] : undefined;
  if (pair) return { title: t[pair[0]] as string, text: t[pair[1]] as string };
  const paid = snap.paidThrough ? Date.parse(snap.paidThrough) : NaN;
  const ended = endedAt ? Date.parse(endedAt) : NaN;
  const renewalOff = endReason === 'renter' && !snap.autoRenew && !Number.isNaN(paid) && !Number.isNaN(ended) && ended >= paid;
  return { title: t.endedTitle, text: renewalOff ? t.endedSubRenewalOff : t.endedSub };
}
