// Topping up the balance: amount chips, saved cards or a new card, the payment page in a
// sandboxed frame or the browser, and the result.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import type { SavedCard } from '../api/records';
import { apiOrigin, page } from '../app/config';
import { inShell, listen } from '../native/bridge';
import { logLine, native } from '../native/commands';
import { formatMoney, formatMoneyWhole } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Spinner } from '../components/ui';
import { CheckIcon, KeyIcon } from '../components/shellIcons';
import { cn } from '../components/cn';

export const TOP_UP_AMOUNTS = [10_000, 25_000, 50_000, 100_000] as const;
export const DEFAULT_AMOUNT = 25_000;
export const NEW_CARD = '__new__';
const COMPLETION_DELAY_MS = 2500;

export type PaymentState =
  | { kind: 'idle' }
  | { kind: 'frame'; url: string; amount: number }
  | { kind: 'browser'; amount: number; balance: number | undefined }
  | { kind: 'openFailed'; url: string }
  | { kind: 'result'; outcome: 'completed' | 'failed' | 'pending'; amount: number };

const STATUSES = ['completed', 'failed', 'pending'] as const;

/** The outcome a payment page's message carries, when it counts: the frame's own window, the API origin, our record. */
export function paymentMessageOutcome(e: Pick<MessageEvent, 'source' | 'origin' | 'data'>, frame: Window | null | undefined, origin: string | undefined) {
  if (!frame || e.source !== frame || !origin || e.origin !== origin) return undefined;
  const d = e.data as { source?: unknown; status?: unknown } | null;
  if (!d || typeof d !== 'object' || d.source !== 'pelsar-payment') return undefined;
  return STATUSES.find((s) => s === d.status);
}

