// The support tab: the ticket list, a new ticket and a conversation.
import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { SupportMessage, SupportTicket } from '../api/records';
import { appVersion } from '../native/bridge';
import { formatShortDateTime } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, EmptyState, LoadFailure, SearchRow, Spinner } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';
import { VirtualGrid } from '../components/VirtualGrid';
import { usePagedList } from '../components/usePagedList';
import { cn } from '../components/cn';

/** Message text and time under either of the service's names for them. */
export function messageOf(m: SupportMessage & { text?: string; at?: string }): { text: string; at: string } {
  return { text: typeof m.body === 'string' ? m.body : (m.text ?? ''), at: typeof m.createdAt === 'string' ? m.createdAt : (m.at ?? '') };
}

const DOT = { open: 'bg-cyan-400', answered: 'bg-emerald-400', closed: 'bg-gray-500' } as const;

function useStatusText() {
  const t = useTexts();
  return (s: SupportTicket['status']) => (s === 'open' ? t.supportStatusOpen : s === 'answered' ? t.supportStatusAnswered : t.supportStatusClosed);
}

function Composer({ onSend }: { onSend: (text: string) => Promise<void> }) {
  const t = useTexts();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const send = async () => {
    const trimmed = text.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await onSend(trimmed);
      setText('');
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-end gap-2">
        <textarea
          value={text}
          placeholder={t.supportPlaceholder}
          aria-label={t.supportPlaceholder}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
          className="h-20 flex-1 resize-none rounded-xl border border-white/10 bg-black/40 p-2 text-[13px] text-white placeholder:text-gray-500 focus-visible:outline-none"
        />
        <Button disabled={!text.trim() || busy} onClick={() => void send()}>
          {t.supportSend}
        </Button>
      </div>
      {failed && <p className="text-[12px] text-red-300">{t.supportSendFailed}</p>}
    </div>
  );
}

