// The stream and keypad tabs of the settings dialog.
import { useEffect, useReducer, useState, useSyncExternalStore } from 'react';
import { ChoiceButton, Segmented, rangeFill } from '../components/ui';
import { cn } from '../components/cn';
import { useTexts, type Texts } from '../i18n/texts';
import { keyLabel } from '../i18n/keyNames';
import { native } from '../native/commands';
import { inShell } from '../native/bridge';
import {
  bindControl,
  choosePreset,
  clipboardSharing,
  keypad,
  setClipboardSharing,
  setVsync,
  unbindControl,
  updateKeypad,
  vsyncOff,
  type KeypadFunction,
  type KeypadPreset,
} from '../settings/settings';
import type { Store } from '../settings/storage';
import { BITRATE_MAX, BITRATE_MIN, FRAME_RATES, RESOLUTIONS, fits, streamQuality, type QualityRecord } from '../settings/quality';
import type { StreamPolicy } from '../api/records';
import { bitrateCap, effectiveBitrate, fitQuality, sameQuality } from '../stream/qualityFit';
import { reconnectLease } from '../stream/orchestrator';
import { formatBitrate } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useLeaseStore } from '../stream/leaseState';

export const CLIPBOARD_STATUS_MS = 2000;

export function useStoreValue<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get);
}

// ---- keypad ------------------------------------------------------------------------

type PadControl = Exclude<KeypadFunction, 'halfTilt'>;

/** Centres of the buttons in the 528 × 250 pad picture. */
export const PAD_CENTRES: Record<PadControl, [number, number]> = {
  lt: [140, 16], rt: [388, 16], lb: [140, 48], rb: [388, 48],
  leftUp: [140, 78], leftDown: [140, 146], leftLeft: [90, 112], leftRight: [190, 112], l3: [140, 112],
  back: [232, 100], start: [296, 100],
  y: [388, 78], a: [388, 146], x: [350, 112], b: [426, 112],
  dpadUp: [196, 162], dpadDown: [196, 222], dpadLeft: [156, 192], dpadRight: [236, 192],
  rightUp: [332, 158], rightDown: [332, 226], rightLeft: [284, 192], rightRight: [380, 192], r3: [332, 192],
};

const FACE: Partial<Record<PadControl, { letter: string; colour: string }>> = {
  y: { letter: 'Y', colour: '#f59e0b' },
  a: { letter: 'A', colour: '#22c55e' },
  x: { letter: 'X', colour: '#38bdf8' },
  b: { letter: 'B', colour: '#ef4444' },
};

export function controlLabel(t: Texts, fn: KeypadFunction): string {
  const key = `keypadFn${fn[0].toUpperCase()}${fn.slice(1)}` as keyof Texts;
  return t[key] as string;
}

export function KeypadTab({ active }: { active: boolean }) {
  const t = useTexts();
  const rec = useStoreValue(keypad);
  const [listening, setListening] = useState<KeypadFunction | undefined>();
  useEffect(() => {
    if (!active) setListening(undefined);
  }, [active]);
  useEffect(() => {
    if (!listening) return;
    // caught before anything else on the page, and kept from it
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.code !== 'Escape' && e.code) bindControl(listening, e.code);
      setListening(undefined);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [listening]);
  const presets: { value: KeypadPreset; label: string; title?: string }[] = [
    { value: 'sport', label: t.keypadPresetSport, title: t.keypadPresetSportHint },
    { value: 'wasd', label: t.keypadPresetWasd, title: t.keypadPresetWasdHint },
    { value: 'custom', label: t.keypadPresetCustom },
  ];
  return (
    <div className="flex flex-col gap-3" data-testid="keypad-tab">
      <p className="text-[13px] text-gray-400">{t.keypadDesc}</p>
      <label className="flex items-start gap-2 text-[13px] text-gray-200">
        <input type="checkbox" checked={rec.enabled} onChange={(e) => updateKeypad({ enabled: e.target.checked })} />
        <span>
          {t.keypadTitle}
          <span className="block text-[12px] text-gray-500">{t.keypadToggleHint}</span>
        </span>
      </label>
      <Segmented
        size="sm"
        value={rec.preset}
        onChange={(v) => choosePreset(v)}
        options={presets.map((p) => ({ value: p.value, label: <span title={p.title}>{p.label}</span> }))}
      />
      <div className="relative mx-auto rounded-2xl bg-white/[0.03]" style={{ width: 528, height: 250 }} data-testid="keypad-pad">
        {(Object.keys(PAD_CENTRES) as PadControl[]).map((fn) => {
          const [x, y] = PAD_CENTRES[fn];
          const face = FACE[fn];
          const name = keyLabel(rec.bindings[fn]);
          const label = controlLabel(t, fn);
          return (
            <button
              key={fn}
              type="button"
              data-control={fn}
              title={label}
              aria-label={`${label}: ${rec.bindings[fn] ? name : t.keypadUnbound}`}
              aria-pressed={listening === fn}
              onClick={() => setListening((l) => (l === fn ? undefined : fn))}
              className={cn(
                'absolute flex -translate-x-1/2 -translate-y-1/2 items-center justify-center border text-[11px] whitespace-nowrap',
                face ? 'h-9 w-9 rounded-full' : 'h-7 min-w-9 rounded-md px-1.5',
                listening === fn ? 'border-cyan-400 bg-cyan-500/20 text-cyan-100' : 'border-white/15 bg-black/50 text-gray-200 hover:border-white/30',
              )}
              style={{ left: x, top: y, ...(face && listening !== fn ? { borderColor: face.colour, color: face.colour } : {}) }}
            >
              {listening === fn ? '…' : face ? `${face.letter} ${name}` : name}
            </button>
          );
        })}
      </div>
      <div className="flex min-h-8 items-center gap-2 text-[12px] text-gray-400" data-testid="keypad-status">
        {listening ? (
          <>
            <span>{t.keypadListening(controlLabel(t, listening))}</span>
            <ChoiceButton
              className="py-1"
              onClick={() => {
                unbindControl(listening);
                setListening(undefined);
              }}
            >
              {t.keypadClear}
            </ChoiceButton>
          </>
        ) : (
          <span>{t.keypadPadHint}</span>
        )}
        <ChoiceButton className="ml-auto py-1" onClick={() => choosePreset('sport')}>
          {t.keypadReset}
        </ChoiceButton>
      </div>
    </div>
  );
}

