import { uuidV4 } from './uuid';

export const NETWORK_ERROR_MESSAGE = 'Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene.';

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

export interface RequestRecord {
  method: Method;
  path: string;
}

export class ApiError extends Error {
  override name = 'ApiError';
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details?: unknown,
    readonly retryAfterMs?: number,
    readonly request?: RequestRecord,
  ) {
    super(message);
  }
}

export class NetworkError extends Error {
  override name = 'NetworkError';
  constructor(
    override readonly cause: unknown,
    readonly request?: RequestRecord,
  ) {
    super(NETWORK_ERROR_MESSAGE);
  }
}

export interface ClientConfig {
  baseUrl: string;
  token: () => string | undefined;
  clientDescription?: string;
  onUnauthorized?: (err: ApiError) => void;
}

const config: ClientConfig = { baseUrl: '', token: () => undefined };

export function configureClient(next: Partial<ClientConfig>) {
  Object.assign(config, next);
}

export function clientConfig(): Readonly<ClientConfig> {
  return config;
}

/** Reads `retry-after`: seconds, else an HTTP date; anything else gives nothing. */
export function parseRetryAfter(value: string | null, now = Date.now()): number | undefined {
  if (value === null) return undefined;
  const text = value.trim();
  if (text === '') return undefined;
  const secs = Number(text);
  if (Number.isFinite(secs)) return secs >= 0 ? Math.round(secs * 1000) : undefined;
  const at = Date.parse(text);
  if (Number.isNaN(at)) return undefined;
  return Math.max(0, at - now);
}

/** Form-encoded query text; texts only when not empty, numbers always, everything else skipped. */
export function queryText(params: Record<string, unknown>): string {
  const parts: string[] = [];
  for (const [name, value] of Object.entries(params)) {
    if (typeof value === 'string') {
      if (value !== '') parts.push(`${enc(name)}=${enc(value)}`);
    } else if (typeof value === 'number' && Number.isFinite(value)) {
      parts.push(`${enc(name)}=${enc(String(value))}`);
    }
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

function enc(s: string) {
  return new URLSearchParams({ x: s }).toString().slice(2);
}

function errorRecord(body: unknown, statusText: string) {
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const b = body as Record<string, unknown>;
    return {
      code: typeof b.code === 'string' ? b.code : 'unknown',
      message: typeof b.message === 'string' ? b.message : statusText,
      details: 'details' in b ? b.details : undefined,
    };
  }
  return { code: 'unknown', message: statusText, details: undefined };
}

export interface RequestOptions {
  /** Reuse a key for a repeat of the same action (see idempotentAction). */
  idempotencyKey?: string;
}

export async function request<T = unknown>(method: Method, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const record: RequestRecord = { method, path: path.split('?')[0] };
  const headers: Record<string, string> = { accept: 'application/json' };
  const hasBody = body !== undefined && method !== 'GET' && method !== 'DELETE';
  if (hasBody) headers['content-type'] = 'application/json';
  const token = config.token();
  if (token) headers.authorization = `Bearer ${token}`;
  if (config.clientDescription) headers['x-pelsar-client'] = config.clientDescription;
  if (method !== 'GET') headers['idempotency-key'] = opts.idempotencyKey ?? uuidV4();

  let res: Response;
  try {
    res = await fetch(`${config.baseUrl}/api/v1${path}`, {
      method,
      headers,
      body: hasBody ? JSON.stringify(body) : undefined,
    });
  } catch (cause) {
    throw new NetworkError(cause, record);
  }

  if (!res.ok) {
    let parsed: unknown;
    try {
      parsed = await res.json();
    } catch {
      parsed = undefined;
    }
    const rec = errorRecord(parsed, res.statusText);
    const err = new ApiError(res.status, rec.code, rec.message, rec.details, parseRetryAfter(res.headers.get('retry-after')), record);
    if (token && (res.status === 401 || rec.code === 'renter_blocked')) config.onUnauthorized?.(err);
    throw err;
  }
  if (res.status === 204) return undefined as T;
  let text: string;
  try {
    text = await res.text();
  } catch (cause) {
    throw new NetworkError(cause, record);
  }
  return (text === '' ? undefined : JSON.parse(text)) as T;
}

export const api = {
  get: <T>(path: string) => request<T>('GET', path),
  del: <T>(path: string, opts?: RequestOptions) => request<T>('DELETE', path, undefined, opts),
  post: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('POST', path, body, opts),
  put: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PUT', path, body, opts),
  patch: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PATCH', path, body, opts),
};

/** GET {base}/bootstrap: no prefix, no token, no client description. */
export async function fetchBootstrap(): Promise<unknown> {
  const res = await fetch(`${config.baseUrl}/bootstrap`, { headers: { accept: 'application/json' } });
  if (!res.ok) throw new ApiError(res.status, 'bootstrap', res.statusText);
  return res.json();
}

/**
 * One user action (a top-up, a lease start). Its key is kept while an attempt
 * went unanswered, so sending the same action again cannot be charged twice;
 * once the service has answered, the next send is a new action with a new key.
 */
export function idempotentAction() {
  let key: string | undefined;
  return async function send<T>(run: (opts: RequestOptions) => Promise<T>): Promise<T> {
    key ??= uuidV4();
    try {
      const result = await run({ idempotencyKey: key });
      key = undefined;
      return result;
    } catch (err) {
      if (!(err instanceof NetworkError)) key = undefined;
      throw err;
    }
  };
}
