// Client reports from the web side: the UI's own failures in a queue in memory (with its limits,
// duplicate keys, scrubbing and back-off), the upload of the native queue with the log bundle,
// and the log upload of the tray's send-logs entry. Runs only inside the shell.
import { ApiError, NetworkError } from '../api/client';
import { service } from '../api/catalogue';
import { appVersion, inShell, listen } from '../native/bridge';
import { native } from '../native/commands';
import { installId as webInstallId } from '../settings/settings';
import { isDevelopmentHost } from './config';
import { addLogSink, logError, type LogLevel } from './log';

export const WEB_REPORTS_PER_RUN = 20;
const BUFFER_LIMIT = 20;
const FLUSH_DELAY_MS = 1_000;
const WEB_BACKOFF_MS = 5_000;
const WEB_BACKOFF_MAX_MS = 300_000;
const NATIVE_DELAY_MS = 5_000;
const NATIVE_BACKOFF_MS = 30_000;
const NATIVE_BACKOFF_MAX_MS = 900_000;
const CODE_MAX = 80;
const MESSAGE_MAX = 2_000;
const DETAIL_MAX = 20_000;
const CONTEXT_ENTRIES = 12;
const CONTEXT_KEY_MAX = 40;
const CONTEXT_VALUE_MAX = 200;

/** The moment the UI's code was loaded: panics stamped after it wait for the next run. */
const LOADED_AT = Date.now();

export interface WebReportInput {
  kind?: string;
  code?: string;
  message: string;
  detail?: string;
  context?: Record<string, unknown>;
  at?: string;
  appVersion?: string;
  platform?: string;
}

interface UploadReport {
  source: string;
  kind: string;
  code?: string;
  message: string;
  detail?: string;
  appVersion?: string;
  platform: string;
  installId: string;
  context?: Record<string, string>;
  at: string;
}

interface QueueContext {
  source: string;
  appVersion?: string;
  platform: string;
  installId: string;
}

const SECRET_PARAMS = 'token|access_token|refresh_token|id_token|code|key|api_key|secret|password|otp';

/** Takes bearer tokens, secret URL parameters and e-mail addresses out of a text. */
export function scrub(text: string): string {
  return text
    .replace(/bearer\s+[A-Za-z0-9._~+/=-]+/gi, 'Bearer [gizli]')
    .replace(new RegExp(`([?&#](?:${SECRET_PARAMS})=)[^&#\\s]*`, 'gi'), '$1[gizli]')
    .replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '[e-posta]');
}

/** The text form of a value: an error's message, a text itself, else JSON, else String. */
export function textForm(v: unknown): string {
  if (v instanceof Error) return v.message;
  if (typeof v === 'string') return v;
  try {
    const json = JSON.stringify(v);
    if (json !== undefined) return json;
  } catch {
    // fall through
  }
  return String(v);
}

export function platformFromAgent(agent = navigator.userAgent): string {
  const a = agent.toLowerCase();
  if (a.includes('firefox')) return 'firefox';
  if (agent.includes('Edg/')) return 'edge';
  if (a.includes('chrome')) return 'chrome';
  if (a.includes('safari')) return 'safari';
  return 'browser';
}

const cut = (s: string, n: number) => Array.from(s).slice(0, n).join('');

// ---- the web queue -----------------------------------------------------------------

let context: QueueContext | undefined;
let buffered: { report: WebReportInput; key?: string }[] = [];
let seen = new Set<string>();
let accepted = 0;
let waiting: UploadReport[] = [];
let flushTimer: ReturnType<typeof setTimeout> | undefined;
let inFlight = false;
let backoff = WEB_BACKOFF_MS;

function prepareContext(c?: Record<string, unknown>): Record<string, string> | undefined {
  if (!c) return undefined;
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(c).slice(0, CONTEXT_ENTRIES)) {
    out[cut(k, CONTEXT_KEY_MAX)] = cut(scrub(textForm(v)), CONTEXT_VALUE_MAX);
  }
  return Object.keys(out).length ? out : undefined;
}

function scheduleFlush(ms: number) {
  if (flushTimer !== undefined) return;
  flushTimer = setTimeout(() => {
    flushTimer = undefined;
    void flush();
  }, ms);
}