// ---- clipboard and V-Sync ----------------------------------------------------------

/** While the dialog is open: read once, and every 2 s while the lease is live; a failed read gives none. */
function useClipboardStatus(live: boolean) {
  const [status, setStatus] = useState<'connected' | 'unavailable' | undefined>();
  useEffect(() => {
    if (!inShell()) return;
    let stopped = false;
    const read = () =>
      void native.streamClipboardStatus().then((s) => {
        if (!stopped) setStatus(s);
      });
    read();
    const timer = live ? setInterval(read, CLIPBOARD_STATUS_MS) : undefined;
    return () => {
      stopped = true;
      if (timer) clearInterval(timer);
    };
  }, [live]);
  return status;
}

export function StreamToggles({ machineId, leaseId }: { machineId: string; leaseId: string | undefined }) {
  const t = useTexts();
  const sharing = useStoreValue(clipboardSharing);
  const off = useStoreValue(vsyncOff);
  const live = useLeaseStore((s) => s.lease(leaseId ?? '').state) === 'live' && leaseId !== undefined;
  const status = useClipboardStatus(live);
  const vsyncOn = !off.includes(machineId);
  return (
    <div className="flex flex-col gap-2" data-testid="stream-toggles">
      <div className="flex items-center gap-3">
        <span className="w-20 text-[13px] text-gray-400">{t.clipboardTitle}</span>
        <ChoiceButton
          toggle
          active={sharing}
          title={live && sharing && status === 'unavailable' ? t.clipboardUnavailable : t.clipboardHint}
          onClick={() => setClipboardSharing(!sharing)}
        >
          {t.clipboardAction}
        </ChoiceButton>
      </div>
      <div className="flex items-center gap-3">
        <span className="w-20 text-[13px] text-gray-400">{t.vsyncTitle}</span>
        <ChoiceButton toggle active={vsyncOn} title={t.vsyncHint} onClick={() => setVsync(machineId, !vsyncOn)}>
          {t.vsyncAction}
        </ChoiceButton>
      </div>
    </div>
  );
}

export function Shortcuts() {
  const t = useTexts();
  const rows: [string, string, string?][] = [
    [t.shortcutFullscreen, 'Alt + F'],
    [t.shortcutDismissHint, 'Alt + H'],
    [t.shortcutSwitchLease, 'Alt + 1…9', t.shortcutSwitchLeaseHint(9)],
  ];
  return (
    <div className="flex flex-col gap-1">
      <div className="text-[13px] text-gray-400">{t.shortcutsTitle}</div>
      {rows.map(([label, keys, title]) => (
        <div key={label} className="flex items-center justify-between text-[12px] text-gray-300" title={title}>
          <span>{label}</span>
          <span className="font-mono text-gray-400">{keys}</span>
        </div>
      ))}
    </div>
  );
}

