// Stream-quality records: the global one and up to 50 per machine, normalised on read.
import { isRecord, readJson, readOrderedEntries, writeOrderedEntries, writeRaw } from './storage';
import { KEYS } from './settings';
import type { MonitorInfo } from '../native/commands';
import { native } from '../native/commands';

export interface QualityRecord {
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
  bitrateMode: 'auto' | 'manual';
}

export const RESOLUTIONS = [
  { width: 1280, height: 720, label: '720p' },
  { width: 1600, height: 900, label: '900p' },
  { width: 1920, height: 1080, label: '1080p' },
  { width: 2560, height: 1440, label: '2K' },
  { width: 3840, height: 2160, label: '4K' },
] as const;
export const FRAME_RATES = [30, 45, 60, 90, 120] as const;
export const BITRATE_MIN = 3000;
export const BITRATE_MAX = 100_000;
const MAX_MACHINES = 50;

export const DEFAULT_QUALITY: QualityRecord = {
  width: 1920,
  height: 1080,
  fps: 60,
  bitrateKbps: 20_000,
  bitrateMode: 'auto',
};

export function fits(res: { width: number; height: number }, monitors?: MonitorInfo[]): boolean {
  if (!monitors || monitors.length === 0) return true;
  if (res.width <= 1280 && res.height <= 720) return true;
  return monitors.some((m) => m.width >= 0.92 * res.width && m.height >= 0.92 * res.height);
}

function fallbackResolution(monitors?: MonitorInfo[]) {
  const full = RESOLUTIONS[2];
  if (fits(full, monitors)) return full;
  for (let i = RESOLUTIONS.length - 1; i >= 0; i--) if (fits(RESOLUTIONS[i], monitors)) return RESOLUTIONS[i];
  return RESOLUTIONS[0];
}

export function normaliseQuality(raw: unknown, monitors?: MonitorInfo[]): QualityRecord {
  const r = isRecord(raw) ? raw : {};
  const known = RESOLUTIONS.find((x) => x.width === r.width && x.height === r.height);
  const res = known ?? fallbackResolution(monitors);
  const fps = FRAME_RATES.includes(r.fps as (typeof FRAME_RATES)[number]) ? (r.fps as number) : 60;
  const rawRate = typeof r.bitrateKbps === 'number' && Number.isFinite(r.bitrateKbps) ? r.bitrateKbps : 20_000;
  const bitrateKbps = Math.min(BITRATE_MAX, Math.max(BITRATE_MIN, Math.round(rawRate)));
  return {
    width: res.width,
    height: res.height,
    fps,
    bitrateKbps,
    bitrateMode: r.bitrateMode === 'manual' ? 'manual' : 'auto',
  };
}

function describeMonitors(monitors?: MonitorInfo[]) {
  if (!monitors || monitors.length === 0) return 'monitör bilinmiyor';
  return monitors.map((m) => (m.refreshHz ? `${m.width}x${m.height}@${m.refreshHz}Hz` : `${m.width}x${m.height}`)).join(', ');
}

const sameMonitors = (a: MonitorInfo[], b?: MonitorInfo[]) =>
  !!b &&
  a.length === b.length &&
  a.every((m, i) => m.width === b[i].width && m.height === b[i].height && (m.refreshHz ?? null) === (b[i].refreshHz ?? null));

// In the order the machines were saved, oldest first (a Map keeps it, a plain object would not).
function readMachines(): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [id, rec] of readOrderedEntries(KEYS.qualityMachines) ?? []) if (isRecord(rec)) out.set(id, rec);
  return out;
}

class QualityStore {
  private storedGlobal: unknown;
  private global?: QualityRecord;
  private machines?: Map<string, unknown>;
  private monitors?: MonitorInfo[];
  private listeners = new Set<() => void>();

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private loadGlobal() {
    if (this.global) return this.global;
    this.storedGlobal = readJson(KEYS.quality);
    return this.renormaliseGlobal();
  }

  private renormaliseGlobal(): QualityRecord {
    const rec = normaliseQuality(this.storedGlobal, this.monitors);
    this.global = rec;
    // A stored value of another shape counts as none.
    const s = isRecord(this.storedGlobal) ? (this.storedGlobal as Partial<QualityRecord>) : undefined;
    const source =
      s === undefined
        ? 'varsayılan'
        : s.width === rec.width && s.height === rec.height && s.fps === rec.fps
          ? 'kayıtlı tercih'
          : `kayıtlı tercih ${s.width}x${s.height}@${s.fps} sunulmuyor, indirildi`;
    void native.logClientLine(
      'info',
      `yayın ayarı: ${rec.width}x${rec.height}@${rec.fps} — kaynak: ${source} (monitörler: ${describeMonitors(this.monitors)})`,
    );
    return rec;
  }

  forMachine(machineId?: string): QualityRecord {
    this.machines ??= readMachines();
    const own = machineId ? this.machines.get(machineId) : undefined;
    return own ? normaliseQuality(own, this.monitors) : this.loadGlobal();
  }

  save(record: QualityRecord, machineId?: string) {
    const rec = normaliseQuality(record);
    if (machineId) {
      this.machines ??= readMachines();
      this.machines.delete(machineId);
      this.machines.set(machineId, rec);
      while (this.machines.size > MAX_MACHINES) this.machines.delete(this.machines.keys().next().value!);
      writeOrderedEntries(KEYS.qualityMachines, this.machines);
    } else {
      this.storedGlobal = rec;
      this.global = rec;
      writeRaw(KEYS.quality, JSON.stringify(rec));
    }
    this.notify();
  }

  knownMonitors = (): MonitorInfo[] | undefined => this.monitors;

  /** Reads the monitors; an empty or unchanged list changes nothing. */
  async refreshMonitors() {
    const list = await native.displayMonitors().catch(() => undefined);
    if (!list || list.length === 0 || sameMonitors(list, this.monitors)) return;
    this.setMonitors(list);
  }

  setMonitors(monitors: MonitorInfo[]) {
    this.monitors = monitors;
    if (this.global) {
      const s = isRecord(this.storedGlobal) ? (this.storedGlobal as Partial<QualityRecord>) : undefined;
      if (!RESOLUTIONS.some((r) => r.width === s?.width && r.height === s?.height)) this.renormaliseGlobal();
    }
    this.notify();
  }

  private changes = 0;
  /** Counts the changes, for subscribers that need a snapshot. */
  version = () => this.changes;

  private notify() {
    this.changes++;
    for (const l of [...this.listeners]) l();
  }
}

export const streamQuality = new QualityStore();
export const refreshMonitors = () => streamQuality.refreshMonitors();