/** Queues one report; callers never wait. */
export function addReport(report: WebReportInput, duplicateKey?: string) {
  if (!context) {
    if (buffered.length < BUFFER_LIMIT) {
      buffered.push({ report: { ...report, at: report.at ?? new Date().toISOString() }, key: duplicateKey });
    }
    return;
  }
  if (accepted >= WEB_REPORTS_PER_RUN) return;
  const kind = report.kind ?? 'error';
  const message = cut(scrub(report.message).trim(), MESSAGE_MAX) || 'boş mesaj';
  const detail = report.detail === undefined ? undefined : cut(scrub(report.detail), DETAIL_MAX);
  const code = report.code === undefined ? '' : cut(report.code.trim(), CODE_MAX);
  const key = duplicateKey ?? `${kind}|${code}|${message}`;
  if (seen.has(key)) return;
  seen.add(key);
  accepted++;
  const entry: UploadReport = {
    source: context.source,
    kind,
    ...(code ? { code } : {}),
    message,
    ...(detail !== undefined ? { detail } : {}),
    ...((report.appVersion ?? context.appVersion) ? { appVersion: report.appVersion ?? context.appVersion } : {}),
    platform: report.platform ?? context.platform,
    installId: context.installId,
    ...(prepareContext(report.context) ? { context: prepareContext(report.context) } : {}),
    at: report.at ?? new Date().toISOString(),
  };
  waiting.push(entry);
  scheduleFlush(FLUSH_DELAY_MS);
}

async function flush() {
  if (inFlight || waiting.length === 0) return;
  const taken = waiting;
  waiting = [];
  inFlight = true;
  try {
    await service.sendReports(taken);
    inFlight = false;
    backoff = WEB_BACKOFF_MS;
    if (waiting.length) scheduleFlush(FLUSH_DELAY_MS);
  } catch {
    inFlight = false;
    waiting = [...taken, ...waiting];
    scheduleFlush(backoff);
    backoff = Math.min(backoff * 2, WEB_BACKOFF_MAX_MS);
  }
}

function onOnline() {
  if (waiting.length && !inFlight) {
    if (flushTimer !== undefined) clearTimeout(flushTimer);
    flushTimer = undefined;
    void flush();
  }
}

function onWindowError(e: ErrorEvent) {
  const message = (e.error instanceof Error && e.error.message) || e.message || 'bilinmeyen hata';
  if (message.startsWith('ResizeObserver loop') || (e.message ?? '').startsWith('ResizeObserver loop')) return;
  addReport({
    code: e.error instanceof Error ? e.error.name : undefined,
    message,
    detail: e.error instanceof Error ? e.error.stack : undefined,
    context: e.filename ? { file: `${e.filename}:${e.lineno}` } : undefined,
  });
}

function onRejection(e: PromiseRejectionEvent) {
  const r = e.reason;
  addReport({
    code: r instanceof Error ? r.name : 'UnhandledRejection',
    message: (r instanceof Error && r.message) || (r === undefined || r === null ? 'sebep yok' : textForm(r)),
    detail: r instanceof Error ? r.stack : undefined,
  });
}

/** Starts the web queue once: later calls do nothing. */
export function startWebQueue(c: { source: string; appVersion?: string; platform: string; installId?: string }) {
  if (context) return;
  context = { source: c.source, appVersion: c.appVersion, platform: c.platform, installId: webInstallId(c.installId) };
  window.addEventListener('error', onWindowError);
  window.addEventListener('unhandledrejection', onRejection);
  window.addEventListener('online', onOnline);
  const early = buffered;
  buffered = [];
  for (const b of early) addReport(b.report, b.key);
}

/** A render error of the root. */
export function reportRenderError(hook: 'caught' | 'uncaught' | 'recoverable', error: unknown, componentStack?: string) {
  addReport({
    code: `render.${hook}`,
    message: textForm(error),
    detail: `${error instanceof Error ? (error.stack ?? '') : ''}\n\nbileşen yığını:\n${componentStack ?? ''}`,
  });
}

