// The update card: what the last check found, the install with its progress, and a failure with
// its retry. The boot card is this card on a full-window page.
import { useEffect, useRef, useState } from 'react';
import { installUpdate, type UpdateInfo } from '../app/updates';
import { commandErrorText } from '../native/bridge';
import { textsFor } from '../i18n/texts';
import { currentLang } from '../i18n/lang';
import { AppIcon, Button, Card } from '../components/ui';
import { cn } from '../components/cn';

export type UpdateCardState = 'checking' | 'idle' | 'downloading' | 'installing' | 'failed';

export interface UpdateCardProps {
  update: UpdateInfo | null;
  startNow?: boolean;
  forced?: boolean;
  onSkip?: () => void;
  onStart?: () => void;
  compact?: boolean;
  warning?: string;
  onConfirm?: () => void;
}

export function UpdateCard({ update, startNow, forced, onSkip, onStart, compact, warning, onConfirm }: UpdateCardProps) {
  const t = textsFor(currentLang());
  const [state, setState] = useState<UpdateCardState>(update ? 'idle' : 'checking');
  const [percent, setPercent] = useState<number | undefined>();
  const [error, setError] = useState<string | undefined>();
  const running = useRef(false);

  useEffect(() => {
    if (!running.current) setState(update ? 'idle' : 'checking');
  }, [update]);

  const start = () => {
    if (!update || running.current) return;
    running.current = true;
    onStart?.();
    setError(undefined);
    setPercent(undefined);
    setState('downloading');
    installUpdate((p) => {
      if (!p.total) return;
      const fraction = Math.min(1, p.downloaded / p.total);
      setPercent(Math.round(fraction * 100));
      if (fraction >= 1) setState('installing');
    }).then(
      () => setState('installing'),
      (e: unknown) => {
        running.current = false;
        setError(e instanceof Error ? e.message : commandErrorText(e));
        setState('failed');
      },
    );
  };

  // Told to start at once: at mount, and whenever the update or the flag changes.
  useEffect(() => {
    if (startNow && update) start();
  }, [startNow, update]);

  const title =
    state === 'checking'
      ? t.updateChecking
      : state === 'failed'
        ? t.updateFailed
        : state === 'installing'
          ? t.updateInstalling
          : state === 'downloading'
            ? t.updateFound(update?.version ?? '')
            : t.updateReady(update?.version ?? '');

  let second: React.ReactNode = null;
  if (state === 'failed' && error) {
    second = (
      <span className="text-red-400" title={error}>
        {error}
      </span>
    );
  } else if (state === 'installing') {
    second = t.updateInstallingHint;
  } else if (state === 'idle' && warning) {
    second = <span className="text-amber-400">{warning}</span>;
  } else if (forced) {
    second = t.updateRequired;
  } else if (update) {
    second = <span className="text-gray-400">{`${update.currentVersion} → ${update.version}`}</span>;
  }

  const showProgress = state === 'checking' || state === 'downloading' || state === 'installing';
  const indeterminate = (state === 'checking' && percent === undefined) || state === 'installing';

  return (
    <Card className={cn('flex w-full flex-col items-center gap-3', compact ? 'p-4' : 'max-w-xs p-8')} data-update-state={state}>
      {!compact && <AppIcon size={48} />}
      <div className="w-full truncate text-center text-[14px] font-medium" data-testid="update-title">
        {title}
      </div>
      {second !== null && (
        <div className="line-clamp-2 w-full text-center text-[12px] text-gray-300" data-testid="update-detail">
          {second}
        </div>
      )}
      {showProgress && (
        <div className="w-full">
          <div className="relative h-1 w-full overflow-hidden rounded bg-white/10" role="progressbar">
            {indeterminate ? (
              <div className="pv-progress-indeterminate absolute inset-y-0 w-1/3 rounded bg-primary" />
            ) : (
              <div className="h-full rounded bg-primary" style={{ width: `${percent ?? 0}%` }} />
            )}
          </div>
          <div className="mt-1 h-4 text-center text-[11px] text-gray-400" data-testid="update-progress">
            {state === 'downloading' ? (percent === undefined ? t.updateConnecting : `%${percent}`) : ''}
          </div>
        </div>
      )}
      {state === 'failed' && (
        <div className="flex gap-2">
          <Button onClick={start}>{t.updateRetry}</Button>
          {!forced && onSkip && (
            <Button variant="ghost" onClick={onSkip}>
              {t.updateSkip}
            </Button>
          )}
        </div>
      )}
      {state === 'idle' && update && (
        <div className="flex gap-2">
          <Button onClick={onConfirm ?? start}>{t.updateNow}</Button>
          {!forced && onSkip && (
            <Button variant="ghost" onClick={onSkip}>
              {t.updateCancel}
            </Button>
          )}
        </div>
      )}
    </Card>
  );
}

/** The boot card: the update card alone on a full-window page. */
export function BootUpdateCard(props: UpdateCardProps) {
  return (
    <div className="flex h-screen items-center justify-center bg-background">
      <UpdateCard {...props} compact={false} />
    </div>
  );
}
