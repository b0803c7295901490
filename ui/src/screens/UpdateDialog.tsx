// The signed-in shell's way to an update: a chip in the header while one is available, and the
// dialog with the compact update card. A forced update opens it by itself and cannot be closed.
import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useRouterState } from '@tanstack/react-router';
import { keys, service } from '../api/catalogue';
import { useOfferedUpdate } from '../app/updates';
import { setConnectPaused } from '../stream/leaseState';
import { stopCurrentStream } from '../app/streamControl';
import { clearResumePage, writeResumePage } from '../settings/settings';
import { useTexts } from '../i18n/texts';
import { Modal } from '../components/ui';
import { UpdateCard } from './UpdateCard';

function DownloadIcon({ size = 14 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M12 4v11" />
      <path d="m7 10 5 5 5-5" />
      <path d="M5 20h14" />
    </svg>
  );
}

/** The machine of the page on show, for the resume record. */
function machineOnShow(pathname: string): string | null {
  const m = /^\/machines\/([^/]+)/.exec(pathname);
  return m ? decodeURIComponent(m[1]) : null;
}

export function UpdateChip() {
  const t = useTexts();
  const update = useOfferedUpdate();
  const [open, setOpen] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [started, setStarted] = useState(false);
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const { data: leases } = useQuery({ queryKey: keys.activeLeases, queryFn: service.activeLeases });
  if (!update) return null;

  const forced = update.forced;
  const live = (leases?.length ?? 0) > 0 && !confirmed;
  const close = () => {
    if (forced || started) return;
    clearResumePage();
    setConnectPaused(false);
    setConfirmed(false);
    setOpen(false);
  };
  const confirm = async () => {
    setConnectPaused(true);
    await stopCurrentStream();
    setConfirmed(true);
  };
  const onStart = () => {
    writeResumePage(machineOnShow(pathname));
    setConnectPaused(true);
    setStarted(true);
  };

  return (
    <>
      <button
        type="button"
        className="flex h-8 items-center gap-1.5 rounded-lg border border-primary/30 bg-primary/10 px-2.5 text-[12px] font-medium text-primary"
        title={t.updateAvailableHint(update.version)}
        onClick={() => setOpen(true)}
        data-testid="update-chip"
      >
        <DownloadIcon />
        {t.updateAvailable}
      </button>
      <Modal open={open || forced} onClose={close} bare dismissible={!forced && !started} panelClassName="max-w-sm">
        <div className="flex justify-center py-7">
          <UpdateCard
            update={update}
            forced={forced}
            compact
            startNow={confirmed}
            onStart={onStart}
            onSkip={forced ? undefined : close}
            warning={live ? t.updateWhileLive : undefined}
            onConfirm={live ? () => void confirm() : undefined}
          />
        </div>
      </Modal>
    </>
  );
}