// ---- quality -----------------------------------------------------------------------

/** The machine's record fitted to its policy and the monitors; choices are saved for the machine. */
export function QualitySection({ machineId, policy, leaseId }: { machineId: string; policy?: StreamPolicy; leaseId?: string }) {
  const t = useTexts();
  const lang = useLang();
  const [, bump] = useReducer((x: number) => x + 1, 0);
  useEffect(() => {
    const off = streamQuality.subscribe(bump);
    return () => void off();
  }, []);
  const live = useLeaseStore((s) => s.lease(leaseId ?? '').state) === 'live' && leaseId !== undefined;
  const [dragged, setDragged] = useState<number | undefined>();
  const monitors = streamQuality.knownMonitors();
  const shown = fitQuality(streamQuality.forMachine(machineId), policy, monitors);
  const cap = bitrateCap(policy);
  const largest = monitors?.length ? monitors.reduce((a, b) => (b.width * b.height > a.width * a.height ? b : a)) : undefined;
  const refresh = Math.max(0, ...(monitors ?? []).map((m) => (typeof m.refreshHz === 'number' && m.refreshHz > 0 ? m.refreshHz : 0)));
  const save = (rec: QualityRecord) => {
    if (sameQuality(rec, shown)) return;
    streamQuality.save(rec, machineId);
    if (live && leaseId) void reconnectLease(leaseId);
  };
  const resAllowed = (id: string) => !Array.isArray(policy?.resolutions) || policy.resolutions.includes(id);
  const fpsAllowed = (fps: number) => !Array.isArray(policy?.framerates) || policy.framerates.includes(fps);
  const fpsFits = (fps: number) => refresh === 0 || fps <= 60 || fps <= refresh + 1;
  const rate = dragged ?? effectiveBitrate(shown, policy);
  const commit = () => {
    if (dragged === undefined) return;
    setDragged(undefined);
    save({ ...shown, bitrateKbps: dragged, bitrateMode: 'manual' });
  };
  return (
    <div className="flex flex-col gap-4" data-testid="quality-section">
      <div className="flex flex-col gap-1.5">
        <span className="text-[13px] text-gray-400">{t.qualityResolution}</span>
        <div className="flex gap-1.5">
          {RESOLUTIONS.map((r) => {
            const id = `${r.width}x${r.height}`;
            const current = r.width === shown.width && r.height === shown.height;
            const closed = !resAllowed(id);
            const unfit = !current && !fits(r, monitors);
            return (
              <ChoiceButton
                key={id}
                toggle
                active={current}
                disabled={closed || unfit}
                title={closed ? t.qualityClosedOnMachine : unfit && largest ? t.qualityResolutionUnsupported(largest.width, largest.height) : undefined}
                onClick={() => save(fitQuality({ ...shown, width: r.width, height: r.height }, policy, monitors))}
              >
                {r.label}
              </ChoiceButton>
            );
          })}
        </div>
      </div>
      <div className="flex flex-col gap-1.5">
        <span className="text-[13px] text-gray-400">{t.qualityFps}</span>
        <div className="flex gap-1.5">
          {FRAME_RATES.map((fps) => {
            const current = fps === shown.fps;
            const closed = !fpsAllowed(fps);
            const unfit = !current && !fpsFits(fps);
            return (
              <ChoiceButton
                key={fps}
                toggle
                active={current}
                disabled={closed || unfit}
                title={closed ? t.qualityClosedOnMachine : unfit ? t.qualityFpsUnsupported(refresh) : undefined}
                onClick={() => save(fitQuality({ ...shown, fps }, policy, monitors))}
              >
                {fps}
              </ChoiceButton>
            );
          })}
        </div>
      </div>
      <div className="flex flex-col gap-1.5">
        <div className="flex justify-between text-[13px]">
          <span className="text-gray-400">{t.qualityBitrate}</span>
          <span className="font-mono text-gray-200" data-testid="quality-bitrate">
            {formatBitrate(rate, lang)}
          </span>
        </div>
        <input
          type="range"
          aria-label={t.qualityBitrate}
          min={BITRATE_MIN}
          max={Math.max(BITRATE_MIN, cap)}
          step={1000}
          value={rate}
          style={rangeFill(rate, BITRATE_MIN, Math.max(BITRATE_MIN, cap))}
          title={cap < BITRATE_MAX ? t.qualityBitrateCap(formatBitrate(cap, lang)) : undefined}
          onChange={(e) => setDragged(Number(e.target.value))}
          onPointerUp={commit}
          onKeyUp={commit}
          onBlur={commit}
        />
      </div>
    </div>
  );
}
