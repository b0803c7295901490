// Page-wide facts fixed during boot.
export const DEV_DEFAULT_API = 'http://127.0.0.1:3001';

export function isDevelopmentHost(apiBase: string): boolean {
  try {
    const host = new URL(apiBase).hostname;
    return host.includes('.dev.') || host === 'localhost' || host === '127.0.0.1';
  } catch {
    return false;
  }
}

export function apiOrigin(apiBase: string): string | undefined {
  try {
    return new URL(apiBase).origin;
  } catch {
    return undefined;
  }
}

/** This build runs on Linux whatever the web view's user agent claims. */
export const SYSTEM_WORD = 'linux';

export const page = {
  apiBase: '',
  firstMachine: undefined as string | undefined,
  bootstrap: undefined as unknown,
};

/** The route "/" takes the first machine once. */
export function takeFirstMachine(): string | undefined {
  const id = page.firstMachine;
  page.firstMachine = undefined;
  return id;
}
