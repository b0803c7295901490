// The user's choices on this computer, under keys beginning with "pelsar.".
import { Store, isRecord, readJson, readRaw, removeRaw, writeRaw } from './storage';
import { native } from '../native/commands';
import { uuidV4 } from '../api/uuid';

export const KEYS = {
  lang: 'pelsar.desktop.lang',
  session: 'pelsar.desktop.session',
  installId: 'pelsar.install-id',
  leaseOrder: 'pelsar.lease.order',
  autoRenew: 'pelsar.lease.auto-renew',
  keypad: 'pelsar.stream.keypad',
  clipboard: 'pelsar.stream.clipboard',
  quality: 'pelsar.stream-quality',
  qualityMachines: 'pelsar.stream-quality.machines',
  vsyncOff: 'pelsar.stream.vsync-off',
  settingsTab: 'pelsar.stream.settings-tab',
  audio: 'pelsar.stream.audio',
  resumePage: 'pelsar.resume-page',
} as const;

const jsonSaver = (key: string) => (v: unknown) => void writeRaw(key, JSON.stringify(v));

// ---- lease order -------------------------------------------------------------

export function readLeaseOrder(): string[] {
  const v = readJson(KEYS.leaseOrder);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export const leaseOrder = new Store<string[]>(readLeaseOrder(), jsonSaver(KEYS.leaseOrder));

/** Stored ids first (still active ones), then the rest by start time, ties by id in locale order. */
export function orderLeases<L extends { id: string; startedAt?: string | null }>(
  leases: L[],
  stored: string[],
  locale: string,
): L[] {
  const byId = new Map(leases.map((l) => [l.id, l]));
  const out: L[] = [];
  for (const id of stored) {
    const l = byId.get(id);
    if (l) {
      out.push(l);
      byId.delete(id);
    }
  }
  const time = (l: L) => {
    const t = l.startedAt ? Date.parse(l.startedAt) : NaN;
    return Number.isNaN(t) ? Infinity : t;
  };
  const rest = [...byId.values()].sort((a, b) => time(a) - time(b) || a.id.localeCompare(b.id, locale));
  return out.concat(rest);
}

// ---- auto-renew ----------------------------------------------------------------

export function readAutoRenew(): boolean {
  return readJson(KEYS.autoRenew) !== false;
}
export const autoRenew = new Store<boolean>(readAutoRenew(), jsonSaver(KEYS.autoRenew));

// ---- keypad --------------------------------------------------------------------

export const KEYPAD_FUNCTIONS = [
  'leftUp', 'leftDown', 'leftLeft', 'leftRight', 'rightUp', 'rightDown', 'rightLeft', 'rightRight',
  'a', 'b', 'x', 'y', 'lb', 'rb', 'lt', 'rt', 'start', 'back', 'l3', 'r3',
  'dpadUp', 'dpadDown', 'dpadLeft', 'dpadRight', 'halfTilt',
] as const;
export type KeypadFunction = (typeof KEYPAD_FUNCTIONS)[number];
export type KeypadPreset = 'sport' | 'wasd' | 'custom';
export type KeypadBindings = Partial<Record<KeypadFunction, string>>;
export interface KeypadRecord {
  enabled: boolean;
  preset: KeypadPreset;
  bindings: KeypadBindings;
}

const SHARED_TAIL = {
  lb: 'KeyQ', rb: 'KeyE', lt: 'ControlLeft', rt: 'ShiftLeft', start: 'Enter', back: 'Tab',
  dpadUp: 'Numpad8', dpadDown: 'Numpad5', dpadLeft: 'Numpad4', dpadRight: 'Numpad6', halfTilt: 'AltLeft',
};
export const KEYPAD_PRESETS: Record<'sport' | 'wasd', Record<KeypadFunction, string>> = {
  sport: {
    leftUp: 'ArrowUp', leftDown: 'ArrowDown', leftLeft: 'ArrowLeft', leftRight: 'ArrowRight',
    rightUp: 'KeyI', rightDown: 'KeyK', rightLeft: 'KeyJ', rightRight: 'KeyL',
    a: 'KeyS', b: 'KeyD', x: 'KeyA', y: 'KeyW', l3: 'KeyC', r3: 'KeyV', ...SHARED_TAIL,
  },
  wasd: {
    leftUp: 'KeyW', leftDown: 'KeyS', leftLeft: 'KeyA', leftRight: 'KeyD',
    rightUp: 'ArrowUp', rightDown: 'ArrowDown', rightLeft: 'ArrowLeft', rightRight: 'ArrowRight',
    a: 'Space', b: 'KeyC', x: 'KeyR', y: 'KeyF', l3: 'KeyZ', r3: 'KeyV', ...SHARED_TAIL,
  },
};

function cleanBindings(raw: unknown): KeypadBindings {
  const out: KeypadBindings = {};
  if (!isRecord(raw)) return out;
  const r = raw;
  for (const fn of KEYPAD_FUNCTIONS) {
    const key = r[fn];
    if (typeof key === 'string' && key !== '') out[fn] = key;
  }
  return out;
}

export function normaliseKeypad(raw: unknown): KeypadRecord {
  const r = isRecord(raw) ? raw : {};
  const preset: KeypadPreset = r.preset === 'wasd' || r.preset === 'custom' ? r.preset : 'sport';
  const source = isRecord(r.bindings) ? r.bindings : preset === 'custom' ? {} : KEYPAD_PRESETS[preset];
  return { enabled: r.enabled === true, preset, bindings: cleanBindings(source) };
}

export function keypadBindingList(rec: KeypadRecord) {
  return KEYPAD_FUNCTIONS.filter((fn) => rec.bindings[fn]).map((fn) => ({ function: fn, key: rec.bindings[fn]! }));
}

export const keypad = new Store<KeypadRecord>(normaliseKeypad(readJson(KEYS.keypad)), jsonSaver(KEYS.keypad), (v) =>
  void native.streamSetKeypad(v.enabled, keypadBindingList(v)),
);

export function pushKeypad() {
  const k = keypad.get();
  void native.streamSetKeypad(k.enabled, keypadBindingList(k));
}
export function updateKeypad(change: Partial<KeypadRecord>) {
  keypad.set(normaliseKeypad({ ...keypad.get(), ...change }));
}
/** Only the two presets are chosen; custom becomes current by editing. */
export function choosePreset(preset: KeypadPreset) {
  if (preset === 'custom') return;
  keypad.set(normaliseKeypad({ ...keypad.get(), preset, bindings: KEYPAD_PRESETS[preset] }));
}
/** A key drives one control only: it leaves every other control it was bound to. */
export function bindControl(fn: KeypadFunction, key: string) {
  const bindings: KeypadBindings = {};
  for (const [f, k] of Object.entries(keypad.get().bindings)) if (k !== key) bindings[f as KeypadFunction] = k;
  bindings[fn] = key;
  keypad.set(normaliseKeypad({ ...keypad.get(), preset: 'custom', bindings }));
}
export function unbindControl(fn: KeypadFunction) {
  const bindings = { ...keypad.get().bindings };
  delete bindings[fn];
  keypad.set(normaliseKeypad({ ...keypad.get(), preset: 'custom', bindings }));
}

// ---- clipboard -----------------------------------------------------------------

export const clipboardSharing = new Store<boolean>(
  readRaw(KEYS.clipboard) !== 'off',
  (on) => void writeRaw(KEYS.clipboard, on ? 'on' : 'off'),
  (on) => void native.streamSetClipboardSharing(on),
);
export const setClipboardSharing = (on: boolean) => clipboardSharing.set(on);
export const pushClipboard = () => void native.streamSetClipboardSharing(clipboardSharing.get());

// ---- audio ---------------------------------------------------------------------

export interface AudioRecord {
  volume: number;
  muted: boolean;
}
export function normaliseAudio(raw: unknown): AudioRecord {
  const r = isRecord(raw) ? raw : {};
  const v = r.volume;
  const volume = typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 1;
  return { volume, muted: r.muted === true };
}
export const audio = new Store<AudioRecord>(normaliseAudio(readJson(KEYS.audio)), jsonSaver(KEYS.audio), (a) =>
  void native.streamSetAudio(a.volume, a.muted),
);
export function updateAudio(change: Partial<AudioRecord>) {
  audio.set(normaliseAudio({ ...audio.get(), ...change }));
}
export function pushAudio() {
  const a = audio.get();
  void native.streamSetAudio(a.volume, a.muted);
}

// ---- V-Sync --------------------------------------------------------------------

const BOUNDED_LIST = 50;

export function readVsyncOff(): string[] {
  const v = readJson(KEYS.vsyncOff);
  const ids = Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  return ids.slice(-BOUNDED_LIST);
}
export const vsyncOff = new Store<string[]>(readVsyncOff(), jsonSaver(KEYS.vsyncOff));

export function vsyncEnabled(machineId: string): boolean {
  return !vsyncOff.get().includes(machineId);
}
export function setVsync(machineId: string, enabled: boolean) {
  const list = vsyncOff.get().filter((id) => id !== machineId);
  if (!enabled) list.push(machineId);
  while (list.length > BOUNDED_LIST) list.shift();
  vsyncOff.set(list);
  void native.streamSetVsync(enabled);
}
/** Before each stream start: the machine's V-Sync (on for a machine never switched off). */
export function pushVsyncFor(machineId: string | undefined) {
  void native.streamSetVsync(machineId === undefined || vsyncEnabled(machineId));
}

// ---- settings tab --------------------------------------------------------------

export type SettingsTab = 'stream' | 'lease' | 'keypad' | 'invite';
export function readSettingsTab(): SettingsTab {
  const v = readRaw(KEYS.settingsTab);
  return v === 'lease' || v === 'keypad' || v === 'invite' ? v : 'stream';
}
export function saveSettingsTab(tab: SettingsTab) {
  writeRaw(KEYS.settingsTab, tab);
}

// ---- resume page ---------------------------------------------------------------

export const RESUME_VALID_MS = 600_000;

export type ResumeTarget = { machineId: string | null } | undefined;

/** Read once at boot and removed whatever it held. */
export function takeResumePage(now = Date.now()): ResumeTarget {
  const v = readJson(KEYS.resumePage);
  removeRaw(KEYS.resumePage);
  if (!isRecord(v)) return undefined;
  const { at, machineId } = v;
  if (typeof at !== 'number' || !Number.isFinite(at) || now < at || now - at > RESUME_VALID_MS) return undefined;
  if (machineId === null) return { machineId: null };
  if (typeof machineId === 'string' && machineId !== '') return { machineId };
  return undefined;
}
export function writeResumePage(machineId: string | null, now = Date.now()) {
  writeRaw(KEYS.resumePage, JSON.stringify({ machineId, at: now }));
}
export function clearResumePage() {
  removeRaw(KEYS.resumePage);
}

// ---- install id ----------------------------------------------------------------

export function installId(fromNative?: string): string {
  if (fromNative) return fromNative;
  const stored = readRaw(KEYS.installId);
  if (stored !== null && stored.length >= 8) return stored;
  const fresh = uuidV4();
  writeRaw(KEYS.installId, fresh);
  return fresh;
}

/** Boot: the three settings the native side applies are pushed once. */
export function pushSavedSettings() {
  pushAudio();
  pushClipboard();
  pushKeypad();
}
