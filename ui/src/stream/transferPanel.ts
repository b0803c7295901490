// The file-transfer banner: polls the native transfer record while live and derives what to show.
import { useEffect } from 'react';
import { native, type TransferProgress } from '../native/commands';
import { inShell } from '../native/bridge';
import { isRecord } from '../settings/storage';
import type { Texts } from '../i18n/catalogue';
import { texts } from '../i18n/texts';
import { useLang } from '../i18n/lang';
import { heldModifiers } from '../shell/leases';
import { drawBanner, setBanner as setBannerBitmap, type BannerDescription } from './banners';

type BannerContent = Omit<BannerDescription, 'secondary'> & { secondary?: string };

/** The transfer slot of the overlay banners; without a canvas the slot is emptied. */
function setBanner(slot: 'transfer', content: BannerContent | null) {
  setBannerBitmap(slot, content ? drawBanner({ ...content, secondary: content.secondary ?? '' }) : undefined);
}

export const TRANSFER_POLL_MS = 500;
export const RESULT_SHOW_MS = 6000;
export const OFFER_SHOW_MS = 10_000;
export const TRANSFER_BANNER_MIN_WIDTH = 300;

const STATES = ['idle', 'sending', 'done', 'failed'] as const;
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

/** The native record read defensively; anything that is not one reads as none. */
export function readTransferProgress(raw: unknown): TransferProgress | undefined {
  if (!isRecord(raw) || !STATES.includes(raw.state as (typeof STATES)[number])) return undefined;
  return {
    state: raw.state as TransferProgress['state'],
    files: count(raw.files),
    done: count(raw.done),
    percent: Math.min(100, count(raw.percent)),
    folders: count(raw.folders),
    error: typeof raw.error === 'string' ? raw.error : null,
    direction: raw.direction === 'down' ? 'down' : 'up',
    offered: count(raw.offered),
    offer: count(raw.offer),
    serial: count(raw.serial),
  };
}

const resultKey = (r: TransferProgress) =>
  r.state === 'done' || r.state === 'failed' ? `${r.serial}:${r.state}:${r.done}:${r.error}` : undefined;

export interface TransferView {
  record?: TransferProgress;
  sending: boolean;
  resultShown: boolean;
  down: boolean;
  offerShown: boolean;
}

/** Memory of the reads: the first read's result and offer, when a new result and a new offer appeared. */
export class TransferTracker {
  private record?: TransferProgress;
  private now = 0;
  private read = false;
  private initialKey?: string;
  private lastKey?: string;
  private resultAt = 0;
  private offerSeen = 0;
  private offerAt?: number;

  /** One poll: a record, or undefined for a failed read (shown as no record, memory kept). */
  update(rec: TransferProgress | undefined, now: number) {
    this.record = rec;
    this.now = now;
    if (!rec) return;
    const key = resultKey(rec);
    if (!this.read) {
      this.read = true;
      this.initialKey = key;
      this.lastKey = key;
      this.offerSeen = rec.offer;
      // The machine's offer list belongs to this stream (it is emptied when a stream starts), so
      // files it already offers were offered since live began: the machine may offer at once.
      this.offerAt = rec.offered > 0 ? now : undefined;
      return;
    }
    if (key === undefined) this.initialKey = undefined;
    if (key !== undefined && key !== this.lastKey) this.resultAt = now;
    this.lastKey = key;
    if (rec.offer !== this.offerSeen) {
      this.offerSeen = rec.offer;
      this.offerAt = rec.offered > 0 ? now : undefined;
    }
  }

  /** Live ended: everything is forgotten and the next read is a first read again. */
  reset() {
    Object.assign(this, new TransferTracker());
  }

  view(): TransferView {
    const r = this.record;
    if (!r) return { sending: false, resultShown: false, down: false, offerShown: false };
    const sending = r.state === 'sending';
    const key = resultKey(r);
    const resultShown = key !== undefined && key !== this.initialKey && this.now - this.resultAt < RESULT_SHOW_MS;
    const offerShown =
      !sending && !resultShown && r.offered > 0 && this.offerAt !== undefined && this.now - this.offerAt < OFFER_SHOW_MS;
    return { record: r, sending, resultShown, down: r.direction === 'down', offerShown };
  }
}