function Conversation({ ticketId, onBack, onNew }: { ticketId: string; onBack: () => void; onNew: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const status = useStatusText();
  const tickets = usePagedList(keys.supportTickets(''), (p) => service.tickets(p, ''), (x) => x.id);
  const ticket = tickets.items.find((x) => x.id === ticketId);
  const messages = usePagedList(keys.supportMessages(ticketId), (p) => service.ticketMessages(ticketId, p), (m) => m.id);
  const marked = useRef(false);
  useEffect(() => {
    if (!ticket?.unread || marked.current) return;
    marked.current = true;
    service
      .markTicketRead(ticketId)
      .then(() => client.invalidateQueries({ queryKey: ['support-tickets'] }))
      .catch(() => {});
  }, [ticket?.unread, ticketId, client]);
  const oldestFirst = [...messages.items].reverse();
  return (
    <div className="flex h-full flex-col gap-3" data-testid="support-conversation">
      <div className="flex items-center gap-3">
        <Button variant="ghost" size="sm" onClick={onBack}>
          {t.supportBack}
        </Button>
        {ticket && (
          <>
            <span className={cn('h-2 w-2 rounded-full', DOT[ticket.status])} />
            <span className="truncate text-[14px] font-medium text-white">{ticket.subject}</span>
            <span className="text-[12px] text-gray-500">{status(ticket.status)}</span>
          </>
        )}
      </div>
      <div className="flex min-h-0 flex-1 flex-col justify-end overflow-y-auto">
        {messages.query.hasNextPage && (
          <Button variant="ghost" size="sm" className="self-center" onClick={messages.reachedEnd}>
            {t.supportOlder}
          </Button>
        )}
        {oldestFirst.map((m) => {
          const mine = m.author === 'renter';
          const { text, at } = messageOf(m);
          return (
            <div key={m.id} className={cn('my-1 max-w-[80%] rounded-xl px-3 py-2', mine ? 'self-end bg-cyan-500/10' : 'self-start bg-white/5')} data-testid="support-message">
              <div className="text-[11px] text-gray-500">
                {mine ? t.supportYou : 'Pelsár'} · {at ? formatShortDateTime(at, lang) : ''}
              </div>
              <div className="text-[13px] whitespace-pre-line text-gray-100">{text}</div>
            </div>
          );
        })}
      </div>
      {ticket?.status === 'closed' ? (
        <div className="flex items-center justify-between gap-3 rounded-xl border border-white/10 p-3 text-[12px] text-gray-400">
          {t.supportClosedNote}
          <Button size="sm" variant="outline" onClick={onNew}>
            {t.supportNew}
          </Button>
        </div>
      ) : (
        <Composer
          onSend={async (text) => {
            await service.sendTicketMessage(ticketId, text);
            void client.invalidateQueries({ queryKey: ['support-tickets'] });
            void client.invalidateQueries({ queryKey: keys.supportMessages(ticketId) });
          }}
        />
      )}
    </div>
  );
}

export function SupportTab() {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const status = useStatusText();
  const [view, setView] = useState<{ kind: 'list' } | { kind: 'new' } | { kind: 'ticket'; id: string }>({ kind: 'list' });
  const [search, setSearch] = useState('');
  const list = usePagedList(keys.supportTickets(search), (p) => service.tickets(p, search), (x) => x.id);

  if (view.kind === 'ticket') return <Conversation ticketId={view.id} onBack={() => setView({ kind: 'list' })} onNew={() => setView({ kind: 'new' })} />;
  if (view.kind === 'new')
    return (
      <div className="flex h-full flex-col gap-3">
        <div className="flex items-center gap-3">
          <Button variant="ghost" size="sm" onClick={() => setView({ kind: 'list' })}>
            {t.supportBack}
          </Button>
          <span className="text-[14px] font-medium text-white">{t.supportNew}</span>
        </div>
        <p className="text-[12px] text-gray-500">{t.supportNewHint}</p>
        <div className="mt-auto">
          <Composer
            onSend={async (text) => {
              const version = await appVersion();
              const created = await service.createTicket(text, version);
              void client.invalidateQueries({ queryKey: ['support-tickets'] });
              setView({ kind: 'ticket', id: created.id });
            }}
          />
        </div>
      </div>
    );

  let body;
  if (list.query.isError && !list.query.data)
    body = <LoadFailure className="mt-10" title={t.supportLoadFailed} retrying={list.query.isFetching} onRetry={() => void list.query.refetch()} />;
  else if (!list.query.data) body = <Spinner className="mx-auto mt-10" />;
  else if (list.items.length === 0)
    body = search ? (
      <EmptyState className="mt-10" icon={<AlertCircleIcon size={20} />} title={t.supportNoMatch} description={t.supportNoMatchSub} />
    ) : (
      <EmptyState className="mt-10" icon={<AlertCircleIcon size={20} />} title={t.supportNone} description={t.supportNoneSub} />
    );
  else
    body = (
      <VirtualGrid
        items={list.items}
        rowHeight={56}
        itemKey={(x) => x.id}
        resetKey={search}
        onEndReached={list.reachedEnd}
        renderItem={(x) => (
          <button
            type="button"
            data-testid="support-row"
            onClick={() => setView({ kind: 'ticket', id: x.id })}
            className="flex h-full w-full items-center gap-3 rounded-xl border border-white/10 px-3 text-left"
          >
            <span className={cn('h-2 w-2 shrink-0 rounded-full', DOT[x.status] ?? DOT.closed)} />
            <span className="min-w-0 flex-1">
              <span className="block truncate text-[13px] text-gray-200">{x.subject}</span>
              <span className="block text-[11px] text-gray-500">
                {status(x.status)} · {formatShortDateTime(x.createdAt, lang)}
              </span>
            </span>
            {x.unread && (
              <span title={t.supportUnreadHint} className="rounded bg-cyan-500/15 px-1.5 text-[11px] text-cyan-300">
                {t.supportUnread}
              </span>
            )}
          </button>
        )}
      />
    );
  return (
    <div className="flex h-full flex-col gap-3">
      <SearchRow
        query={search}
        placeholder={t.supportSearch}
        onQuery={setSearch}
        count={list.query.data ? t.supportCount(list.total) : undefined}
        action={
          <Button size="sm" onClick={() => setView({ kind: 'new' })}>
            {t.supportNew}
          </Button>
        }
      />
      <div className="min-h-0 flex-1">{body}</div>
    </div>
  );
}
