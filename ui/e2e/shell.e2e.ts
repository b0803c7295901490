import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const fakeCalls = (page: any, command: string) => page.evaluate((c: string) => (window as any).__pelsarFake.callsOf(c), command);

describe('boot inside the shell', () => {
  it('hands the bootstrap record to bootstrap_apply and pushes the saved settings', async () => {
    const { page } = await h.newPage({
      shell: {},
      storage: { 'pelsar.stream.audio': '{"volume":0.3,"muted":true}', 'pelsar.stream.clipboard': 'off' },
    });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    await page.waitForFunction(() => (window as any).__pelsarFake.callsOf('bootstrap_apply').length > 0);
    const [apply] = await fakeCalls(page, 'bootstrap_apply');
    expect(apply.args.bootstrap).toEqual({ apiBaseUrl: h.service.url, downloadBaseUrl: `${h.service.url}/downloads` });
    expect((await fakeCalls(page, 'stream_set_audio'))[0].args).toEqual({ volume: 0.3, muted: true });
    expect((await fakeCalls(page, 'stream_set_clipboard_sharing'))[0].args).toEqual({ enabled: false });
    const keypad = (await fakeCalls(page, 'stream_set_keypad'))[0].args;
    expect(keypad.enabled).toBe(false);
    expect(keypad.bindings).toHaveLength(25);
    expect(keypad.bindings[0]).toEqual({ function: 'leftUp', key: 'ArrowUp' });
    expect((await fakeCalls(page, 'update_check')).length).toBe(1);
  });

  it('applies defaults and limits to bad stored settings before pushing them', async () => {
    const { page } = await h.newPage({
      shell: {},
      storage: { 'pelsar.stream.audio': '{"volume":7,"muted":"yes"}', 'pelsar.stream.keypad': '{"preset":"wasd","enabled":true}' },
    });
    await page.goto(h.assetsUrl);
    await page.waitForFunction(() => (window as any).__pelsarFake.callsOf('stream_set_keypad').length > 0);
    expect((await fakeCalls(page, 'stream_set_audio'))[0].args).toEqual({ volume: 1, muted: false });
    const keypad = (await fakeCalls(page, 'stream_set_keypad'))[0].args;
    expect(keypad.enabled).toBe(true);
    expect(keypad.bindings.find((b: any) => b.function === 'a')).toEqual({ function: 'a', key: 'Space' });
  });

  it('shows a clear error screen when neither the shell nor the page has an API address', async () => {
    const { page } = await h.newPage({ shell: { apiBaseUrl: '' } });
    await page.route('**/__pelsar-config.json', (r) => r.fulfill({ status: 404, body: '' }));
    await page.goto(h.assetsUrl);
    await page.getByText('Sunucu adresi bulunamadı').waitFor();
    expect(await page.getByRole('button', { name: 'Google ile devam et' }).count()).toBe(0);
  });

  it('a slow update check shows the checking card until it answers', async () => {
    const { page } = await h.newPage({ shell: { delays: { update_check: 1200 } } });
    await page.goto(h.assetsUrl);
    await page.getByText('Güncellemeler denetleniyor…').waitFor();
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.getByText('Güncellemeler denetleniyor…').count()).toBe(0);
  });
});

describe('closing the main window', () => {
  it('with the tray active hides the window and keeps it open', async () => {
    const { page } = await h.newPage({ shell: { trayActive: true } });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.requestClose())).toBe(false);
    expect(await page.evaluate(() => (window as any).__pelsarFake.windowCalls)).toEqual(['hide']);
    expect(await fakeCalls(page, 'app_exit')).toHaveLength(0);
  });

  it('without a tray starts the quit once, shows the closing overlay and lets a second close through', async () => {
    const { page } = await h.newPage({ shell: { trayActive: false, delays: { app_exit: 60_000 } } });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.requestClose())).toBe(false);
    await page.getByText('Uygulama kapanıyor…').waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.requestClose())).toBe(true);
    expect(await fakeCalls(page, 'app_exit')).toHaveLength(1);
  });

  it('destroys the window itself when app_exit fails', async () => {
    const { page } = await h.newPage({ shell: { trayActive: false, failures: { app_exit: 'kapanamadı' } } });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    await page.evaluate(() => (window as any).__pelsarFake.requestClose());
    await page.waitForFunction(() => (window as any).__pelsarFake.windowCalls.includes('destroy'));
  });
});

describe('realtime and CORS against the fake service', () => {
  it('after events 1..N and a dropped socket the next connection asks with after=N', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(record) } });
    await page.goto(h.assetsUrl);
    await page.getByTestId('balance').waitFor();
    await waitFor(() => h.service.control.socketCount() > 0);
    const first = h.service.log.filter((e: any) => e.method === 'WS').at(-1);
    expect(first.headers['sec-websocket-protocol']).toBe('pelsar.events, pelsar.bearer.<token>');
    let last = 0;
    for (let i = 0; i < 4; i++) last = h.service.control.pushEvent('support.message', { ticketId: 'tk-1' }).id;
    // The last one makes the page fetch its balance again: by then it has taken in all of them.
    const balanceReads = () => h.service.log.filter((e: any) => e.path === '/api/v1/desktop/balance').length;
    const readsBefore = balanceReads();
    last = h.service.control.pushEvent('balance.changed', {}).id;
    await waitFor(() => balanceReads() > readsBefore, 15_000);
    const wsBefore = h.service.log.filter((e: any) => e.method === 'WS').length;
    h.service.control.dropSockets();
    await waitFor(() => h.service.log.filter((e: any) => e.method === 'WS').length > wsBefore, 15_000);
    expect(h.service.log.filter((e: any) => e.method === 'WS').at(-1).query).toBe(`?after=${last}`);
    // while the service refuses the socket the header shows the stale-screen signal; live again it goes away
    await waitFor(() => h.service.control.socketCount() > 0);
    h.service.control.refuseSockets(true);
    h.service.control.dropSockets();
    await page.getByTestId('realtime-signal').waitFor();
    expect(await page.getByTestId('realtime-signal').getAttribute('aria-label')).toBe('Bağlantı kuruluyor. Ekran bayat olabilir.');
    h.service.control.refuseSockets(false);
    await page.getByTestId('realtime-signal').waitFor({ state: 'detached', timeout: 15_000 });
  });

  it('lets the page read retry-after from a cross-origin error answer', async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.assetsUrl}/login`);
    h.service.control.script({ method: 'GET', path: '/api/v1/legal', status: 429, body: { code: 'slow_down', message: 'Yavaş' }, retryAfter: 7 });
    const seen = await page.evaluate(async (api) => {
      const r = await fetch(`${api}/api/v1/legal`, { headers: { accept: 'application/json', 'x-pelsar-client': 'desktop/dev browser' } });
      return [r.status, r.headers.get('retry-after'), (await r.json()).code];
    }, h.service.url);
    expect(seen).toEqual([429, '7', 'slow_down']);
  });
});