function errorText(t: Texts, error: string | null): string {
  switch (error) {
    case 'folders':
      return t.transferErrorFolders;
    case 'unavailable':
      return t.transferErrorUnavailable;
    case 'size':
      return t.transferErrorSize;
    case 'space':
      return t.transferErrorSpace;
    case 'too_many':
      return t.transferErrorTooMany;
    case 'cancelled':
      return t.transferCancelled;
    default:
      return t.transferErrorGeneric;
  }
}

export function transferBanner(v: TransferView, t: Texts): BannerContent | null {
  const r = v.record;
  if (!r) return null;
  const base = { minWidth: TRANSFER_BANNER_MIN_WIDTH };
  if (v.sending)
    return {
      ...base,
      primary: v.down ? t.transferReceiving(r.percent) : t.transferSending(r.percent),
      secondary: t.transferFileOf(Math.min(r.done + 1, r.files), r.files),
      tone: 'neutral',
      progress: r.percent / 100,
    };
  if (v.resultShown && r.state === 'done')
    return v.down
      ? { ...base, primary: t.transferDownloaded(r.done), secondary: t.transferDownloadedWhere, tone: 'neutral', progress: 1 }
      : {
          ...base,
          primary: t.transferDone(r.done),
          secondary: r.folders > 0 ? t.transferErrorFolders : t.transferDoneWhere,
          tone: 'neutral',
          progress: 1,
        };
  // A failure keeps the files finished before it (downloads stay in the Downloads folder).
  if (v.resultShown) {
    const kept = r.done > 0 && (v.down ? t.transferDownloaded(r.done) : t.transferDone(r.done));
    return {
      ...base,
      primary: errorText(t, r.error),
      secondary: kept || (v.down ? t.transferDownloadFailedHint : t.transferFailedHint),
      tone: 'warning',
    };
  }
  if (v.offerShown) return { ...base, primary: t.transferOffered(r.offered), secondary: t.transferOfferHint, tone: 'neutral' };
  return null;
}

/** Alt+X / Alt+D in the page: which transfer command the key asks for, if any. */
export function transferKey(
  e: Pick<KeyboardEvent, 'code' | 'altKey' | 'ctrlKey'>,
  held: ReadonlySet<string>,
  v: TransferView,
): 'cancel' | 'download' | undefined {
  if (!e.altKey || e.ctrlKey || held.has('AltRight') || held.has('ControlLeft') || held.has('ControlRight')) return undefined;
  if (e.code === 'KeyX' && v.sending) return 'cancel';
  if (e.code === 'KeyD' && !v.sending && (v.record?.offered ?? 0) > 0) return 'download';
  return undefined;
}

const sameBanner = (a: BannerContent | null, b: BannerContent | null) => JSON.stringify(a) === JSON.stringify(b);

/** Mounted while the page shows a machine; polls and owns the transfer slot while the lease is live. */
export function useTransferPanel(live: boolean) {
  const lang = useLang();
  useEffect(() => {
    if (!live || !inShell()) return;
    const tracker = new TransferTracker();
    let shown: BannerContent | null = null;
    let stopped = false;
    const show = () => {
      const next = transferBanner(tracker.view(), texts());
      if (sameBanner(next, shown)) return;
      shown = next;
      setBanner('transfer', next);
    };
    const poll = async () => {
      const raw = await native.streamTransferProgress().catch(() => undefined);
      if (stopped) return;
      tracker.update(readTransferProgress(raw), Date.now());
      show();
    };
    void poll();
    const timer = setInterval(() => void poll(), TRANSFER_POLL_MS);
    const onKey = (e: KeyboardEvent) => {
      const action = transferKey(e, heldModifiers, tracker.view());
      if (!action) return;
      e.preventDefault();
      void (action === 'cancel' ? native.streamTransferCancel() : native.streamTransferDownload()).catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener('keydown', onKey);
      tracker.reset();
      setBanner('transfer', null);
    };
  }, [live, lang]);
}
