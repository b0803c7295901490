// What each overlay banner slot should show; the banner drawer follows these.
export type BannerSlot = 'status' | 'notice' | 'transfer' | 'hint';

export interface BannerContent {
  primary: string;
  secondary?: string;
  tone: 'neutral' | 'warning';
  /** 0..1 for a progress bar, none without one. */
  progress?: number;
  minWidth?: number;
}

const slots = new Map<BannerSlot, BannerContent>();
const listeners = new Set<() => void>();

export function setBanner(slot: BannerSlot, content: BannerContent | null) {
  if (content) slots.set(slot, content);
  else if (!slots.delete(slot)) return;
  for (const l of [...listeners]) l();
}

export const bannerOf = (slot: BannerSlot): BannerContent | undefined => slots.get(slot);

export function onBannersChanged(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
