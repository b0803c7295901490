// The account dialog behind the balance chip: balance, rentals and the user's details.
import { useEffect, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { keys, service } from '../api/catalogue';
import type { Profile } from '../api/records';
import { isDevelopmentHost, page } from '../app/config';
import { sendLogBundle } from '../app/logBundle';
import { appVersion } from '../native/bridge';
import { formatDateTime, formatMinutes, formatMoney } from '../i18n/format';
import { setLang, useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, EmptyState, Input, LoadFailure, Modal, SearchRow, Segmented, Spinner } from '../components/ui';
import { LogOutIcon, WalletIcon } from '../components/icons';
import { CheckIcon } from '../components/shellIcons';
import { VirtualGrid } from '../components/VirtualGrid';
import { usePagedList } from '../components/usePagedList';
import { cn } from '../components/cn';
import { getSession, setSession, signOut } from '../session/session';
import { TopUpForm } from './TopUpForm';
import { LegalViewer } from './Legal';
import { SupportTab } from './Support';
import { birthDateInput, isValidBirthDate, toIsoDate, fromIsoDate } from './birthDate';

export type AccountTab = 'balance' | 'rentals' | 'info' | 'legal' | 'support';
let lastTab: AccountTab = 'balance';

function Activity() {
  const t = useTexts();
  const lang = useLang();
  const list = usePagedList(keys.topupHistory, (p) => service.topUps(p), (r) => r.topUpId);
  const marker = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = marker.current;
    if (!el) return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && list.reachedEnd());
    io.observe(el);
    return () => io.disconnect();
  });
  return (
    <div className="mt-6" data-testid="balance-activity">
      <div className="flex items-baseline justify-between">
        <div className="text-[13px] font-medium text-gray-300">{t.balanceActivity}</div>
        {list.query.data && <div className="text-[12px] text-gray-500">{t.topUpCount(list.total)}</div>}
      </div>
      {list.query.isError && !list.query.data ? (
        <LoadFailure className="mt-4" title={t.topUpLoadFailed} retrying={list.query.isFetching} onRetry={() => void list.query.refetch()} />
      ) : list.query.data && list.items.length === 0 ? (
        <p className="mt-3 text-[12px] text-gray-500">{t.topUpNoneSub}</p>
      ) : (
        <div className="mt-2 flex flex-col">
          {list.items.map((r) => {
            const done = r.status === 'completed';
            return (
              <div key={r.topUpId} className="flex h-14 items-center justify-between border-b border-white/5">
                <div>
                  <div className="text-[13px] text-gray-200">{r.source === 'grant' ? t.grantRowTitle : t.topUpRowTitle}</div>
                  <div className="text-[11px] text-gray-500">
                    {formatDateTime(r.completedAt ?? r.date, lang)}
                    {!done && (r.status === 'failed' ? <span className="text-red-400"> · {t.topUpFailed}</span> : <span> · {t.topUpPending}</span>)}
                  </div>
                </div>
                <div className={cn('font-mono text-[13px]', done ? 'text-emerald-300' : 'text-gray-400')}>
                  {done && '+'}
                  {formatMoney(r.amountMinor, lang)}
                </div>
              </div>
            );
          })}
          <div ref={marker} className="h-1" />
        </div>
      )}
    </div>
  );
}

