// The header's sound button: mute, the volume panel, and the machine's missing audio output.
import { useEffect, useState } from 'react';
import { cn } from '../components/cn';
import { rangeFill } from '../components/ui';
import { VolumeHighIcon, VolumeLowIcon, VolumeMutedIcon } from '../components/shellIcons';
import { useTexts } from '../i18n/texts';
import { native } from '../native/commands';
import { inShell } from '../native/bridge';
import { audio, updateAudio } from '../settings/settings';
import { useLeaseStore } from '../stream/leaseState';
import { useStoreValue } from './StreamSettings';

export const HOST_AUDIO_MS = 2000;

/** Read at once and every 2 s while live; anything else, or a failed read, is "unknown". */
export function useHostAudio(live: boolean): 'unknown' | 'present' | 'absent' {
  const [state, setState] = useState<'unknown' | 'present' | 'absent'>('unknown');
  useEffect(() => {
    if (!live || !inShell()) {
      setState('unknown');
      return;
    }
    let stopped = false;
    const read = () =>
      void native
        .streamHostAudio()
        .catch(() => 'unknown' as const)
        .then((s) => !stopped && setState(s));
    read();
    const timer = setInterval(read, HOST_AUDIO_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [live]);
  return live ? state : 'unknown';
}

export function SoundButton({ leaseId }: { leaseId: string }) {
  const t = useTexts();
  const a = useStoreValue(audio);
  const live = useLeaseStore((s) => s.lease(leaseId).state) === 'live';
  const host = useHostAudio(live);
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const absent = host === 'absent';
  const silent = a.muted || a.volume === 0;
  const Icon = absent || silent ? VolumeMutedIcon : a.volume < 0.5 ? VolumeLowIcon : VolumeHighIcon;
  const name = absent ? t.audioUnavailable : a.muted ? t.audioUnmute : t.audioMute;
  const level = Math.round((a.muted ? 0 : a.volume) * 100);
  return (
    <div
      className="relative"
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      onFocus={() => setFocus(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocus(false);
      }}
    >
      <button
        type="button"
        aria-label={name}
        title={name}
        aria-disabled={absent || undefined}
        data-testid="sound-button"
        className={cn(
          'flex h-8 w-8 items-center justify-center rounded-md border border-white/15 text-gray-300',
          absent ? 'cursor-not-allowed opacity-40' : 'hover:border-white/30 hover:text-white',
        )}
        onClick={() => {
          if (!absent) updateAudio({ muted: !a.muted });
        }}
      >
        <Icon size={16} />
      </button>
      {!absent && (hover || focus) && (
        <div className="absolute top-full right-0 z-40 mt-1 flex items-center gap-2 rounded-lg border border-white/10 bg-popover px-3 py-2 shadow-xl">
          <input
            type="range"
            min={0}
            max={100}
            step={1}
            aria-label={t.audioVolume}
            value={level}
            style={rangeFill(level, 0, 100)}
            onChange={(e) => updateAudio({ volume: Number(e.target.value) / 100, muted: false })}
          />
          <span className="w-10 text-right font-mono text-[12px] text-gray-300">{level}%</span>
        </div>
      )}
    </div>
  );
}