/** A failed query or mutation that its caller did not expect. */
export function reportFailedRequest(err: unknown, ctx: Record<string, string>) {
  if (err instanceof ApiError) {
    const where = err.request ? `${err.request.method} ${err.request.path}: ` : '';
    addReport({ code: `api.${err.status}.${err.code}`, message: where + err.message, context: ctx });
  } else if (err instanceof NetworkError) {
    const where = err.request ? `${err.request.method} ${err.request.path}: ` : '';
    addReport({ code: 'network', message: where + textForm(err.cause ?? err.message), context: ctx }, 'network');
  } else {
    addReport({
      code: err instanceof Error ? err.name || 'Error' : 'Error',
      message: textForm(err),
      detail: err instanceof Error ? err.stack : undefined,
      context: ctx,
    });
  }
}

/** The UI log sink: warnings and errors become reports. */
export function reportLogLine(level: LogLevel, message: string, detail?: unknown) {
  if (level === 'info') return;
  const parts = detail === undefined ? [message] : [message, textForm(detail)];
  addReport({
    code: `log.${level}`,
    message: parts.join(' ').trim() || 'boş günlük satırı',
    detail: detail instanceof Error ? detail.stack : undefined,
    context: { level },
  });
}

// ---- the native queue ----------------------------------------------------------------

interface QueuedReport {
  id: string;
  kind: string;
  code?: string | null;
  message: string;
  detail?: string | null;
  at: string;
  appVersion?: string | null;
  attachLog?: boolean;
  context?: Record<string, string> | null;
}
interface PendingReports {
  installId: string;
  platform: string;
  reports: QueuedReport[];
}

let running = false;
let again = false;
let nativeTimer: ReturnType<typeof setTimeout> | undefined;
let retryTimer: ReturnType<typeof setTimeout> | undefined;
let nativeBackoff = NATIVE_BACKOFF_MS;

const uiLine = (level: LogLevel, message: string) => void native.logClientLine(level, message);
// An error that ends its own sentence (the network error does) is not given a second full stop.
const sentence = (e: unknown) => textForm(e).replace(/\.+$/, '');

async function sendNative(snapshot: PendingReports, reports: QueuedReport[], version?: string): Promise<boolean> {
  const upload: UploadReport[] = reports.map((r) => ({
    source: 'desktop',
    kind: r.kind,
    ...(r.code ? { code: r.code } : {}),
    message: scrub(r.message ?? ''),
    ...(r.detail ? { detail: scrub(r.detail) } : {}),
    ...((r.appVersion ?? version) ? { appVersion: r.appVersion ?? version } : {}),
    platform: snapshot.platform,
    installId: snapshot.installId,
    ...(r.context ? { context: r.context } : {}),
    at: r.at,
  }));
  let attachment: { note: string; content: string } | undefined;
  try {
    const bundle = (await native.logBundle()) as { content?: unknown } | null;
    const content = typeof bundle?.content === 'string' ? bundle.content : '';
    if (content.trim()) {
      const crash = reports.some((r) => r.attachLog || r.kind !== 'error');
      attachment = { note: crash ? 'çökme' : 'hata', content };
    }
  } catch {
    // no attachment
  }
  try {
    await service.sendReports(upload, attachment);
    return true;
  } catch (e) {
    if (attachment === undefined) {
      uiLine('warn', `hata raporu gönderilemedi: ${sentence(e)}. Kuyrukta kaldı, yeniden denenecek`);
      return false;
    }
    uiLine('warn', `hata raporu günlükle gönderilemedi: ${sentence(e)}. Eksiz deneniyor`);
  }
  try {
    await service.sendReports(upload);
    return true;
  } catch (e) {
    uiLine('warn', `hata raporu gönderilemedi: ${sentence(e)}. Kuyrukta kaldı, yeniden denenecek`);
    return false;
  }
}

function scheduleRetry(version?: string) {
  if (retryTimer !== undefined) return;
  const retry = () => {
    if (retryTimer !== undefined) clearTimeout(retryTimer);
    retryTimer = undefined;
    window.removeEventListener('online', retry);
    void uploadNativeQueue(version);
  };
  retryTimer = setTimeout(retry, nativeBackoff);
  nativeBackoff = Math.min(nativeBackoff * 2, NATIVE_BACKOFF_MAX_MS);
  window.addEventListener('online', retry);
}

