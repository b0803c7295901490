import { beforeEach, describe, expect, it, vi } from 'vitest';
import { apiBaseAndDescription, clientDescription, earliestLease, installCloseHandler, resolveApiBase } from './boot';
import type { PelsarPageInterface } from '../native/pageInterface';
import { installFakeShell } from '../../e2e/fake-shell.js';
import type { Lease } from '../api/records';

beforeEach(() => {
  delete window.__PELSAR__;
  sessionStorage.clear();
  vi.unstubAllGlobals();
});

const lease = (id: string, startedAt: string | null) => ({ id, machineId: `m-${id}`, startedAt }) as Lease;

describe('boot', () => {
  it('opens the lease started first; missing times last, equal times to the smaller id', () => {
    expect(earliestLease([lease('b', '2025-01-01T10:00:00Z'), lease('a', '2025-01-01T10:00:00Z')])?.id).toBe('a');
    expect(earliestLease([lease('a', null), lease('b', 'garbage'), lease('c', '2025-02-01T00:00:00Z')])?.id).toBe('c');
    expect(earliestLease([])).toBeUndefined();
  });

  it.each([
    [{ version: '2.0.1', installId: 'abc' }, 'desktop/2.0.1 linux kurulum=abc'],
    [{ version: null }, 'desktop/unknown'],
  ])('describes the client in the shell: %j', async (cfg, text) => {
    installFakeShell(cfg);
    expect(await clientDescription()).toBe(text);
  });

  it('leaves the install id out when client_install_id fails, and says dev browser outside the shell', async () => {
    expect(await clientDescription()).toBe('desktop/dev browser');
    installFakeShell({ version: '2.0.1' });
    (window as any).__pelsarFake.fail('client_install_id', 'yok');
    expect(await clientDescription()).toBe('desktop/2.0.1 linux');
  });

  it('finds the API base: shell first, then the config file, then (browser only) the development default', async () => {
    const config = vi.fn(async () => new Response(JSON.stringify({ apiBaseUrl: 'https://from-file' })));
    vi.stubGlobal('fetch', config);
    installFakeShell({ apiBaseUrl: 'https://from-shell' });
    expect(await resolveApiBase()).toBe('https://from-shell');
    (window as any).__pelsarFake.fail('app_config', 'x');
    expect(await resolveApiBase()).toBe('https://from-file');
    vi.stubGlobal('fetch', async () => new Response('nope', { status: 404 }));
    expect(await resolveApiBase()).toBeUndefined();
    delete window.__PELSAR__;
    expect(await resolveApiBase()).toBe('http://127.0.0.1:3001');
  });
});

// A page interface that answers nothing until the test does: what boot asks before any answer.
function heldShell() {
  const held = new Map<string, (value: unknown) => void>();
  const hold = (name: string) => new Promise((resolve) => held.set(name, resolve));
  window.__PELSAR__ = {
    invoke: (command: string) => hold(command),
    listen: (event: string) => hold(`listen ${event}`),
    app: { version: () => hold('version') },
    window: { onCloseRequested: () => hold('close handler'), onFocusChanged: () => hold('focus handler') },
  } as unknown as PelsarPageInterface;
  return held;
}

describe('boot round trips', () => {
  it('asks the API base, the version and the install id at once', async () => {
    const held = heldShell();
    const facts = apiBaseAndDescription();
    await vi.waitFor(() => expect([...held.keys()].sort()).toEqual(['app_config', 'client_install_id', 'version']));
    held.get('version')!('2.0.1');
    held.get('client_install_id')!('abc');
    held.get('app_config')!({ apiBaseUrl: 'https://api' });
    expect(await facts).toEqual(['https://api', 'desktop/2.0.1 linux kurulum=abc']);
  });

  it('asks the tray flag while the close handler is installed, and is done when both are', async () => {
    const held = heldShell();
    let done = false;
    const installing = installCloseHandler().then(() => (done = true));
    await vi.waitFor(() => expect([...held.keys()].sort()).toEqual(['close handler', 'tray_active']));
    held.get('close handler')!(() => {});
    await Promise.resolve();
    expect(done).toBe(false);
    held.get('tray_active')!(true);
    await installing;
    expect(done).toBe(true);
  });

  it('asks the boot update check while the close handler is installed', async () => {
    const held = heldShell();
    document.body.innerHTML = '<div id="root"></div>';
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('offline');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    // A module graph of its own: this boot stays waiting for the held answers.
    vi.resetModules();
    const { boot } = await import('./boot');
    void boot();
    await vi.waitFor(() => expect(held.has('app_config')).toBe(true));
    held.get('app_config')!({ apiBaseUrl: 'https://api' });
    held.get('version')!('2.0.1');
    held.get('client_install_id')!('abc');
    await vi.waitFor(() => expect(held.has('close handler')).toBe(true));
    await vi.waitFor(() => expect(held.has('update_check')).toBe(true));
    expect(held.has('tray_active')).toBe(true);
  });
});

describe('bootstrap', () => {
  it('keeps the first success, shares a running request and lets a later call retry a failure', async () => {
    const { configureClient } = await import('../api/client');
    const { loadBootstrap } = await import('./boot');
    configureClient({ baseUrl: 'http://api.test' });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let n = 0;
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      n++;
      expect(url).toBe('http://api.test/bootstrap');
      expect(init.headers).toEqual({ accept: 'application/json' });
      return n === 1 ? new Response('down', { status: 503 }) : new Response('{"apiBaseUrl":"a","downloadBaseUrl":"d"}');
    });
    expect(await loadBootstrap()).toBeUndefined();
    const [a, b] = await Promise.all([loadBootstrap(), loadBootstrap()]);
    expect(a).toEqual({ apiBaseUrl: 'a', downloadBaseUrl: 'd' });
    expect(b).toBe(a);
    expect(await loadBootstrap()).toBe(a);
    expect(n).toBe(2);
  });
});