function RentalsTab({ onClose }: { onClose: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const navigate = useNavigate();
  const [search, setSearch] = useState('');
  const list = usePagedList(keys.leaseHistory(search), (p) => service.leaseHistory(p, search), (r) => r.leaseId);
  let body;
  if (list.query.isError && !list.query.data)
    body = <LoadFailure className="mt-10" title={t.rentalLoadFailed} retrying={list.query.isFetching} onRetry={() => void list.query.refetch()} />;
  else if (!list.query.data) body = <Spinner className="mx-auto mt-10" />;
  else if (list.items.length === 0)
    body = search ? (
      <EmptyState className="mt-10" icon={<WalletIcon size={20} />} title={t.rentalNoMatch} description={t.rentalNoMatchSub} />
    ) : (
      <EmptyState className="mt-10" icon={<WalletIcon size={20} />} title={t.rentalNone} description={t.rentalNoneSub} />
    );
  else
    body = (
      <VirtualGrid
        items={list.items}
        rowHeight={56}
        itemKey={(r) => r.leaseId}
        resetKey={search}
        onEndReached={list.reachedEnd}
        renderItem={(r) => {
          const live = r.status === 'active' || r.status === 'pending';
          return (
            <button
              type="button"
              data-testid="rental-row"
              onClick={() => {
                onClose();
                void navigate({ to: '/machines/$machineId', params: { machineId: r.machineId } });
              }}
              className={cn('flex h-full w-full items-center justify-between rounded-xl border px-3 text-left', live ? 'border-cyan-500/30 bg-cyan-500/5' : 'border-white/10')}
            >
              <span>
                <span className="flex items-center gap-1.5 text-[13px] text-gray-200">
                  {live && <span className="h-1.5 w-1.5 rounded-full bg-cyan-400" />}
                  {r.machineNickname?.trim() || r.machineName}
                </span>
                <span className="block text-[11px] text-gray-500">{formatDateTime(r.date, lang)}</span>
              </span>
              <span className="text-right">
                <span className="block font-mono text-[13px] text-gray-200">{r.spentMinor > 0 ? formatMoney(r.spentMinor, lang) : '—'}</span>
                <span className="block text-[11px] text-gray-500">
                  {r.status === 'cancelled' ? t.rentalCancelled : r.status === 'pending' ? t.connecting : formatMinutes(r.durationMinutes, lang)}
                </span>
              </span>
            </button>
          );
        }}
      />
    );
  return (
    <div className="flex h-full flex-col gap-3">
      <SearchRow query={search} placeholder={t.rentalSearch} onQuery={setSearch} count={list.query.data ? t.rentalCount(list.total) : undefined} />
      <div className="min-h-0 flex-1">{body}</div>
    </div>
  );
}

/** The updated profile replaces the cached one and the stored session's record. */
function storeProfile(client: ReturnType<typeof useQueryClient>, profile: Profile): Profile {
  client.setQueryData(keys.profile, profile);
  const session = getSession();
  if (session) void setSession({ ...session, renter: profile });
  return profile;
}

/** The check mark inside a field that saves its edit; a failure leaves the field as it is. */
function SaveMark({ label, save }: { label: string; save: () => Promise<unknown> }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className="absolute top-1/2 right-2 -translate-y-1/2 text-emerald-300"
      onClick={() => void save().catch(() => {})}
    >
      <CheckIcon size={16} />
    </button>
  );
}

function UsernameRow({ profile }: { profile: Profile }) {
  const t = useTexts();
  const client = useQueryClient();
  const [text, setText] = useState(profile.username);
  const name = text.trim();
  const asked = name !== '' && name !== profile.username;
  const availability = useQuery({ queryKey: keys.usernameAvailability(name), queryFn: () => service.usernameAvailability(name), enabled: asked });
  const taken = asked && availability.data && !availability.data.available;
  const free = asked && availability.data?.available === true;
  const reason = availability.data?.reason;
  return (
    <div>
      <label className="text-[12px] text-gray-400">
        {t.usernameLabel}
        <span className="relative mt-1 block">
          <Input spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} className={cn(taken && 'border-red-500/60')} />
          {free && <SaveMark label={t.saveName} save={() => service.setUsername(name).then((p) => setText(storeProfile(client, p).username))} />}
        </span>
      </label>
      {taken && (
        <p className="mt-1 text-[12px] text-red-300" role="alert">
          {reason === 'taken' ? t.nameTaken : reason === 'too_short' ? t.nameShort : t.nameChars}
        </p>
      )}
    </div>
  );
}

function BirthDateRow({ profile }: { profile: Profile }) {
  const t = useTexts();
  const client = useQueryClient();
  const stored = fromIsoDate(profile.birthDate);
  const [digits, setDigits] = useState(stored);
  const invalid = digits.length === 8 && !isValidBirthDate(digits);
  const savable = digits !== stored && (digits === '' || (digits.length === 8 && !invalid));
  return (
    <label className="text-[12px] text-gray-400">
      {t.birthDateLabel}
      <span className="relative mt-1 block">
        <Input
          inputMode="numeric"
          value={birthDateInput(digits)}
          placeholder={t.birthDate}
          className={cn(invalid && 'border-red-500/60')}
          onChange={(e) => setDigits((prev) => birthDateInput.next(prev, e.target.value))}
        />
        {invalid && (
          <span title={t.birthDateInvalid} aria-label={t.birthDateInvalid} role="img" className="absolute top-1/2 right-2 -translate-y-1/2 text-red-400">
            !
          </span>
        )}
        {savable && (
          <SaveMark
            label={t.save}
            save={() => service.setBirthDate(digits === '' ? null : toIsoDate(digits)).then((p) => setDigits(fromIsoDate(storeProfile(client, p).birthDate)))}
          />
        )}
      </span>
    </label>
  );
}

