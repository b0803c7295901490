import { useEffect, useRef, useState } from 'react';
import { useNavigate } from '@tanstack/react-router';
import { ApiError, NetworkError } from '../api/client';
import { useTexts } from '../i18n/texts';
import { inShell } from '../native/bridge';
import { useSignOutReason } from '../session/session';
import { isCancellation, SignInAttempt } from '../session/signIn';
import { AppIcon, BackgroundGlow, Button, Card, Spinner, Wordmark } from '../components/ui';
import { GoogleLogo } from '../components/icons';
import { LegalDialog, type LegalDoc } from '../account/Legal';

function errorText(err: unknown, networkText: string): string | undefined {
  if (!err || isCancellation(err)) return undefined;
  if (err instanceof NetworkError) return networkText;
  if (err instanceof ApiError) return err.message;
  return err instanceof Error ? err.message : String(err);
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      return document.execCommand('copy');
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }
}

export function LoginScreen() {
  const t = useTexts();
  const navigate = useNavigate();
  const reason = useSignOutReason();
  const [busy, setBusy] = useState(false);
  const [legal, setLegal] = useState<LegalDoc | undefined>();
  const [error, setError] = useState<unknown>();
  const [authUrl, setAuthUrl] = useState<string>();
  const [copied, setCopied] = useState(false);
  const attempt = useRef<SignInAttempt | undefined>(undefined);

  // Leaving the screen ends its attempt; one that succeeded while its session is still being saved
  // must not take the user back to `/` from wherever the session in memory has let them go.
  useEffect(
    () => () => {
      attempt.current?.cancel();
      attempt.current = undefined;
    },
    [],
  );

  const start = async () => {
    setError(undefined);
    setAuthUrl(undefined);
    setCopied(false);
    setBusy(true);
    const a = new SignInAttempt((url) => {
      if (inShell()) setAuthUrl(url);
    });
    attempt.current = a;
    try {
      await a.run();
      if (attempt.current === a) void navigate({ to: '/' });
    } catch (err) {
      if (attempt.current === a) setError(err);
    } finally {
      if (attempt.current === a) setBusy(false);
    }
  };

  const cancel = () => {
    attempt.current?.cancel();
    attempt.current = undefined;
    setBusy(false);
    setAuthUrl(undefined);
  };

  const shownError = errorText(error, t.networkError);
  const reasonText =
    reason === 'session_revoked' ? t.signedOutRevoked : reason === 'renter_blocked' ? t.signedOutBlocked : reason === 'expired' ? t.signedOutExpired : undefined;

  return (
    <div className="relative flex h-screen w-full items-center justify-center overflow-hidden bg-background">
      <BackgroundGlow />
      <Card className="relative z-10 w-full max-w-sm p-8" data-testid="login-card">
        <div className="flex flex-col items-center text-center">
          <div className="flex items-center gap-2">
            <AppIcon size={32} />
            <Wordmark size={26} />
          </div>
          <h1 className="mt-6 text-xl font-semibold text-white">{t.loginTitle}</h1>
          <p className="mt-2 text-sm text-gray-400">{t.loginSub}</p>
          <Button className="mt-8 w-full gap-2" size="lg" disabled={busy} aria-busy={busy} onClick={() => void start()}>
            {busy ? <Spinner size={18} /> : <GoogleLogo />}
            <span>{busy ? t.loginPending : t.google}</span>
          </Button>
          {busy && (
            <div className="mt-3 flex flex-col items-center gap-2 text-[13px]">
              <button type="button" className="text-gray-400 hover:text-white" onClick={cancel}>
                {t.loginCancel}
              </button>
              {authUrl && (
                <button
                  type="button"
                  className="text-cyan-300 hover:text-cyan-200"
                  onClick={() => void copyText(authUrl).then((ok) => ok && setCopied(true))}
                >
                  {copied ? t.loginUrlCopied : t.loginCopyUrl}
                </button>
              )}
            </div>
          )}
          {shownError ? (
            <p role="alert" title={shownError} className="mt-4 line-clamp-2 text-[13px] text-red-400">
              {shownError}
            </p>
          ) : (
            reasonText && (
              <p role="status" className="mt-4 text-[13px] text-amber-300">
                {reasonText}
              </p>
            )
          )}
          <p className="mt-8 text-xs leading-relaxed text-gray-500">
            {t.termsBefore}
            <button type="button" onClick={() => setLegal('terms')} className="text-gray-300 underline underline-offset-2 hover:text-white">
              {t.termsTermsLink}
            </button>
            {t.termsBetween}
            <button type="button" onClick={() => setLegal('privacy')} className="text-gray-300 underline underline-offset-2 hover:text-white">
              {t.termsPrivacyLink}
            </button>
            {t.termsAfter}
          </p>
        </div>
      </Card>
      <LegalDialog doc={legal} onClose={() => setLegal(undefined)} />
    </div>
  );
}
