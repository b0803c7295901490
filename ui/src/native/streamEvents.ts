// Native stream events as the UI reads them: phases, hotkeys and the full-screen flag.
import { useSyncExternalStore } from 'react';
import { inShell, listen, shellWindow } from './bridge';
import { native } from './commands';

export type StreamPhase =
  | { phase: 'idle' }
  | { phase: 'pairing'; pin: string; host: string }
  | { phase: 'connecting'; detail: string }
  | { phase: 'live' }
  | { phase: 'stopped'; code: number | null; reason: string | null; frames: number; bitrateKbps: number | null; fullscreen: boolean }
  | { phase: 'failed'; message: string }
  | { phase: 'identityChanged'; host: string };

const PHASES = new Set(['idle', 'pairing', 'connecting', 'live', 'stopped', 'failed', 'identityChanged']);

export function parsePhase(payload: unknown): StreamPhase | undefined {
  if (!payload || typeof payload !== 'object') return undefined;
  const p = payload as { phase?: unknown };
  return typeof p.phase === 'string' && PHASES.has(p.phase) ? (payload as StreamPhase) : undefined;
}

const phaseSubscribers = new Set<(p: StreamPhase) => void>();
let phaseListening = false;

/** One native listener for the page's life, registered at the first subscriber. */
export function subscribeStreamPhase(fn: (p: StreamPhase) => void): () => void {
  phaseSubscribers.add(fn);
  if (!phaseListening && inShell()) {
    phaseListening = true;
    void listen('stream:phase', (payload) => {
      const phase = parsePhase(payload);
      if (phase) for (const s of [...phaseSubscribers]) s(phase);
    }).catch(() => {
      // registration failed: the feature stays without phase events
    });
  }
  return () => phaseSubscribers.delete(fn);
}

export type Hotkey =
  | { kind: 'fullscreen'; on: boolean }
  | { kind: 'enter-fullscreen' | 'exit-fullscreen' | 'dismiss-fullscreen-hint' | 'keypad-toggle' }
  | { kind: 'switch-lease'; index: number };

export function parseHotkey(text: unknown): Hotkey | undefined {
  if (typeof text !== 'string') return undefined;
  if (text === 'fullscreen:on' || text === 'fullscreen:off') return { kind: 'fullscreen', on: text === 'fullscreen:on' };
  if (text === 'enter-fullscreen' || text === 'exit-fullscreen' || text === 'dismiss-fullscreen-hint' || text === 'keypad-toggle')
    return { kind: text };
  const m = /^switch-lease-([1-9])$/.exec(text);
  return m ? { kind: 'switch-lease', index: Number(m[1]) } : undefined;
}

// ---- full screen -------------------------------------------------------------

let fullscreen = false;
const fsListeners = new Set<() => void>();

export function fullscreenActive(): boolean {
  return fullscreen;
}

export function useFullscreenFlag(): boolean {
  return useSyncExternalStore(
    (l) => {
      fsListeners.add(l);
      return () => fsListeners.delete(l);
    },
    () => fullscreen,
  );
}

/** The native side changed full screen itself ("fullscreen:on/off"): the flag follows. */
export function followNativeFullscreen(on: boolean) {
  if (fullscreen === on) return;
  fullscreen = on;
  for (const l of [...fsListeners]) l();
}

/** Records the flag, asks the native side, and falls back to the main window's own full screen. */
export async function setFullscreen(on: boolean): Promise<void> {
  if (fullscreen === on) return;
  followNativeFullscreen(on);
  if (!inShell()) return;
  const taken = await native.streamSetFullscreen(on);
  if (!taken) {
    try {
      await shellWindow.setFullscreen(on);
    } catch {
      // the flag stays as set
    }
  }
}

// ---- keyboard capture --------------------------------------------------------

let capture = false;
let captureListening = false;
const captureListeners = new Set<() => void>();

/** True while the native surface holds the keyboard focus ("stream:capture"). */
export function useStreamCapture(): boolean {
  return useSyncExternalStore(
    (l) => {
      captureListeners.add(l);
      if (!captureListening && inShell()) {
        captureListening = true;
        void listen('stream:capture', (payload) => {
          const next = payload === true;
          if (next === capture) return;
          capture = next;
          for (const s of [...captureListeners]) s();
        }).catch(() => {
          // registration failed: the page keeps its keys
        });
      }
      return () => captureListeners.delete(l);
    },
    () => capture,
  );
}
