import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../e2e/fake-shell.js';
import { ApiError, configureClient, NetworkError } from '../api/client';
import {
  addReport,
  reportFailedRequest,
  resetReportsForTest,
  scrub,
  sendLogBundle,
  startWebQueue,
  uploadNativeQueue,
  WEB_REPORTS_PER_RUN,
} from './reports';

const fake = () => (window as any).__pelsarFake;
type Post = { path: string; body: any };
let posts: Post[] = [];
let answer: (path: string, body: any) => number = () => 204;

beforeEach(() => {
  vi.useFakeTimers();
  resetReportsForTest();
  delete window.__PELSAR__;
  posts = [];
  answer = () => 204;
  configureClient({ baseUrl: 'http://api.test' });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const path = url.replace(/^http:\/\/api\.test(\/api\/v1)?/, '');
    const body = JSON.parse(String(init.body));
    posts.push({ path, body });
    const status = answer(path, body);
    return new Response(status === 204 ? null : JSON.stringify({ code: 'x', message: 'olmadı' }), { status });
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const start = () => startWebQueue({ source: 'desktop', appVersion: '0.1.69', platform: 'linux', installId: 'install-0001' });
const sent = () => posts.filter((p) => p.path === '/clients/reports').flatMap((p) => p.body.reports);

describe('web report queue', () => {
  it('takes 20 distinct reports a run; a repeat is dropped without counting', async () => {
    start();
    addReport({ code: 'x', message: 'aynı' });
    addReport({ code: 'x', message: 'aynı' });
    for (let i = 0; i < WEB_REPORTS_PER_RUN; i++) addReport({ message: `hata ${i}` });
    await vi.advanceTimersByTimeAsync(1000);
    const reports = sent();
    expect(reports).toHaveLength(20);
    expect(reports[0]).toEqual({
      source: 'desktop',
      kind: 'error',
      code: 'x',
      message: 'aynı',
      appVersion: '0.1.69',
      platform: 'linux',
      installId: 'install-0001',
      at: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/),
    });
    expect(reports.at(-1).message).toBe('hata 18');
  });

  it('two network failures make one report; a 500 names its request', async () => {
    start();
    reportFailedRequest(new NetworkError(new TypeError('Failed to fetch'), { method: 'GET', path: '/desktop/leases' }), { query: 'active-leases' });
    reportFailedRequest(new NetworkError(new TypeError('Failed to fetch'), { method: 'GET', path: '/desktop/me' }), { query: 'profile' });
    reportFailedRequest(new ApiError(500, 'boom', 'Patladı', undefined, undefined, { method: 'GET', path: '/desktop/me' }), { query: 'profile' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent().map((r) => [r.code, r.message, r.context])).toEqual([
      ['network', 'GET /desktop/leases: Failed to fetch', { query: 'active-leases' }],
      ['api.500.boom', 'GET /desktop/me: Patladı', { query: 'profile' }],
    ]);
  });

  it.each([
    ['Authorization: Bearer abc.DEF_1-2~+/=', 'Authorization: Bearer [gizli]'],
    ['bearer   xyz123', 'Bearer [gizli]'],
    ['https://x/cb?lang=tr&token=s3cr3t#frag', 'https://x/cb?lang=tr&token=[gizli]#frag'],
    ['GET /a?code=123&state=ok', 'GET /a?code=[gizli]&state=ok'],
    ['yaz: ali.veli+test@ornek.com.tr', 'yaz: [e-posta]'],
  ])('scrubs %s', (raw, clean) => {
    expect(scrub(raw)).toBe(clean);
  });

  it('ignores ResizeObserver loop errors and keeps others with their file', async () => {
    start();
    window.dispatchEvent(new ErrorEvent('error', { message: 'ResizeObserver loop completed with undelivered notifications.' }));
    window.dispatchEvent(new ErrorEvent('error', { message: 'x', error: new TypeError('kırıldı'), filename: 'index.js', lineno: 7 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent().map((r) => [r.code, r.message, r.context])).toEqual([['TypeError', 'kırıldı', { file: 'index.js:7' }]]);
  });

  it('retries a failing flush after 5, 10 and 20 s; a success resets the delay', async () => {
    start();
    answer = () => 503;
    addReport({ message: 'bir' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(posts).toHaveLength(1);
    for (const wait of [5000, 10000, 20000]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      const before = posts.length;
      await vi.advanceTimersByTimeAsync(1);
      expect(posts.length).toBe(before + 1);
    }
    answer = () => 204;
    await vi.advanceTimersByTimeAsync(40000);
    const count = posts.length;
    answer = () => 503;
    addReport({ message: 'iki' });
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(posts.length).toBe(count + 2);
  });

  it('reports made before the start wait in the buffer', async () => {
    addReport({ message: 'erken' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(posts).toHaveLength(0);
    start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent().map((r) => r.message)).toEqual(['erken']);
  });
});

describe('native report upload', () => {
  const queued = (over: Record<string, unknown>) => ({
    id: 'r1',
    kind: 'error',
    code: 'navigation',
    message: 'token=abc gitti',
    detail: null,
    at: '2020-01-01T00:00:00Z',
    appVersion: null,
    attachLog: false,
    context: null,
    ...over,
  });

  it('holds back a panic of this run, resends without the log when refused with it, acks by id', async () => {
    installFakeShell({
      answers: {
        pending_client_reports: {
          installId: 'install-0001',
          platform: 'linux',
          reports: [
            queued({ id: 'r1', message: 'Bearer abc kaçtı' }),
            queued({ id: 'r2', kind: 'panic', at: '2999-01-01T00:00:00Z' }),
          ],
        },
        log_bundle: { installId: 'install-0001', platform: 'linux', content: 'günlük satırları' },
      },
    });
    answer = (_p, body) => (body.attachment ? 413 : 204);
    await uploadNativeQueue('0.1.69');
    const reportPosts = posts.filter((p) => p.path === '/clients/reports');
    expect(reportPosts).toHaveLength(2);
    expect(reportPosts[0].body.attachment).toEqual({ note: 'hata', content: 'günlük satırları' });
    expect(reportPosts[1].body.attachment).toBeUndefined();
    expect(reportPosts[1].body.reports.map((r: any) => [r.message, r.appVersion])).toEqual([['Bearer [gizli] kaçtı', '0.1.69']]);
    expect(fake().callsOf('ack_client_reports').map((c: any) => c.args)).toEqual([{ ids: ['r1'] }]);
    expect(fake().callsOf('log_client_line').map((c: any) => c.args.message)).toEqual([
      expect.stringMatching(/^hata raporu günlükle gönderilemedi: .*\. Eksiz deneniyor$/),
    ]);
  });

  it('an error that ends in a full stop gets no second one in the log lines', async () => {
    installFakeShell({
      answers: {
        pending_client_reports: { installId: 'i', platform: 'linux', reports: [queued({})] },
        log_bundle: { installId: 'i', platform: 'linux', content: 'satır' },
      },
    });
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    await uploadNativeQueue('0.1.69');
    const network = 'Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene.';
    expect(new NetworkError(new Error('x')).message).toBe(network);
    expect(fake().callsOf('log_client_line').map((c: any) => c.args.message)).toEqual([
      'hata raporu günlükle gönderilemedi: Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene. Eksiz deneniyor',
      'hata raporu gönderilemedi: Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene. Kuyrukta kaldı, yeniden denenecek',
    ]);
  });

  it('a blank log file gives no attachment, and the log upload sends nothing', async () => {
    installFakeShell({
      answers: {
        pending_client_reports: { installId: 'i', platform: 'linux', reports: [queued({ attachLog: true })] },
        log_bundle: { installId: 'i', platform: 'linux', content: '  \n' },
      },
    });
    await uploadNativeQueue('0.1.69');
    expect(posts[0].body.attachment).toBeUndefined();
    expect(await sendLogBundle('tepsi')).toBe(false);
    expect(posts.filter((p) => p.path === '/clients/logs')).toHaveLength(0);
    fake().answer('log_bundle', { installId: 'i', platform: 'linux', content: 'satır' });
    expect(await sendLogBundle('tepsi')).toBe(true);
    expect(posts.at(-1)).toEqual({
      path: '/clients/logs',
      body: { source: 'desktop', installId: 'i', appVersion: '0.9.0', platform: 'linux', note: 'tepsi', content: 'satır' },
    });
  });

  it('a failed upload is retried after 30 s, then 60 s', async () => {
    installFakeShell({
      answers: { pending_client_reports: { installId: 'i', platform: 'linux', reports: [queued({})] }, log_bundle: null },
    });
    answer = () => 503;
    await uploadNativeQueue('0.1.69');
    expect(posts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30000);
    expect(posts).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(59999);
    expect(posts).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(posts).toHaveLength(3);
    expect(fake().callsOf('ack_client_reports')).toHaveLength(0);
  });
});