/** Payment addresses reach the log only as their host. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url.split(':')[0];
  }
}

const payLog = (level: 'info' | 'warn', text: string) => logLine(level, `[ödeme] ${text}`);

export function useBalanceMinor(): number | undefined {
  const { data } = useQuery({ queryKey: keys.balance, queryFn: service.balance });
  return typeof data?.balanceMinor === 'number' ? data.balanceMinor : undefined;
}

export interface TopUpFormProps {
  onComplete?: () => void;
  onCancel?: () => void;
  onPaying?: (paying: boolean) => void;
  frameHeight?: number;
}

export function TopUpForm({ onComplete, onCancel, onPaying, frameHeight = 572 }: TopUpFormProps) {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const balance = useBalanceMinor();
  const cards = useQuery({ queryKey: keys.paymentMethods, queryFn: service.paymentMethods });
  const saved: SavedCard[] = Array.isArray(cards.data) ? cards.data : [];
  const [amount, setAmount] = useState<number>(DEFAULT_AMOUNT);
  const [choice, setChoice] = useState<string | undefined>();
  const [state, setState] = useState<PaymentState>({ kind: 'idle' });
  const [busy, setBusy] = useState(false);
  const [frameLoaded, setFrameLoaded] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);
  const method = choice ?? saved[0]?.id ?? NEW_CARD;
  const completed = state.kind === 'result' && state.outcome === 'completed';

  useEffect(() => onPaying?.(state.kind === 'frame' || completed), [state.kind, completed, onPaying]);

  const toIdle = () => setState((s) => (s.kind === 'result' && s.outcome === 'completed' ? s : { kind: 'idle' }));

  const openInBrowser = async (url: string, amt: number) => {
    try {
      await native.openPaymentPage(url);
      setState({ kind: 'browser', amount: amt, balance });
    } catch {
      setState({ kind: 'openFailed', url });
    }
  };

  // the payment page's result message
  useEffect(() => {
    if (state.kind !== 'frame') return;
    const amt = state.amount;
    const onMessage = (e: MessageEvent) => {
      const outcome = paymentMessageOutcome(e, frame.current?.contentWindow, apiOrigin(page.apiBase));
      if (outcome) setState({ kind: 'result', outcome, amount: amt });
    };
    window.addEventListener('message', onMessage);
    let release: (() => void) | undefined;
    let gone = false;
    void listen('external-navigation', (target) => {
      if (typeof target !== 'string' || !target.startsWith('https://')) return;
      payLog('warn', `yönlendirme tarayıcıya devredildi: ${hostOf(target)}`);
      void openInBrowser(target, amt);
    }).then((r) => (gone ? r() : (release = r)));
    return () => {
      gone = true;
      window.removeEventListener('message', onMessage);
      release?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.kind === 'frame' ? state.url : undefined]);

  // Policy blocks, heard from the moment the frame is in the page: the web view reports a frame
  // it refuses right after the frame is inserted, before a later effect would listen. A refused
  // frame still fires its load event, for the blank page it shows instead; that is no load.
  const refused = useRef(false);
  useLayoutEffect(() => {
    if (state.kind !== 'frame') return;
    refused.current = false;
    const onCsp = (e: SecurityPolicyViolationEvent) => {
      if (/^(frame|child|default)-src/.test(e.effectiveDirective || e.violatedDirective)) refused.current = true;
      payLog('warn', `CSP engeli: ${e.violatedDirective} → ${e.blockedURI.includes('://') ? `${e.blockedURI.split(':')[0]}://${hostOf(e.blockedURI)}` : e.blockedURI.split(':')[0]}`);
    };
    document.addEventListener('securitypolicyviolation', onCsp);
    return () => document.removeEventListener('securitypolicyviolation', onCsp);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.kind === 'frame' ? state.url : undefined]);

  // in the browser case the payment shows as a rise of the balance
  useEffect(() => {
    if (state.kind === 'browser' && state.balance !== undefined && balance !== undefined && balance > state.balance)
      setState({ kind: 'result', outcome: 'completed', amount: state.amount });
  }, [state, balance]);

  useEffect(() => {
    if (!completed) return;
    void client.invalidateQueries({ queryKey: keys.balance });
    void client.invalidateQueries({ queryKey: keys.topupHistory });
    if (!onComplete) return;
    const timer = setTimeout(onComplete, COMPLETION_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [completed]);

  const pay = async () => {
    setBusy(true);
    try {
      const answer = await service.topUp(amount, method === NEW_CARD ? undefined : method);
      if (answer?.status === 'completed') setState({ kind: 'result', outcome: 'completed', amount });
      else if (answer?.status === 'requires_redirect' && typeof answer.redirectUrl === 'string' && answer.redirectUrl) {
        setFrameLoaded(false);
        setState({ kind: 'frame', url: answer.redirectUrl, amount });
      } else setState({ kind: 'result', outcome: 'failed', amount });
    } catch {
      // reported by the request layer; the form stays as it was
    } finally {
      setBusy(false);
    }
  };

  if (completed)
    return (
      <div className="flex flex-col items-center gap-2 py-8 text-center" data-testid="topup-success">
        <div className="flex h-14 w-14 items-center justify-center rounded-full bg-emerald-500/15 text-emerald-300">
          <CheckIcon size={28} />
        </div>
        <div className="text-lg font-semibold text-white">{t.paymentSuccessTitle}</div>
        <div className="font-mono text-[20px] text-emerald-300">+{formatMoney(state.amount, lang)}</div>
        <div className="text-[13px] text-gray-400">{t.paymentSuccessLoaded}</div>
        {balance !== undefined && <div className="text-[13px] text-gray-300">{t.paymentSuccessBalance(formatMoney(balance, lang))}</div>}
      </div>
    );

  if (state.kind === 'frame')
    return (
      <div className="flex flex-col gap-3">
        <div className="relative overflow-hidden rounded-xl bg-white" style={{ height: frameHeight }}>
          {!frameLoaded && (
            <div className="absolute inset-0 flex items-center justify-center">
              <Spinner />
            </div>
          )}
          <iframe
            ref={frame}
            src={state.url}
            title={t.paymentFrameTitle}
            className="h-full w-full border-0"
            sandbox={`allow-scripts allow-forms allow-same-origin allow-popups${inShell() ? ' allow-top-navigation' : ''}`}
            allow="payment"
            referrerPolicy="strict-origin-when-cross-origin"
            onLoad={() => {
              if (refused.current) return;
              if (!frameLoaded) payLog('info', 'çerçeve yüklendi');
              setFrameLoaded(true);
            }}
          />
        </div>
        <div className="flex justify-between">
          <Button variant="ghost" onClick={() => setState({ kind: 'idle' })}>
            {t.back}
          </Button>
          <Button variant="outline" onClick={() => void openInBrowser(state.url, state.amount)}>
            {t.openPaymentInBrowser}
          </Button>
        </div>
      </div>
    );

  return (
    <div className="flex flex-col gap-4" data-testid="topup-form">
      <div className="grid grid-cols-4 gap-2">
        {TOP_UP_AMOUNTS.map((a) => (
          <button
            key={a}
            type="button"
            disabled={busy}
            aria-pressed={a === amount}
            onClick={() => {
              setAmount(a);
              toIdle();
            }}
            className={cn(
              'h-10 rounded-xl border font-mono text-[14px]',
              a === amount ? 'border-cyan-500/40 bg-cyan-500/10 text-cyan-200' : 'border-white/10 text-gray-200',
            )}
          >
            {formatMoneyWhole(a, lang)}
          </button>
        ))}
      </div>
      <div className="flex items-center justify-between text-[13px]">
        <span className="text-gray-400">{t.balanceAfterLoad}</span>
        <span className="font-mono text-white" data-testid="balance-after-load">
          {balance === undefined ? '—' : formatMoney(balance + amount, lang)}
        </span>
      </div>
      {saved.length > 0 && (
        <div className="flex flex-col gap-1.5" role="radiogroup" aria-label={t.paymentMethod}>
          <div className="text-[13px] font-medium text-gray-300">{t.paymentMethod}</div>
          {saved.map((c) => (
            <div key={c.id} className="flex items-center gap-2 rounded-xl border border-white/10 px-3 py-2">
              <button
                type="button"
                role="radio"
                aria-checked={method === c.id}
                onClick={() => {
                  setChoice(c.id);
                  toIdle();
                }}
                className="flex flex-1 items-center gap-3 text-left"
              >
                <span className={cn('h-3.5 w-3.5 rounded-full border', method === c.id ? 'border-cyan-400 bg-cyan-400' : 'border-white/30')} />
                <span>
                  <span className="block font-mono text-[13px] text-white">•••• {c.last4}</span>
                  <span className="block text-[11px] text-gray-500">
                    {c.holderName} · {c.expiry}
                  </span>
                </span>
              </button>
              <Button
                variant="ghost"
                size="sm"
                onClick={() =>
                  void service
                    .deletePaymentMethod(c.id)
                    .then(() => client.invalidateQueries({ queryKey: keys.paymentMethods }))
                    .catch(() => {})
                }
              >
                {t.deleteCard}
              </Button>
            </div>
          ))}
          <button
            type="button"
            role="radio"
            aria-checked={method === NEW_CARD}
            onClick={() => {
              setChoice(NEW_CARD);
              toIdle();
            }}
            className="flex items-center gap-3 rounded-xl border border-white/10 px-3 py-2 text-left text-[13px] text-gray-200"
          >
            <span className={cn('h-3.5 w-3.5 rounded-full border', method === NEW_CARD ? 'border-cyan-400 bg-cyan-400' : 'border-white/30')} />
            {t.newCard}
          </button>
        </div>
      )}
      <div className="min-h-5 text-[12px]" data-testid="payment-status">
        {state.kind === 'idle' && (
          <span className="flex items-center gap-1.5 text-gray-500">
            <KeyIcon size={12} />
            {t.paymentSecureNote}
          </span>
        )}
        {state.kind === 'browser' && (
          <span className="flex items-center gap-2 text-gray-300">
            <Spinner size={14} />
            {t.redirectOpened}
          </span>
        )}
        {state.kind === 'result' && state.outcome === 'failed' && <span className="text-red-300">{t.paymentFailed}</span>}
        {state.kind === 'result' && state.outcome === 'pending' && (
          <span className="flex items-center gap-2 text-amber-200">
            <Spinner size={14} />
            {t.paymentPending}
          </span>
        )}
        {state.kind === 'openFailed' && (
          <div className="rounded-xl border border-amber-500/30 bg-amber-500/10 p-3 text-amber-200" data-testid="open-failed">
            <div>{t.redirectOpenFailed}</div>
            <div className="mt-1 font-mono break-all select-text">{state.url}</div>
          </div>
        )}
      </div>
      <div className="flex justify-end gap-2">
        {onCancel && (
          <Button variant="ghost" onClick={onCancel}>
            {t.cancel}
          </Button>
        )}
        <Button disabled={busy} onClick={() => void pay()}>
          {t.payAmount(formatMoney(amount, lang))}
        </Button>
      </div>
    </div>
  );
}