/** Uploads what the native queue holds, acknowledging what was sent; one run at a time. */
export async function uploadNativeQueue(version?: string): Promise<void> {
  if (running) {
    again = true;
    return;
  }
  running = true;
  let result: 'empty' | 'sent' | 'failed' = 'empty';
  try {
    const snapshot = (await native.pendingClientReports()) as PendingReports;
    const reports = (snapshot?.reports ?? []).filter((r) => !(r.kind === 'panic' && Date.parse(r.at) >= Math.floor(LOADED_AT / 1000) * 1000));
    if (reports.length) {
      if (await sendNative(snapshot, reports, version)) {
        await native.ackClientReports(reports.map((r) => r.id));
        result = 'sent';
      } else {
        result = 'failed';
      }
    }
  } catch (e) {
    uiLine('warn', `hata raporu kuyruğu işlenemedi: ${textForm(e)}`);
  } finally {
    running = false;
  }
  if (result === 'failed') scheduleRetry(version);
  else nativeBackoff = NATIVE_BACKOFF_MS;
  if (result === 'sent' && again) {
    again = false;
    await uploadNativeQueue(version);
  }
}

/** Sends the log bundle with `note` ("tepsi", "profil"); true when it was sent. */
export async function sendLogBundle(note: string): Promise<boolean> {
  if (!inShell()) return false;
  try {
    const [bundle, version] = await Promise.all([native.logBundle() as Promise<Record<string, unknown> | null>, appVersion()]);
    const content = typeof bundle?.content === 'string' ? bundle.content : '';
    if (!content.trim()) return false;
    await service.sendLogs({
      source: 'desktop',
      installId: String(bundle?.installId ?? ''),
      ...(version ? { appVersion: version } : {}),
      platform: String(bundle?.platform ?? ''),
      note,
      content,
    } as Parameters<typeof service.sendLogs>[0]);
    return true;
  } catch (e) {
    logError('[pelsar] günlük paketi gönderilemedi', e);
    uiLine('error', `günlük paketi gönderilemedi: ${textForm(e)}`);
    return false;
  }
}

/** At boot, inside the shell, without waiting. */
export async function startReports(apiBase: string): Promise<void> {
  if (!inShell()) return;
  addLogSink(reportLogLine);
  const [snapshot, version] = await Promise.all([
    native.pendingClientReports().then(
      (s) => ({ ok: true as const, s: s as PendingReports }),
      (e: unknown) => ({ ok: false as const, e }),
    ),
    appVersion().catch(() => undefined),
  ]);
  if (!snapshot.ok || typeof snapshot.s !== 'object' || snapshot.s === null) {
    startWebQueue({ source: 'desktop', appVersion: version, platform: platformFromAgent() });
    logError('[pelsar] hata raporu kuyruğu okunamadı', snapshot.ok ? 'geçersiz yanıt' : snapshot.e);
    return;
  }
  startWebQueue({ source: 'desktop', appVersion: version, platform: snapshot.s.platform, installId: snapshot.s.installId });
  if (snapshot.s.reports?.length) void uploadNativeQueue(version);
  try {
    await listen('client-report-queued', () => {
      if (nativeTimer !== undefined) return;
      nativeTimer = setTimeout(() => {
        nativeTimer = undefined;
        void uploadNativeQueue(version);
      }, NATIVE_DELAY_MS);
    });
  } catch (e) {
    logError('[pelsar] hata raporu kuyruğu dinlenemedi', e);
  }
  // The log upload is offered on development hosts only.
  if (isDevelopmentHost(apiBase)) void listen('tray:send-logs', () => void sendLogBundle('tepsi'));
}

export function resetReportsForTest() {
  context = undefined;
  buffered = [];
  seen = new Set();
  accepted = 0;
  waiting = [];
  if (flushTimer !== undefined) clearTimeout(flushTimer);
  flushTimer = undefined;
  inFlight = false;
  backoff = WEB_BACKOFF_MS;
  running = false;
  again = false;
  if (nativeTimer !== undefined) clearTimeout(nativeTimer);
  nativeTimer = undefined;
  if (retryTimer !== undefined) clearTimeout(retryTimer);
  retryTimer = undefined;
  nativeBackoff = NATIVE_BACKOFF_MS;
  window.removeEventListener('error', onWindowError);
  window.removeEventListener('unhandledrejection', onRejection);
  window.removeEventListener('online', onOnline);
}
