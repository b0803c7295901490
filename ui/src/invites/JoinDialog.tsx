// Joining a friend's lease with an invite code, from the header's join button.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import { invalidateLeaseData } from '../api/queryClient';
import { logError } from '../app/log';
import { useTexts } from '../i18n/texts';
import { Button, Modal } from '../components/ui';
import { allowLease } from '../stream/leaseState';
import { CODE_LENGTH, nextCode, showCode } from './inviteCode';

const EXPECTED = ['not_found', 'self_invite', 'participation_already_open'];

export function JoinButton() {
  const t = useTexts();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="outline" size="sm" title={t.joinPrompt} onClick={() => setOpen(true)}>
        {t.joinOpen}
      </Button>
      {open && <JoinDialog onClose={() => setOpen(false)} />}
    </>
  );
}

function JoinDialog({ onClose }: { onClose: () => void }) {
  const t = useTexts();
  const client = useQueryClient();
  const navigate = useNavigate();
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const complete = code.length === CODE_LENGTH;

  const submit = async () => {
    if (!complete || busy) return;
    setError(undefined);
    setBusy(true);
    try {
      const joined = await service.joinLease(showCode(code));
      allowLease(joined.id);
      void invalidateLeaseData(client);
      onClose();
      void navigate({ to: '/machines/$machineId', params: { machineId: joined.machineId } });
    } catch (e) {
      const c = e instanceof ApiError ? e.code : undefined;
      if (c === 'terms_acceptance_required') {
        void client.invalidateQueries({ queryKey: keys.profile });
        onClose();
        return;
      }
      if (!c || !EXPECTED.includes(c)) logError('[pelsar] davete katılınamadı', c ?? (e instanceof Error ? e.message : String(e)));
      setError(c === 'self_invite' ? t.joinSelf : c === 'participation_already_open' ? t.joinBusy : c === 'not_found' ? t.joinInvalid : t.networkError);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      open
      onClose={onClose}
      title={t.joinTitle}
      panelClassName="max-w-sm"
      footer={
        <Button className="w-full" disabled={!complete || busy} onClick={() => void submit()}>
          {t.joinAction}
        </Button>
      }
    >
      <div className="flex items-baseline justify-between text-[13px]">
        <span className="font-medium text-gray-300">{t.joinCodeLabel}</span>
        <span className="text-[12px] text-gray-500">{t.joinFree}</span>
      </div>
      <input
        autoFocus
        aria-label={t.joinCodeLabel}
        spellCheck={false}
        autoComplete="off"
        placeholder="ACDE-2345"
        value={showCode(code)}
        onChange={(e) => {
          setCode((prev) => nextCode(prev, e.target.value));
          setError(undefined);
        }}
        onKeyDown={(e) => e.key === 'Enter' && void submit()}
        className="mt-2 h-12 w-full rounded-xl border border-white/10 bg-black/40 text-center font-mono text-[20px] tracking-widest text-white uppercase placeholder:text-gray-600 focus-visible:outline-none"
      />
      <p role="alert" className="mt-2 min-h-5 text-[12px] text-red-300">
        {error}
      </p>
    </Modal>
  );
}
