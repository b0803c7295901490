import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, configureClient } from '../api/client';
import { installFakeShell } from '../../e2e/fake-shell.js';
import * as S from './session';
import { registerStreamStopper } from '../app/streamControl';
import { CLAIM_PAUSE_MS, SIGN_IN_LIMIT_MS, SignInAttempt, TIMEOUT_MESSAGE, isCancellation } from './signIn';

type Fake = { calls: { command: string; args: any }[]; callsOf(c: string): { args: any }[]; fail(c: string, t: string): void; secret(): string | null };
const fake = () => (window as unknown as { __pelsarFake: Fake }).__pelsarFake;
const SESSION = { token: 'tok-1', renter: { username: 'u', email: 'e', birthDate: null, termsAcceptanceRequired: false } };

let claimAnswers: unknown[];
let claimTimes: number[];

beforeEach(async () => {
  localStorage.clear();
  sessionStorage.clear();
  delete window.__PELSAR__;
  claimAnswers = [];
  claimTimes = [];
  configureClient({ baseUrl: 'http://api.test', token: () => S.getSession()?.token });
  vi.stubGlobal('fetch', async (url: string) => {
    if (url.endsWith('/auth/google/start'))
      return new Response(JSON.stringify({ authUrl: 'https://accounts.google.com/o/oauth2/v2/auth', state: 's', claimToken: 'c', windowTitle: 'Giriş' }));
    if (url.endsWith('/auth/google/claim')) {
      claimTimes.push(Date.now());
      return new Response(JSON.stringify(claimAnswers.shift() ?? {}));
    }
    return new Response(null, { status: 204 });
  });
  await S.clearSession();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('stored session text', () => {
  it.each([
    ['{"token":"t","renter":{}}', true],
    ['{"token":5}', false],
    ['[1]', false],
    ['not json', false],
    [null, false],
  ])('%j counts as a session: %s', (text, ok) => {
    expect(S.parseSession(text) !== undefined).toBe(ok);
  });
});

describe('loading the session', () => {
  it('in the shell the stored secret wins over a leftover browser session, which is removed', async () => {
    sessionStorage.setItem('__fake-shell.secret', JSON.stringify(SESSION));
    localStorage.setItem('pelsar.desktop.session', JSON.stringify({ ...SESSION, token: 'old' }));
    installFakeShell({});
    await S.loadSession();
    expect(S.getSession()?.token).toBe('tok-1');
    expect(localStorage.getItem('pelsar.desktop.session')).toBeNull();
    expect(fake().callsOf('session_set')).toHaveLength(0);
  });

  it('a failing secret store reads as signed out', async () => {
    installFakeShell({});
    fake().fail('session_get', 'oturum okunamadı');
    await S.loadSession();
    expect(S.getSession()).toBeUndefined();
  });

  it('a read is in memory for its hook before the guards hear of it; a sign-in made meanwhile wins', async () => {
    sessionStorage.setItem('__fake-shell.secret', JSON.stringify(SESSION));
    installFakeShell({});
    const seen: string[] = [];
    const stop = S.subscribeSession(() => seen.push(`told ${S.getSession()?.token}`));
    await S.loadSession(async () => {
      seen.push(`hook ${S.getSession()?.token}`);
    });
    expect(seen).toEqual(['hook tok-1', 'told tok-1']);

    const read = S.loadSession();
    await S.setSession({ ...SESSION, token: 'signed-in' });
    await read;
    expect(S.getSession()?.token).toBe('signed-in');
    stop();
  });
});

describe('forced sign-out', () => {
  it('does nothing without a session and takes its reason from the error code', async () => {
    expect(S.forceSignOut(new ApiError(401, 'session_revoked', ''))).toBe(false);
    expect(S.getSignOutReason()).toBeUndefined();
    for (const [code, reason] of [['session_revoked', 'session_revoked'], ['renter_blocked', 'renter_blocked'], ['unauthorized', 'expired']]) {
      await S.setSession(SESSION);
      expect(S.forceSignOut(new ApiError(401, code, ''))).toBe(true);
      expect([S.getSession(), S.getSignOutReason()]).toEqual([undefined, reason]);
    }
    await S.setSession(SESSION);
    expect(S.getSignOutReason()).toBeUndefined();
  });

  it('both sign-outs stop the stream being connected or shown', async () => {
    const stop = vi.fn();
    const release = registerStreamStopper(stop);
    await S.setSession(SESSION);
    await S.signOut();
    await S.setSession(SESSION);
    S.forceSignOut(new ApiError(401, 'unauthorized', ''));
    release();
    expect(stop).toHaveBeenCalledTimes(2);
  });
});

describe('sign-in attempt', () => {
  it('pauses after a claim that answered at once without a session, then signs in', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('open', () => ({ close() {} }));
    claimAnswers = [{}, {}, SESSION];
    const run = new SignInAttempt().run();
    await vi.advanceTimersByTimeAsync(CLAIM_PAUSE_MS * 3);
    await expect(run).resolves.toEqual(SESSION);
    expect(claimTimes).toHaveLength(3);
    expect(claimTimes[1] - claimTimes[0]).toBeGreaterThanOrEqual(CLAIM_PAUSE_MS);
    expect(S.getSession()?.token).toBe('tok-1');
    expect(JSON.parse(localStorage.getItem('pelsar.desktop.session')!).token).toBe('tok-1');
  });

  it('ends with the time-out text after 360 s', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('open', () => ({ close() {} }));
    const run = new SignInAttempt().run().catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(SIGN_IN_LIMIT_MS);
    expect(((await run) as Error).message).toBe(TIMEOUT_MESSAGE);
    const n = claimTimes.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(claimTimes.length).toBeLessThanOrEqual(n + 1); // the loop stops
  });

  it('fails with the popup text when the browser blocks the window', async () => {
    vi.stubGlobal('open', () => null);
    await expect(new SignInAttempt().run()).rejects.toThrow('Tarayıcı giriş penceresini engelledi.');
  });

  it('in the shell: opens through oauth_open, finishes with the window title, saves through session_set', async () => {
    installFakeShell({});
    claimAnswers = [SESSION];
    await new SignInAttempt().run();
    expect(fake().callsOf('oauth_open')[0].args).toEqual({ authUrl: 'https://accounts.google.com/o/oauth2/v2/auth' });
    expect(fake().callsOf('oauth_finish')[0].args).toEqual({ windowTitle: 'Giriş' });
    expect(JSON.parse(fake().secret()!).token).toBe('tok-1');
  });

  it('a cancel while a claim is under way ends at once and drops the late answer', async () => {
    installFakeShell({});
    let answer!: (r: Response) => void;
    vi.stubGlobal('fetch', async (url: string) =>
      url.endsWith('/start')
        ? new Response(JSON.stringify({ authUrl: 'https://accounts.google.com/o', state: 's', claimToken: 'c', windowTitle: 'W' }))
        : new Promise<Response>((r) => (answer = r)),
    );
    const attempt = new SignInAttempt();
    const run = attempt.run().catch((e) => e);
    await vi.waitFor(() => expect(answer).toBeDefined());
    attempt.cancel();
    expect(isCancellation(await run)).toBe(true);
    answer(new Response(JSON.stringify(SESSION)));
    await new Promise((r) => setTimeout(r, 0));
    expect(S.getSession()).toBeUndefined();
    expect(fake().callsOf('oauth_finish').at(-1)!.args).toEqual({ windowTitle: null });
  });
});
