import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, signInThroughUi, waitFor, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const shots = process.env.PELSAR_SHOTS;

describe('sign-in in browser mode', () => {
  it('boots to the sign-in screen, signs in when the service completes the claim, and keeps the session in local storage', async () => {
    const { page } = await h.newPage();
    await page.goto(h.assetsUrl);
    await page.getByText("Pelsár'ye hoş geldin").waitFor({ state: 'visible' });
    // The app icon and the favicon come from the build's rendered icons.
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('img[src="/128x128.png"]');
      return img?.complete && img.naturalWidth === 128;
    });
    expect(await page.evaluate(() => document.querySelector('link[rel="icon"]')?.getAttribute('href'))).toBe('/favicon.ico');
    expect(await page.evaluate(async () => (await fetch('/favicon.ico')).status)).toBe(200);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('tr');
    expect(await page.evaluate(() => document.documentElement.dataset.engine)).toBe('chromium');
    if (shots) await page.screenshot({ path: `${shots}/sign-in.png` });

    const popup = page.waitForEvent('popup');
    await signInThroughUi(page, h.service);
    await popup;
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
    await page.getByTestId('machine-list').waitFor();
    if (shots) await page.screenshot({ path: `${shots}/signed-in.png` });

    const stored = await page.evaluate(() => localStorage.getItem('pelsar.desktop.session'));
    expect(JSON.parse(stored!).token).toMatch(/^tok-/);
    const balanceReq = h.service.log.findLast((e: any) => e.path === '/api/v1/desktop/balance');
    expect(balanceReq.headers['x-pelsar-client']).toBe('desktop/dev browser');
    expect(balanceReq.headers.authorization).toBe(`Bearer ${JSON.parse(stored!).token}`);

    await page.reload();
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();
  });

  it('a claim that answers at once without a session is asked again only after a pause', async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.assetsUrl}/login`);
    const before = h.service.log.length;
    await page.getByRole('button', { name: 'Google ile devam et' }).click();
    await page.getByText('Giriş penceresi bekleniyor…').waitFor();
    await new Promise((r) => setTimeout(r, 2600));
    const claims = h.service.log.slice(before).filter((e: any) => e.path.endsWith('/claim'));
    // The fake answers an unfinished claim within ~250 ms; without the pause this would be ~10.
    expect(claims.length).toBeGreaterThanOrEqual(2);
    expect(claims.length).toBeLessThanOrEqual(3);
    await page.getByRole('button', { name: 'Vazgeç' }).click();
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
  });
});

describe('sign-in failures', () => {
  const cases: [string, (h: Harness) => void, Record<string, unknown> | false, string][] = [
    [
      'the start request answers an error record',
      (h) => h.service.control.script({ method: 'POST', path: '/api/v1/desktop/auth/google/start', status: 503, body: { code: 'down', message: 'Giriş şu an kapalı.' } }),
      false,
      'Giriş şu an kapalı.',
    ],
    [
      'the claim request cannot reach the service',
      // Chromium resends a request once when a kept-alive connection dies, so drop a few.
      (h) => h.service.control.script({ method: 'POST', path: '/api/v1/desktop/auth/google/claim', drop: true, times: 4 }),
      false,
      'Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene.',
    ],
    ['oauth_open refuses the address', () => {}, { failures: { oauth_open: 'beklenmeyen giriş adresi' } }, 'beklenmeyen giriş adresi'],
  ];
  it.each(cases)('%s: the error line shows it and the button is usable again', async (_n, arrange, shell, text) => {
    const { page } = await h.newPage({ shell });
    await page.goto(`${h.assetsUrl}/login`);
    arrange(h);
    await page.getByRole('button', { name: 'Google ile devam et' }).click();
    await page.getByRole('alert').getByText(text).waitFor();
    expect(await page.getByRole('button', { name: 'Google ile devam et' }).isEnabled()).toBe(true);
    if (shell) {
      const finish = await page.evaluate(() => (window as any).__pelsarFake.callsOf('oauth_finish'));
      expect(finish.at(-1).args).toEqual({ windowTitle: null });
    }
  });
});

describe('sign-in inside the shell', () => {
  it('stores the session through session_set, describes the client and signs out through session_clear', async () => {
    const { page } = await h.newPage({ shell: { version: '1.4.2', installId: 'inst-42' } });
    await page.goto(h.assetsUrl);
    await signInThroughUi(page, h.service);
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();

    const calls = await page.evaluate(() => (window as any).__pelsarFake.calls.map((c: any) => c.command));
    expect(calls).toContain('oauth_open');
    expect(calls).toContain('oauth_finish');
    const set = await page.evaluate(() => (window as any).__pelsarFake.callsOf('session_set'));
    expect(set).toHaveLength(1);
    expect(JSON.parse(set[0].args.value).token).toMatch(/^tok-/);
    expect(await page.evaluate(() => localStorage.getItem('pelsar.desktop.session'))).toBeNull();
    const finish = await page.evaluate(() => (window as any).__pelsarFake.callsOf('oauth_finish'));
    expect(finish.at(-1).args).toEqual({ windowTitle: 'Pelsár giriş' });

    const req = h.service.log.findLast((e: any) => e.path === '/api/v1/desktop/balance');
    expect(req.headers['x-pelsar-client']).toBe('desktop/1.4.2 linux kurulum=inst-42');

    // the session survives a reload through session_get
    await page.reload();
    await page.getByTestId('balance').waitFor();

    await page.getByRole('button', { name: 'Bakiye' }).first().click();
    await page.getByRole('button', { name: 'Bilgilerim' }).click();
    await page.getByRole('button', { name: 'Çıkış yap' }).click();
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('session_clear').length)).toBe(1);
    expect(await page.evaluate(() => (window as any).__pelsarFake.secret())).toBeNull();
    expect(h.service.log.some((e: any) => e.path === '/api/v1/auth/logout')).toBe(true);
  });

  it('a secret store slow to save the session leaves the user on the page they went to meanwhile', async () => {
    const { page } = await h.newPage({ shell: { holds: ['session_set'] } });
    await page.goto(h.assetsUrl);
    await signInThroughUi(page, h.service);
    // The session in memory takes the user in while the store has not answered yet.
    await page.getByTestId('machine-list').waitFor();
    await page.locator('[data-testid="machine-card"][data-state="free"]').first().click();
    await page.waitForURL((u) => u.pathname.startsWith('/machines/'));
    const machinePage = new URL(page.url()).pathname;
    await page.evaluate(() => (window as any).__pelsarFake.release('session_set'));
    await page.waitForTimeout(500);
    expect(new URL(page.url()).pathname).toBe(machinePage);
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('session_set').length)).toBe(1);
    // A sign-in that succeeded is finished, not cancelled, when its screen goes.
    const finish = await page.evaluate(() => (window as any).__pelsarFake.callsOf('oauth_finish'));
    expect(finish.map((c: any) => c.args)).toEqual([{ windowTitle: 'Pelsár giriş' }]);
  });

  it('paints the sign-in screen while the secret store has not answered, and goes in when it does', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      shell: { secret: JSON.stringify(record), holds: ['session_get'] },
      storage: { 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) },
    });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('session_get').length)).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.release('session_get'));
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();
    await page.getByTestId('machine-list').waitFor();
    expect(new URL(page.url()).pathname).toBe('/');
  });

  it('a session that arrives after the first screen still opens the page the resume record names', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      shell: { secret: JSON.stringify(record), holds: ['session_get'] },
      storage: { 'pelsar.resume-page': JSON.stringify({ machineId: 'm-002', at: Date.now() }) },
    });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    await page.evaluate(() => (window as any).__pelsarFake.release('session_get'));
    await page.waitForURL((u) => u.pathname === '/machines/m-002');
  });

  it('moves a leftover browser session into the secret store once', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      shell: { secret: null },
      storage: { 'pelsar.desktop.session': JSON.stringify(record) },
    });
    await page.goto(h.assetsUrl);
    await page.getByTestId('balance').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('pelsar.desktop.session'))).toBeNull();
    expect(JSON.parse((await page.evaluate(() => (window as any).__pelsarFake.secret())) as string).token).toBe(record.token);
  });
});

describe('forced sign-out', () => {
  const cases: [string, (h: Harness) => void | Promise<void>, string][] = [
    [
      'a 401 on a request that carried a token',
      (h) => {
        h.service.control.revokeAllTokens();
        h.service.control.pushEvent('balance.changed', {});
      },
      'Oturumun sona erdi. Yeniden giriş yap.',
    ],
    ['a 4401 close with reason renter_blocked', (h) => h.service.control.closeSockets(4401, 'renter_blocked'), 'Hesabın kullanıma kapatıldı.'],
    [
      'the event session.revoked with reason new_login',
      (h) => h.service.control.pushEvent('session.revoked', { reason: 'new_login' }),
      'Hesabına başka bir cihazdan giriş yapıldı. Buradaki oturum kapatıldı.',
    ],
  ];
  it.each(cases)('%s shows its text on the sign-in screen', async (_name, trigger, text) => {
    const { page } = await h.newPage();
    await page.goto(`${h.assetsUrl}/login`);
    await signInThroughUi(page, h.service);
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();
    await waitFor(() => h.service.control.socketCount() > 0);
    await trigger(h);
    await page.getByText(text).waitFor();
    expect(new URL(page.url()).pathname).toBe('/login');
    expect(await page.evaluate(() => localStorage.getItem('pelsar.desktop.session'))).toBeNull();
  });
});
