// One Google sign-in through the rental service: start, open the page, long-poll the claim.
import { service } from '../api/catalogue';
import type { SessionRecord } from '../api/records';
import { inShell } from '../native/bridge';
import { native } from '../native/commands';
import { setSession } from './session';

export const SIGN_IN_LIMIT_MS = 360_000;
export const TIMEOUT_MESSAGE = 'Giriş zaman aşımına uğradı. Tekrar dene.';
export const POPUP_BLOCKED_MESSAGE = 'Tarayıcı giriş penceresini engelledi.';
export const CANCELLED_CODE = 'oauth_cancelled';
/** A claim that answers at once without a session is followed by this pause, so the service is not hammered. */
export const QUICK_CLAIM_MS = 1000;
export const CLAIM_PAUSE_MS = 1000;

export class SignInCancelled extends Error {
  readonly code = CANCELLED_CODE;
  constructor() {
    super(CANCELLED_CODE);
  }
}

export function isCancellation(err: unknown): boolean {
  return err instanceof SignInCancelled;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class SignInAttempt {
  private finished = false;
  private rejectRace?: (err: unknown) => void;
  private popup: Window | null = null;

  constructor(private readonly onAuthUrl: (url: string) => void = () => {}) {}

  /** Resolves with the session once the service has claimed it; the session is already set then. */
  async run(): Promise<SessionRecord> {
    this.finished = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      this.rejectRace = reject;
      timer = setTimeout(() => reject(new Error(TIMEOUT_MESSAGE)), SIGN_IN_LIMIT_MS);
    });
    const flow = inShell() ? this.inShellFlow() : this.browserFlow();
    flow.catch(() => {}); // the race reports the outcome
    let session: SessionRecord;
    try {
      session = await Promise.race([flow, limit]);
    } catch (err) {
      if (inShell() && !(err instanceof SignInCancelled)) void native.oauthFinish(null);
      throw err;
    } finally {
      clearTimeout(timer);
      this.finished = true;
      this.closePopup();
    }
    // Finished before the session is set: the screen it takes the user from cancels nothing.
    await setSession(session);
    return session;
  }

  cancel() {
    if (this.finished) return;
    this.finished = true;
    this.rejectRace?.(new SignInCancelled());
    if (inShell()) void native.oauthFinish(null);
    this.closePopup();
  }

  private closePopup() {
    try {
      this.popup?.close();
    } catch {
      // already gone
    }
    this.popup = null;
  }

  private async inShellFlow(): Promise<SessionRecord> {
    const start = await service.signInStart();
    this.onAuthUrl(start.authUrl);
    const ownWindow = await native.oauthOpen(start.authUrl);
    const session = await this.claimLoop(start.state, start.claimToken);
    void native.oauthFinish(ownWindow ? start.windowTitle : null);
    return session;
  }

  private async browserFlow(): Promise<SessionRecord> {
    const start = await service.signInStart();
    if (this.finished) throw new SignInCancelled();
    this.popup = window.open(start.authUrl, 'pelsar-google', 'width=520,height=640');
    if (!this.popup) throw new Error(POPUP_BLOCKED_MESSAGE);
    return this.claimLoop(start.state, start.claimToken);
  }

  private async claimLoop(state: string, claimToken: string): Promise<SessionRecord> {
    while (!this.finished) {
      const sentAt = Date.now();
      const answer = await service.signInClaim(state, claimToken);
      if (this.finished) break;
      if (answer && typeof answer.token === 'string') return answer as SessionRecord;
      if (Date.now() - sentAt < QUICK_CLAIM_MS) await sleep(CLAIM_PAUSE_MS);
    }
    throw new SignInCancelled();
  }
}