function InfoTab({ onClose }: { onClose: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const navigate = useNavigate();
  const profile = useQuery({ queryKey: keys.profile, queryFn: service.me, initialData: getSession()?.renter, initialDataUpdatedAt: 0 });
  const [logs, setLogs] = useState<'idle' | 'sending' | 'done' | 'failed'>('idle');
  const p = profile.data;
  if (!p) return <Spinner className="mx-auto mt-10" />;
  return (
    <div className="flex flex-col gap-5">
      <div className="flex items-end gap-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-[12px] text-gray-500" title={p.email}>
            {p.email}
          </div>
          <UsernameRow key={p.username} profile={p} />
        </div>
        {isDevelopmentHost(page.apiBase) && (
          <Button
            variant="outline"
            size="sm"
            disabled={logs === 'sending'}
            onClick={() => {
              setLogs('sending');
              void sendLogBundle('profil').then((ok) => setLogs(ok ? 'done' : 'failed'));
            }}
          >
            {logs === 'sending' ? '…' : logs === 'done' ? t.sendLogsDone : logs === 'failed' ? t.sendLogsFailed : t.sendLogs}
          </Button>
        )}
        <Button
          variant="danger"
          size="sm"
          className="gap-2"
          onClick={() => {
            void signOut().then(() => {
              onClose();
              void navigate({ to: '/login', replace: true });
            });
          }}
        >
          <LogOutIcon size={16} />
          {t.logout}
        </Button>
      </div>
      <BirthDateRow key={p.birthDate ?? ''} profile={p} />
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="text-[13px] font-medium text-gray-300">{t.language}</div>
          <div className="mt-0.5 text-xs text-gray-500">{t.languageHint}</div>
        </div>
        <Segmented
          size="sm"
          value={lang}
          onChange={setLang}
          options={[
            { value: 'tr', label: 'Türkçe' },
            { value: 'en', label: 'English' },
          ]}
        />
      </div>
    </div>
  );
}

export function AccountDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useTexts();
  const [tab, setTab] = useState<AccountTab>(lastTab);
  const [paying, setPaying] = useState(false);
  const [version, setVersion] = useState('');
  useEffect(() => {
    if (open) void appVersion().then((v) => setVersion(v ?? ''));
    else setPaying(false);
  }, [open]);
  const choose = (next: AccountTab) => {
    lastTab = next;
    setTab(next);
  };
  const header = paying ? (
    <div className="text-xl font-semibold text-white">{t.topUp}</div>
  ) : (
    <Segmented
      value={tab}
      onChange={choose}
      options={[
        { value: 'balance', label: t.balance },
        { value: 'rentals', label: t.tabRentals },
        { value: 'info', label: t.tabInfo },
        { value: 'legal', label: t.tabLegal },
        { value: 'support', label: t.tabSupport },
      ]}
    />
  );
  return (
    <Modal
      open={open}
      onClose={onClose}
      header={header}
      panelClassName="max-w-xl"
      contentClassName={cn('p-5', tab === 'rentals' || tab === 'legal' || tab === 'support' ? 'overflow-hidden' : 'overflow-y-auto')}
      footer={!paying && <div className="text-right text-[11px] text-gray-600">{version && t.version(version)}</div>}
    >
      <div style={{ height: paying ? 556 : 520 }}>
        {tab === 'balance' && (
          <>
            <TopUpForm onPaying={setPaying} frameHeight={500} />
            {!paying && <Activity />}
          </>
        )}
        {tab === 'rentals' && <RentalsTab onClose={onClose} />}
        {tab === 'info' && <InfoTab onClose={onClose} />}
        {tab === 'legal' && <LegalViewer height={472} />}
        {tab === 'support' && <SupportTab />}
      </div>
    </Modal>
  );
}

export function TopUpDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useTexts();
  return (
    <Modal open={open} onClose={onClose} title={t.topUp} panelClassName="max-w-xl">
      <TopUpForm onCancel={onClose} onComplete={onClose} />
    </Modal>
  );
}
