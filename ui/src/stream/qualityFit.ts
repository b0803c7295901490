// Turning a stream-quality record into what a machine's stream policy allows.
import type { StreamPolicy } from '../api/records';
import type { MonitorInfo } from '../native/commands';
import { BITRATE_MAX, BITRATE_MIN, FRAME_RATES, RESOLUTIONS, type QualityRecord } from '../settings/quality';

export function autoBitrate(width: number, height: number, fps: number): number {
  const f = fps <= 60 ? fps / 60 : (fps + 60) / 120;
  return Math.min(BITRATE_MAX, Math.max(BITRATE_MIN, Math.round(((width * height) / 2_073_600) * 20_000 * f)));
}

export const bitrateCap = (policy?: StreamPolicy | null) =>
  typeof policy?.maxBitrateKbps === 'number' && policy.maxBitrateKbps > 0 ? policy.maxBitrateKbps : BITRATE_MAX;

export function effectiveBitrate(q: QualityRecord, policy?: StreamPolicy | null): number {
  const cap = bitrateCap(policy);
  return q.bitrateMode === 'manual' ? Math.min(q.bitrateKbps, cap) : Math.min(autoBitrate(q.width, q.height, q.fps), cap);
}

const fitsMonitors = (r: { width: number; height: number }, monitors?: MonitorInfo[]) =>
  !monitors || monitors.length === 0 || r.width * r.height <= 1280 * 720 || monitors.some((m) => m.width >= 0.92 * r.width && m.height >= 0.92 * r.height);

export function fitQuality(q: QualityRecord, policy?: StreamPolicy | null, monitors?: MonitorInfo[]): QualityRecord {
  if (!policy) return q;
  const out = { ...q };
  const allowed = Array.isArray(policy.resolutions) ? policy.resolutions : undefined;
  if (allowed && !allowed.includes(`${q.width}x${q.height}`)) {
    const listed = RESOLUTIONS.filter((r) => allowed.includes(`${r.width}x${r.height}`));
    const fitting = listed.filter((r) => fitsMonitors(r, monitors));
    const pick = fitting.filter((r) => r.width * r.height <= q.width * q.height).at(-1) ?? fitting.at(-1) ?? listed[0] ?? RESOLUTIONS[0];
    out.width = pick.width;
    out.height = pick.height;
  }
  const rates = Array.isArray(policy.framerates) ? policy.framerates : undefined;
  if (rates && !rates.includes(q.fps)) {
    const listed = FRAME_RATES.filter((f) => rates.includes(f));
    out.fps = listed.filter((f) => f <= q.fps).at(-1) ?? listed[0] ?? 60;
  }
  if (q.bitrateMode === 'manual') out.bitrateKbps = Math.min(q.bitrateKbps, bitrateCap(policy));
  return out;
}

/** The next bitrate after a stream that showed no picture or froze at b kbps, or none at the floor. */
export function stepDown(b: number, lastGood: number | undefined, fitted: QualityRecord, policy?: StreamPolicy | null): number | undefined {
  if (lastGood !== undefined && lastGood < b) return lastGood;
  const auto = Math.min(autoBitrate(fitted.width, fitted.height, fitted.fps), bitrateCap(policy));
  if (auto < b) return auto;
  const half = Math.max(BITRATE_MIN, Math.floor(b / 2 / 1000) * 1000);
  return half < b ? half : undefined;
}

/** Same stream settings: size, rate and mode, and the bitrate only when chosen by hand. */
export function sameQuality(a: QualityRecord, b: QualityRecord): boolean {
  return (
    a.width === b.width &&
    a.height === b.height &&
    a.fps === b.fps &&
    a.bitrateMode === b.bitrateMode &&
    (a.bitrateMode !== 'manual' || a.bitrateKbps === b.bitrateKbps)
  );
}
