// Banners over the stream: drawn here as RGBA bitmaps, shown by the native presenter above the
// picture. One banner at a time, chosen from four slots by a fixed priority.
import { useEffect } from 'react';
import { inShell } from '../native/bridge';
import { native } from '../native/commands';

export interface BannerDescription {
  primary: string;
  secondary: string;
  tone: 'neutral' | 'warning';
  minWidth?: number;
  progress?: number;
}

export interface Bitmap {
  width: number;
  height: number;
  rgba: Uint8Array;
}

export type Slot = 'status' | 'notice' | 'transfer' | 'hint';
const ORDER: Slot[] = ['status', 'notice', 'transfer', 'hint'];

/** Banners are drawn for the physical screen, never smaller than for a 720-line one. */
export function bannerScale(screenHeight: number, ratio: number): number {
  return Math.max(720, Math.round(screenHeight * (ratio || 1))) / 1080;
}

function makeCanvas(width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } | undefined {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    return ctx ? { canvas, ctx } : undefined;
  } catch {
    return undefined;
  }
}

export function drawBanner(d: BannerDescription): Bitmap | undefined {
  const n = bannerScale(window.screen?.height ?? 0, window.devicePixelRatio);
  const primarySize = Math.round(16 * n);
  const secondarySize = Math.round(13 * n);
  const padX = Math.round(18 * n);
  const padY = Math.round(11 * n);
  const gap = Math.round(6 * n);
  const radius = Math.round(10 * n);
  const warning = d.tone === 'warning';
  const border = warning ? Math.max(1, Math.round(1.5 * n)) : 1;
  const primaryFont = `600 ${primarySize}px system-ui, sans-serif`;
  const secondaryFont = `400 ${secondarySize}px system-ui, sans-serif`;

  const probe = makeCanvas(1, 1);
  if (!probe) return undefined;
  probe.ctx.font = primaryFont;
  const primaryWidth = probe.ctx.measureText(d.primary).width;
  probe.ctx.font = secondaryFont;
  const secondaryWidth = probe.ctx.measureText(d.secondary).width;
  const width = Math.ceil(Math.max(primaryWidth + 2 * padX, secondaryWidth + 2 * padX, (d.minWidth ?? 0) * n));
  const bar = d.progress === undefined ? 0 : Math.max(3, Math.round(4 * n));
  const height = Math.ceil(primarySize + gap + secondarySize + 2 * padY + (bar ? gap + bar : 0));

  const made = makeCanvas(width, height);
  if (!made) return undefined;
  const { ctx } = made;
  ctx.beginPath();
  ctx.roundRect(border / 2, border / 2, width - border, height - border, radius);
  ctx.fillStyle = warning ? 'rgba(20, 10, 2, 0.86)' : 'rgba(0, 0, 0, 0.78)';
  ctx.fill();
  ctx.lineWidth = border;
  ctx.strokeStyle = warning ? 'rgba(251, 146, 60, 0.75)' : 'rgba(255, 255, 255, 0.16)';
  ctx.stroke();

  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  ctx.font = primaryFont;
  ctx.fillStyle = warning ? '#fdba74' : '#ffffff';
  ctx.fillText(d.primary, width / 2, padY);
  ctx.font = secondaryFont;
  ctx.fillStyle = warning ? 'rgba(255, 255, 255, 0.72)' : 'rgba(255, 255, 255, 0.55)';
  ctx.fillText(d.secondary, width / 2, padY + primarySize + gap);

  if (bar) {
    const track = width - 2 * padX;
    const y = padY + primarySize + gap + secondarySize + gap;
    ctx.beginPath();
    ctx.roundRect(padX, y, track, bar, bar / 2);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.16)';
    ctx.fill();
    const filled = track * Math.min(1, Math.max(0, d.progress ?? 0));
    if (filled > 0) {
      ctx.beginPath();
      ctx.roundRect(padX, y, Math.max(bar, filled), bar, bar / 2);
      ctx.fillStyle = '#67e8f9';
      ctx.fill();
    }
  }
  const data = ctx.getImageData(0, 0, width, height).data;
  return { width, height, rgba: new Uint8Array(data.buffer, data.byteOffset, data.byteLength) };
}

const slots: Record<Slot, Bitmap | undefined> = { status: undefined, notice: undefined, transfer: undefined, hint: undefined };
let pending = false;
let chain: Promise<unknown> = Promise.resolve();

/** Stores the slot; all changes of one turn end in a single send. */
export function setBanner(slot: Slot, bitmap: Bitmap | undefined) {
  if (slots[slot] === bitmap) return;
  slots[slot] = bitmap;
  if (pending) return;
  pending = true;
  queueMicrotask(() => {
    pending = false;
    const shown = ORDER.map((s) => slots[s]).find((b) => b !== undefined);
    const upper = !slots.status && !slots.notice;
    const dismissable = upper && !slots.transfer;
    const windowed = upper && !!slots.transfer;
    if (!inShell()) return;
    chain = chain
      .then(() => (shown ? native.streamSetOverlay(shown.rgba, shown.width, shown.height, dismissable, windowed) : native.streamClearOverlay()))
      .catch(() => {
        // the presenter refused it; the next update tries again
      });
  });
}

/** Writes one slot from a description while `description` is set; empties it when unset or unmounted. */
export function useBannerSlot(slot: Slot, description: BannerDescription | undefined) {
  const key = description ? JSON.stringify(description) : '';
  useEffect(() => {
    if (!description) {
      setBanner(slot, undefined);
      return;
    }
    const bitmap = drawBanner(description);
    // without a canvas the hint stays as it was; every other slot is emptied
    if (bitmap || slot !== 'hint') setBanner(slot, bitmap);
    return () => setBanner(slot, undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slot, key]);
}
