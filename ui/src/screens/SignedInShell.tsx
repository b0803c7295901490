import { useEffect } from 'react';
import { Link, Outlet, useNavigate } from '@tanstack/react-router';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import { formatMoney } from '../i18n/format';
import { setLang, useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { forceSignOut, signOut, useSession } from '../session/session';
import { startRealtime, stopRealtime, useHeaderStatus, reviveRealtime } from '../realtime/events';
import { AppIcon, Button, Popover, Segmented, Wordmark } from '../components/ui';
import { checkForUpdate } from '../app/updates';
import { LogOutIcon, WaveIcon, WalletIcon } from '../components/icons';
import { UpdateChip } from './UpdateDialog';

function useRealtime() {
  const session = useSession();
  const client = useQueryClient();
  const navigate = useNavigate();
  const token = session?.token;
  useEffect(() => {
    if (!token) return;
    startRealtime(token, {
      queryClient: client,
      checkForUpdate: (force) => void checkForUpdate({ throttled: !force }),
      signOut: (err) => {
        if (forceSignOut(err)) void navigate({ to: '/login', replace: true });
      },
    });
    const revive = () => reviveRealtime();
    const onVisible = () => document.visibilityState === 'visible' && revive();
    window.addEventListener('focus', revive);
    window.addEventListener('online', revive);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', revive);
      window.removeEventListener('online', revive);
      document.removeEventListener('visibilitychange', onVisible);
      stopRealtime();
    };
  }, [token, client, navigate]);
}

function RealtimeSignal() {
  const t = useTexts();
  const status = useHeaderStatus();
  if (!status) return null;
  return (
    <span title={t.realtimeConnectingHint} aria-label={t.realtimeConnectingHint} role="img" className="text-amber-400" data-testid="realtime-signal">
      <WaveIcon size={20} />
    </span>
  );
}

function BalanceChip() {
  const t = useTexts();
  const lang = useLang();
  const { data } = useQuery({ queryKey: keys.balance, queryFn: service.balance });
  return (
    <div className="flex h-8 items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-2.5 text-[12px] font-medium text-gray-200" title={t.balance}>
      <WalletIcon size={14} />
      <span className="tabular-nums" data-testid="balance">
        {data ? formatMoney(data.balanceMinor, lang) : '—'}
      </span>
    </div>
  );
}

function AccountMenu() {
  const t = useTexts();
  const lang = useLang();
  const session = useSession();
  const navigate = useNavigate();
  return (
    <Popover
      className="right-0 left-auto w-64"
      trigger={({ toggle }) => (
        <Button variant="outline" size="sm" onClick={toggle} aria-label={t.settings}>
          {session?.renter?.username ?? t.settings}
        </Button>
      )}
    >
      {(close) => (
        <div className="flex flex-col gap-3 p-2">
          <div>
            <div className="text-[13px] font-medium text-gray-300">{t.language}</div>
            <div className="mt-0.5 text-xs text-gray-500">{t.languageHint}</div>
          </div>
          <Segmented
            stretch
            size="sm"
            value={lang}
            onChange={setLang}
            options={[
              { value: 'tr', label: 'Türkçe' },
              { value: 'en', label: 'English' },
            ]}
          />
          <Button
            variant="danger"
            size="sm"
            className="gap-2"
            onClick={() => {
              close();
              void signOut().then(() => navigate({ to: '/login', replace: true }));
            }}
          >
            <LogOutIcon size={16} />
            {t.logout}
          </Button>
        </div>
      )}
    </Popover>
  );
}

export function SignedInShell() {
  useRealtime();
  return (
    <div className="flex h-screen flex-col bg-background">
      <header className="flex h-14 shrink-0 items-center justify-between border-b border-white/10 px-5">
        <Link to="/" aria-label="Pelsár" className="flex items-center gap-2">
          <AppIcon size={24} />
          <Wordmark size={20} />
        </Link>
        <div className="flex items-center gap-3">
          <RealtimeSignal />
          <UpdateChip />
          <BalanceChip />
          <AccountMenu />
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <Outlet />
      </main>
    </div>
  );
}
