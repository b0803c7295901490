import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { listen, startRefusalOf, stoppedForLackOfVideo } from './bridge';
import { native } from './commands';
import { addLogSink } from '../app/log';
import { installFakeShell } from '../../e2e/fake-shell.js';

const fake = () => (window as any).__pelsarFake;

beforeEach(() => {
  delete window.__PELSAR__;
  sessionStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('outside the shell', () => {
  it('skips commands and answers their fallbacks', async () => {
    expect(await native.trayActive()).toBe(false);
    expect(await native.streamHostAudio()).toBe('unknown');
    expect(await native.streamHoldFullscreen()).toBe(false);
    expect(await native.updateCheck()).toBeNull();
    expect(await native.streamMetrics()).toBeUndefined();
  });
});

describe('inside the shell', () => {
  it('failures that count as an answer: host audio unknown, tray false, metrics without recent none', async () => {
    installFakeShell({});
    fake().fail('stream_host_audio', 'kanal yok');
    fake().fail('tray_active', 'tepsi yok');
    fake().answer('stream_metrics', { recent: null });
    fake().answer('display_monitors', [{ width: 0, height: 1080 }, { width: 2560, height: 1440, refreshHz: 144 }]);
    expect(await native.streamHostAudio()).toBe('unknown');
    expect(await native.trayActive()).toBe(false);
    expect(await native.streamMetrics()).toBeUndefined();
    expect(await native.displayMonitors()).toEqual([{ width: 2560, height: 1440, refreshHz: 144 }]);
  });

  it('logs every stream_stop with its caller before sending it', async () => {
    installFakeShell({});
    await native.streamStop(true, '127.0.0.5');
    const cmds = fake().calls.map((c: any) => c.command);
    expect(cmds).toEqual(['log_client_line', 'stream_stop']);
    expect(fake().calls[0].args.message).toMatch(/^stream_stop çağrıldı \(endSession=true\): /);
    expect(fake().calls[1].args).toEqual({ endSession: true, host: '127.0.0.5' });
  });

  it('a released listener gets no more events and releasing twice sends one release', async () => {
    const release = vi.fn(async () => {});
    let deliver!: (p: unknown) => void;
    window.__PELSAR__ = { listen: async (_e: string, h: (p: unknown) => void) => ((deliver = h), release) } as never;
    const got: unknown[] = [];
    const stop = await listen('stream:phase', (p) => got.push(p));
    deliver(1);
    stop();
    stop();
    deliver(2);
    await Promise.resolve();
    expect(got).toEqual([1]);
    expect(release).toHaveBeenCalledTimes(1);
  });

  it('a failing release is tried four times, then given up with a warning', async () => {
    vi.useFakeTimers();
    const release = vi.fn(async () => {
      throw new Error('busy');
    });
    window.__PELSAR__ = { listen: async () => release } as never;
    const warnings: string[] = [];
    const drop = addLogSink((level, m) => level === 'warn' && warnings.push(m));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stop = await listen('app:shown', () => {});
    stop();
    await vi.advanceTimersByTimeAsync(50 + 250 + 1000);
    drop();
    expect(release).toHaveBeenCalledTimes(4);
    expect(warnings).toEqual(['[events] app:shown dinleyicisi bırakılamadı']);
  });
});

it.each([
  [-101, true],
  [-1001, true],
  [-100, false],
  [0, false],
  [null, false],
])('stop code %j means no video: %s', (code, yes) => expect(stoppedForLackOfVideo(code)).toBe(yes));

it.each([
  ['makinenin yayın yazılımına ulaşılamadı', 'unreachable'],
  ['başka bir işlem sürüyor', 'busy'],
  ['stream_start: başka bir işlem sürüyor', 'busy'],
  ['eşleştirme başarısız: pairing: failed to pair because the pin was incorrect', 'pairing'],
  ['makinenin kimliği doğrulanamadı', undefined],
  ['eşleştirme bağlantısı koptu: ConnectionReset', undefined],
  ['', undefined],
])('stream_start error %j is the refusal %s', (text, refusal) => expect(startRefusalOf(text)).toBe(refusal));

describe('native commands', () => {
  it('are sent only from the typed wrappers', async () => {
    const fs = await import('node:fs');
    const path = await import('node:path');
    const root = path.resolve(__dirname, '..');
    const files = (fs.readdirSync(root, { recursive: true }) as string[]).filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f));
    const senders = files.filter((f) => {
      const text = fs.readFileSync(path.join(root, f), 'utf8');
      return /import \{[^}]*\binvoke(Quiet)?\b[^}]*\} from '[./]*native\/bridge'|\.invoke(Bytes)?\(/.test(text);
    });
    expect(senders.map((f) => f.split(path.sep).join('/')).sort()).toEqual(['native/bridge.ts', 'native/commands.ts']);
  });
});
