import { inShell, pageInterface, type Release } from './pageInterface';
import { logWarn } from '../app/log';

export { inShell };

// The texts of a failed stream_start that the page acts on: copies of the native list of stream
// failure texts, held to it by a native test.
export const BUSY_TEXT = 'başka bir işlem sürüyor';
export const UNREACHABLE_TEXT = 'makinenin yayın yazılımına ulaşılamadı';
export const PAIRING_FAILED_TEXT = 'eşleştirme başarısız';

export type StartRefusal = 'unreachable' | 'busy' | 'pairing';
const START_REFUSALS: ReadonlyArray<readonly [StartRefusal, string]> = [
  ['unreachable', UNREACHABLE_TEXT],
  ['busy', BUSY_TEXT],
  ['pairing', PAIRING_FAILED_TEXT],
];

/** Which refusal a failed stream_start's error text carries, if any. */
export function startRefusalOf(text: string): StartRefusal | undefined {
  return START_REFUSALS.find(([, known]) => text.includes(known))?.[0];
}
export const STOP_NO_VIDEO = -101;
export const STOP_FROZEN = -1001;

export function stoppedForLackOfVideo(code: number | null | undefined): boolean {
  return code === STOP_NO_VIDEO || code === STOP_FROZEN;
}

/** The text of a failed command: the shell rejects with the native (Turkish) message. */
export function commandErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

/** Calls a command inside the shell; outside it resolves with `fallback` without calling anything. */
export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>, fallback?: T): Promise<T> {
  const shell = pageInterface();
  if (!shell) return fallback as T;
  return (await shell.invoke(command, args)) as T;
}

/** As invoke, but a failure is swallowed and answers `onFailure`. */
export async function invokeQuiet<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
  onFailure?: T,
): Promise<T | undefined> {
  try {
    return await invoke<T>(command, args, onFailure);
  } catch {
    return onFailure;
  }
}

const RELEASE_RETRY_MS = [50, 250, 1000];

function wait(ms: number) {
  return new Promise((r) => setTimeout(r, ms));
}

/**
 * Registers a native event listener. The returned release works once and
 * stops delivery before the shell has confirmed, so an event racing the release is dropped.
 */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const shell = pageInterface();
  if (!shell) return () => {};
  let active = true;
  const release: Release = await shell.listen(event, (payload) => {
    if (active) handler(payload);
  });
  let released = false;
  return () => {
    if (released) return;
    released = true;
    active = false;
    void (async () => {
      for (let attempt = 0; ; attempt++) {
        try {
          await release();
          return;
        } catch {
          if (attempt >= RELEASE_RETRY_MS.length) {
            logWarn(`[events] ${event} dinleyicisi bırakılamadı`);
            return;
          }
          await wait(RELEASE_RETRY_MS[attempt]);
        }
      }
    })();
  };
}

export async function appVersion(): Promise<string | undefined> {
  const shell = pageInterface();
  if (!shell) return undefined;
  try {
    const v = await shell.app.version();
    return typeof v === 'string' && v ? v : undefined;
  } catch {
    return undefined;
  }
}

export const shellWindow = {
  async hide() {
    await pageInterface()?.window.hide();
  },
  async destroy() {
    await pageInterface()?.window.destroy();
  },
  async setFullscreen(active: boolean) {
    await pageInterface()?.window.setFullscreen(active);
  },
  async onFocusChanged(handler: (focused: boolean) => void): Promise<Release | undefined> {
    return pageInterface()?.window.onFocusChanged(handler);
  },
  async onCloseRequested(handler: () => boolean | Promise<boolean>): Promise<Release | undefined> {
    return pageInterface()?.window.onCloseRequested(handler);
  },
};
