// Connecting a lease in Chromium with the fake page interface standing in for the native commands.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
let first: any;
beforeAll(async () => {
  h = await startHarness();
  first = { ...h.service.state.leases[0] };
});
afterAll(async () => {
  await h?.close();
});

describe('lease connection', () => {
  it('not ready, lease.ready, a second request, then link, surface, start, PIN and live with activation', async () => {
    const lease = h.service.state.leases[0];
    lease.status = 'pending';
    h.service.control.reset();
    h.service.control.connectionAnswers(lease.id, [{ status: 'not_ready', reason: 'machine_unreachable' }, { status: 'ready' }]);
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      shell: { secret: JSON.stringify(record), answers: { link_prepare: { ufrag: 'u', pass: 'secret-pass', candidates: [], fingerprint: 'f' }, link_start: '127.0.8.1' } },
    });
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    await waitFor(() => h.service.log.some((e) => e.path.endsWith(`/${lease.id}/connection`)));
    await waitFor(() => h.service.control.socketCount() > 0);
    h.service.control.pushEvent('lease.ready', { leaseId: lease.id });
    const calls = () => page.evaluate(() => (window as any).__pelsarFake.calls.map((c: any) => c.command));
    await expect.poll(async () => (await calls()).includes('stream_start')).toBe(true);
    const order = (await calls()).filter((c: string) => ['link_prepare', 'link_start', 'stream_prepare_surface', 'stream_start'].includes(c));
    expect(order).toEqual(['link_prepare', 'link_start', 'stream_prepare_surface', 'stream_start']);
    const start = (await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start')))[0].args.target;
    expect(start).toEqual({ host: '127.0.8.1', width: 1920, height: 1080, fps: 60, bitrateKbps: 20000 });
    expect(h.service.log.filter((e) => e.path.endsWith(`/${lease.id}/connection`))).toHaveLength(2);

    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'pairing', pin: '4821', host: '127.0.8.1' }));
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await waitFor(() => h.service.log.some((e) => e.path.endsWith(`/${lease.id}/activate`)));
    expect(h.service.log.find((e) => e.path.endsWith('/stream-pairing')).body).toEqual({ pin: '4821' });
    await expect.poll(() => page.getByTestId('stream-stage').getAttribute('data-state')).toBe('live');
    // neither the PIN nor the offer's password reaches the native log
    const lines = (await page.evaluate(() => (window as any).__pelsarFake.callsOf('log_client_line'))).map((c: any) => c.args.message).join('\n');
    expect(lines).not.toContain('4821');
    expect(lines).not.toContain('secret-pass');
  });

  it.each([
    ['active', 0],
    ['pending', 1],
  ])('four failed stops of an %s lease fail it with no_video; /cancel sent %i times', async (status, cancels) => {
    const lease = { ...first, status };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.2' } } });
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    for (let i = 0; i < 4; i++)
      await page.evaluate(() =>
        (window as any).__pelsarFake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 3000, fullscreen: false }),
      );
    await waitFor(() => h.service.log.some((e) => e.path.endsWith(`/${lease.id}/connection`)));
    await page.waitForTimeout(500);
    expect(h.service.log.filter((e) => e.path.endsWith(`/${lease.id}/cancel`))).toHaveLength(cancels);
    if (status !== 'active') {
      // cancelled, the lease ends (its state cleared by the end) and leaves the list: the page shows
      // the failure with its reason and the pending outcome, not the summary of an ended rental
      const card = page.getByTestId('failure-card');
      await card.waitFor();
      expect(await card.innerText()).toContain(
        'Bağlantın en düşük bit hızını bile taşımadı. Görüntü gelmiyor ya da donuyor. Kiralama başlatılmadı, ücret alınmadı. Makine serbest bırakıldı.',
      );
      expect(await page.getByTestId('ended-summary').count()).toBe(0);
      await card.getByRole('button', { name: 'Yeniden dene' }).click();
      await page.getByRole('button', { name: / öde ve başlat$/ }).waitFor();
      return;
    }
    // the active lease stays in the list: its card says the rental goes on
    const card = page.getByTestId('failure-card');
    await card.waitFor();
    expect(await card.innerText()).toContain(
      'Bağlantın en düşük bit hızını bile taşımadı. Görüntü gelmiyor ya da donuyor. Kiralaman sürüyor, ödenmiş süren işlemeye devam ediyor.',
    );
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/failure-no-video.png` });
  });

  it('a pending lease whose pairing the machine refused four times ends on the failure card with the pairing reason', async () => {
    const lease = { ...first, status: 'pending' };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      shell: {
        secret: JSON.stringify(record),
        answers: { link_start: '127.0.8.4' },
        failures: { stream_start: 'eşleştirme başarısız: pairing: failed to pair because the pin was incorrect' },
      },
    });
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    // four attempts, 5 s apart; the cancelled lease then leaves the list
    const card = page.getByTestId('failure-card');
    await card.waitFor({ timeout: 30_000 });
    // no word of the streaming software: the machine answered, it refused the pairing
    expect(await card.locator('div').first().innerText()).toBe('Bağlantı kurulamadı');
    expect(await card.locator('p').innerText()).toBe('Kiralama başlatılmadı, ücret alınmadı. Makine serbest bırakıldı.');
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(4);
    expect(h.service.state.leases.some((l: any) => l.id === lease.id)).toBe(false);
    expect(h.service.log.filter((e) => e.path.endsWith(`/${lease.id}/cancel`))).toHaveLength(1);
    expect(await page.getByTestId('ended-summary').count()).toBe(0);
  }, 45_000);

  it('the identity dialog survives Escape and outside clicks; its repair forgets the host and connects again', async () => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.3' } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'identityChanged', host: '127.0.8.3' }));
    const dialog = page.getByTestId('identity-dialog');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(1);
    expect(await dialog.innerText()).toContain('Ödenmiş sürenden');
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/identity-dialog.png` });
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'stopped', code: null, reason: null, frames: 0, bitrateKbps: null, fullscreen: false }));
    await page.getByRole('button', { name: 'Yeniden eşleş ve bağlan' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect((await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_forget_host')))[0].args).toEqual({ host: '127.0.8.3' });
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(2);
  });

  it.each([
    ['tr', 'Süre', '2 sa 15 dk', 'Harcanan', '575,00 ₺'],
    ['en', 'Duration', '2 h 15 min', 'Spent', '575.00 ₺'],
  ])('an ended rental shows its summary (%s)', async (lang, durationLabel, duration, spentLabel, spent) => {
    h.service.state.leases = [{ ...first, status: 'active', autoRenew: false, paidThrough: new Date(Date.now() - 1000).toISOString() }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record) }, storage: { 'pelsar.desktop.lang': lang } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await page.getByTestId('stream-stage').waitFor();
    await waitFor(() => h.service.control.socketCount() > 0);
    h.service.state.summaries[first.id] = { endReason: 'renter', endedAt: new Date().toISOString(), durationMinutes: 135, spentMinor: 57500, refundedMinor: 0 };
    h.service.state.leases = [];
    h.service.control.pushEvent('lease.ended', { leaseId: first.id, machineId: first.machineId });
    const card = page.getByTestId('ended-summary');
    await card.waitFor();
    await expect.poll(() => page.getByTestId('ended-duration').innerText()).toBe(duration);
    expect(await page.getByTestId('ended-spent').innerText()).toBe(spent);
    const text = await card.innerText();
    expect(text).toContain(durationLabel);
    expect(text).toContain(spentLabel);
    if (lang === 'tr') expect(text).toContain('Yenileme kapalı olduğu için kiralama dönem sonunda bitti.');
    expect(text).not.toContain('geri yüklendi');
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/ended-summary-${lang}.png` });
  });

  it('a dialog over the live stream hides the covered surface; closing it places the surface again', async () => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.4' } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    const setCalls = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_surface').length);
    await expect.poll(setCalls).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Bakiye' }).first().click();
    await expect
      .poll(async () => (await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_hide_surface'))).at(-1)?.args)
      .toEqual({ reason: 'overlay açık', covered: true });
    const before = await setCalls();
    await page.keyboard.press('Escape');
    await expect.poll(setCalls).toBeGreaterThan(before);
    const rects = await page.evaluate(() =>
      (window as any).__pelsarFake.calls.filter((c: any) => c.command === 'stream_set_surface' || c.command === 'stream_prepare_surface').map((c: any) => c.args.rect),
    );
    for (const r of rects) expect(r.width >= 64 && r.height >= 64).toBe(true);
    const lines = (await page.evaluate(() => (window as any).__pelsarFake.callsOf('log_client_line'))).map((c: any) => c.args.message);
    expect(lines).toContain('yüzey gösterilecek: yayın canlı');
  });
  it.each([
    ['narrower', { width: 900, height: 640 }],
    ['wider', { width: 1500, height: 950 }],
  ])('a window made %s during the stream moves the surface straight to the new placeholder, never to a box of the old size', async (_n, size) => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.6' } } });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length), { timeout: 15_000 }).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    const placed = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_surface').map((c: any) => c.args.rect));
    await expect.poll(async () => (await placed()).length, { timeout: 15_000 }).toBeGreaterThan(0);
    const stage = () =>
      page.getByTestId('stream-stage').evaluate((el) => {
        const r = el.getBoundingClientRect();
        const k = window.devicePixelRatio || 1;
        return { x: Math.round(r.left * k), y: Math.round(r.top * k), width: Math.round(r.width * k), height: Math.round(r.height * k) };
      });
    const caughtUp = async () => JSON.stringify((await placed()).at(-1)) === JSON.stringify(await stage());
    await expect.poll(caughtUp, { timeout: 15_000 }).toBe(true);
    const before = (await placed()).length;
    await page.setViewportSize(size);
    await expect.poll(async () => (await placed()).length > before && (await caughtUp()), { timeout: 15_000 }).toBe(true);
    expect((await placed()).slice(before)).toEqual([await stage()]);
  });

  it('Alt+F does nothing while connecting; live, stream_set_fullscreen false puts the window itself in fullscreen', async () => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.5', stream_set_fullscreen: false } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyF');
    await page.keyboard.up('Alt');
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen').length)).toBe(0);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyF');
    await page.keyboard.up('Alt');
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.windowCalls)).toContain('fullscreen:true');
    expect((await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen')))[0].args).toEqual({ active: true });
    await page.getByTestId('stage').and(page.locator('[data-fullscreen="true"]')).waitFor();
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyQ');
    await page.keyboard.up('Alt');
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.windowCalls)).toContain('fullscreen:false');
  });

  it('live: a 16:9 stream box, figures from stream_metrics, and with the keyboard captured no typing reaches an input', async () => {
    h.service.state.leases = [{ ...first, status: 'active', activatedAt: new Date(Date.now() - 3723_000).toISOString(), spentMinor: 12550 }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const metrics = { duration_s: 3, recent: { fps: 59.6, latency_ms: 23.4, network_ms: 9, present_ms: 4, decode_ms: 3 } };
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.6', stream_metrics: null } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    expect(await page.getByTestId('fullscreen-button').getAttribute('title')).toBe('Tam ekran — yayın başlayınca');
    await page.getByTestId('fullscreen-button').click({ force: true });
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen').length)).toBe(0);

    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    // no figures yet: pulsing bars, then the rounded values
    await page.getByTestId('stat-fps').locator('.animate-pulse').waitFor();
    await page.evaluate((m) => (window as any).__pelsarFake.answer('stream_metrics', m), metrics);
    await expect.poll(() => page.getByTestId('stat-fps').innerText()).toBe('60');
    expect(await page.getByTestId('stat-latency').innerText()).toBe('23 ms');
    // the picture stands still: no picture in the last second, so no latency is current
    await page.evaluate((m) => (window as any).__pelsarFake.answer('stream_metrics', m), { ...metrics, recent: { ...metrics.recent, fps: 0, latency_ms: 0 } });
    await expect.poll(() => page.getByTestId('stat-fps').innerText(), { timeout: 3000 }).toBe('0');
    expect(await page.getByTestId('stat-latency').innerText()).toBe('—');
    await page.evaluate((m) => (window as any).__pelsarFake.answer('stream_metrics', m), metrics);
    await expect.poll(() => page.getByTestId('stat-latency').innerText(), { timeout: 3000 }).toBe('23 ms');
    expect(await page.getByTestId('lease-elapsed').innerText()).toMatch(/^1:02:0[3-9]$/);
    expect(await page.getByTestId('lease-spent').innerText()).toBe('125,50 ₺');
    const box = (await page.getByTestId('stream-stage').boundingBox())!;
    expect(Math.abs(box.height - Math.round((box.width * 9) / 16))).toBeLessThanOrEqual(1);
    expect(await page.getByTestId('fullscreen-button').getAttribute('title')).toBe('Tam ekran (Alt + F)');

    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/stream-header.png` });
    await page.getByRole('button', { name: 'Bu makineye kendi adını ver' }).click();
    const input = page.getByRole('dialog').getByRole('textbox');
    await input.fill('');
    await input.focus();
    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:capture', true));
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).not.toBe('INPUT');
    await input.focus();
    await page.keyboard.type('abc');
    await page.keyboard.press('Escape');
    expect(await input.inputValue()).toBe('');
    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:capture', false));
    await input.focus();
    await page.keyboard.type('abc');
    expect(await input.inputValue()).toBe('abc');
  });

  it.each([
    [600, 38],
    [1080, 57],
    [2160, 114],
  ])('fullscreen banners on a %i-line screen: hint, connecting status over it, and the hint dismissed for good', async (lines, height) => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ screen: { width: 1920, height: lines }, shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.7', stream_set_fullscreen: true } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    const overlays = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_overlay').map((c: any) => c.args.headers));
    const clears = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_clear_overlay').length);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyF');
    await page.keyboard.up('Alt');
    await expect.poll(async () => (await overlays()).length).toBe(1);
    expect((await overlays())[0]).toMatchObject({ 'x-height': String(height), 'x-dismissable': '1', 'x-windowed': '0' });
    // straight alpha: inside the neutral banner the fill is rgba(0, 0, 0, 0.78)
    const pixel = await page.evaluate(() => {
      const o = (window as any).__pelsarFake.overlay();
      const at = (Math.floor(o.height / 2) * o.width + 4) * 4;
      return [o.body.byteLength === o.width * o.height * 4, ...Array.from(o.body.slice(at, at + 4) as Uint8Array)];
    });
    expect(pixel).toEqual([true, 0, 0, 0, 199]);
    if (process.env.PELSAR_SHOTS && lines === 1080) {
      await page.evaluate(() => {
        const o = (window as any).__pelsarFake.overlay();
        const c = document.createElement('canvas');
        c.width = o.width;
        c.height = o.height;
        c.id = 'banner-shot';
        c.style.cssText = 'position:fixed;top:10px;left:10px;z-index:9999;background:#3a6';
        c.getContext('2d')!.putImageData(new ImageData(new Uint8ClampedArray(o.body), o.width, o.height), 0, 0);
        document.body.appendChild(c);
      });
      await page.locator('#banner-shot').screenshot({ path: `${process.env.PELSAR_SHOTS}/banner-hint.png` });
      await page.evaluate(() => document.getElementById('banner-shot')?.remove());
    }

    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'connecting', detail: '' }));
    await expect.poll(async () => (await overlays()).length).toBe(2);
    expect((await overlays())[1]).toMatchObject({ 'x-dismissable': '0', 'x-windowed': '0' });
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await expect.poll(async () => (await overlays()).length).toBe(3);
    expect((await overlays())[2]).toMatchObject({ 'x-dismissable': '1' });

    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:hotkey', 'dismiss-fullscreen-hint'));
    await expect.poll(clears).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:hotkey', 'exit-fullscreen'));
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen').length)).toBe(2);
    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:hotkey', 'enter-fullscreen'));
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen').length)).toBe(3);
    await page.waitForTimeout(100);
    expect(await overlays()).toHaveLength(3);
  });

  it('a window hidden to the tray mid-stream stops the stream, and connects again as soon as it is shown', async () => {
    h.service.state.leases = [{ ...first, status: 'active' }];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), trayActive: true, answers: { link_start: '127.0.8.9' } } });
    const fake = (command: string) => page.evaluate((c) => (window as any).__pelsarFake.callsOf(c).length, command);
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => fake('stream_start')).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await page.getByTestId('stat-fps').waitFor();

    expect(await page.evaluate(() => (window as any).__pelsarFake.requestClose())).toBe(false);
    expect(await page.evaluate(() => (window as any).__pelsarFake.windowCalls)).toContain('hide');
    await expect.poll(() => fake('stream_stop')).toBeGreaterThan(0);
    await page.waitForTimeout(500);
    expect(await fake('stream_start')).toBe(1); // hidden: nothing connects

    // "Uygulamayı aç" in the tray shows the window; the page hears it and connects at once
    await page.evaluate(() => (window as any).__pelsarFake.emit('app:shown', null));
    await expect.poll(() => fake('stream_start'), { timeout: 3000 }).toBe(2);
    await page.getByText('Bağlanıyor…').waitFor();
  });

  it('the end dialog: a failure keeps it open with its text; forfeit_required switches to the paid-time text, ending then forfeits and shows the summary', async () => {
    const lease = { ...first, status: 'active', autoRenew: false, paidThrough: new Date(Date.now() - 60_000).toISOString(), spentMinor: 4000 };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.8' } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await page.getByTestId('end-button').click();
    const dialog = page.getByTestId('end-dialog');
    expect(await page.getByTestId('end-text').innerText()).toBe('Oturum kapanacak ve kiralama sona erecek.');
    // the buttons stand at the right, as in every other dialog: the last one ends where the text does
    const panel = (await page.getByRole('dialog').boundingBox())!;
    const last = (await page.getByRole('button', { name: 'Bitir', exact: true }).boundingBox())!;
    const cancel = (await page.getByRole('dialog').getByRole('button', { name: 'Vazgeç' }).boundingBox())!;
    expect(Math.abs(panel.x + panel.width - (last.x + last.width) - 25)).toBeLessThanOrEqual(1); // the padding and the border
    expect(cancel.x).toBeGreaterThan(panel.x + panel.width / 2);
    expect(await dialog.innerText()).toContain('40,00 ₺');
    const endPath = `/api/v1/desktop/leases/${lease.id}/end`;
    h.service.control.script({ method: 'POST', path: endPath, status: 500, body: { code: 'internal', message: 'x' } });
    await page.getByRole('button', { name: 'Bitir', exact: true }).click();
    await expect.poll(() => page.getByTestId('end-text').innerText()).toBe('Kiralama bitirilemedi. Oturum hâlâ açık. Bağlantını kontrol edip tekrar dene.');

    // the service knows of paid time the page did not
    h.service.control.script({ method: 'POST', path: endPath, status: 409, body: { code: 'forfeit_required', message: 'x' } });
    await page.getByRole('button', { name: 'Bitir', exact: true }).click();
    await expect.poll(() => page.getByTestId('end-text').innerText()).toContain('Yenileme kapalı');
    expect(await page.getByRole('button', { name: 'Dönem sonunda bitir' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Şimdi bitir' }).click();
    await page.getByTestId('ended-summary').waitFor();
    const ends = h.service.log.filter((e) => e.path.endsWith('/end'));
    expect(ends.map((e) => e.body ?? null)).toEqual([null, null, { forfeit: true }]);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_stop').length)).toBeGreaterThan(0);
  });

  it('with paid time left and renewal on, the end dialog offers ending at the period end, which turns renewal off', async () => {
    const lease = { ...first, status: 'active', autoRenew: true, paidThrough: new Date(Date.now() + 2 * 3600_000 + 5 * 60_000).toISOString() };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.9' } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await page.getByTestId('end-button').click();
    expect(await page.getByTestId('end-text').innerText()).toContain('2 saat 4 dakika');
    await page.getByRole('button', { name: 'Dönem sonunda bitir' }).click();
    await page.getByTestId('end-dialog').waitFor({ state: 'detached' });
    expect(h.service.log.filter((e) => e.path.endsWith('/renewal')).map((e) => e.body)).toEqual([{ autoRenew: false }]);
    expect(h.service.log.filter((e) => e.path.endsWith('/end'))).toHaveLength(0);
  });

  it('fullscreen ends when the announced end moves, and once more a minute before it', async () => {
    const lease = { ...first, status: 'active', scheduledEndAt: new Date(Date.now() + 3600_000).toISOString() };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.10', stream_set_fullscreen: true } } });
    // The page's clock runs on, and is moved on to the last minute when the case wants it there.
    await page.clock.install();
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await waitFor(() => h.service.control.socketCount() > 0);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    const fullscreenCalls = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_fullscreen').map((c: any) => c.args.active));
    const altF = async () => {
      await page.keyboard.down('Alt');
      await page.keyboard.press('KeyF');
      await page.keyboard.up('Alt');
    };
    await altF();
    await expect.poll(fullscreenCalls).toEqual([true]);
    // the end moves to 90 s from now: fullscreen ends for the change, and again once the last minute begins
    const pageNow = await page.evaluate(() => Date.now());
    h.service.state.leases[0].scheduledEndAt = new Date(pageNow + 90_000).toISOString();
    h.service.control.pushEvent('lease.updated', { leaseId: lease.id, machineId: lease.machineId });
    await expect.poll(fullscreenCalls).toEqual([true, false]);
    await altF();
    await expect.poll(fullscreenCalls).toEqual([true, false, true]);
    await page.waitForTimeout(300);
    expect(await fullscreenCalls()).toEqual([true, false, true]);  // not before the last minute
    await page.clock.fastForward(31_000);
    await expect.poll(fullscreenCalls).toEqual([true, false, true, false]);
    // only once per announced end
    await altF();
    await expect.poll(fullscreenCalls).toEqual([true, false, true, false, true]);
    await page.waitForTimeout(300);
    expect(await fullscreenCalls()).toEqual([true, false, true, false, true]);
  });

  it('in fullscreen a renewal shortfall sends the warning banner over the hint; leaving fullscreen clears the overlay', async () => {
    h.service.state.balanceMinor = 1000;
    const lease = { ...first, status: 'active', autoRenew: true, billingPeriod: 'hour', nextBillingPeriod: 'hour', periodRateMinor: 5000, nextPeriodRateMinor: 5000, paidThrough: new Date(Date.now() + 9 * 60_000 - 1000).toISOString() };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ screen: { width: 1920, height: 1080 }, shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.11', stream_set_fullscreen: true } } });
    await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
    await page.getByTestId('shortfall-chip').waitFor();
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyF');
    await page.keyboard.up('Alt');
    const overlays = () => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_overlay').map((c: any) => c.args.headers));
    await expect.poll(async () => (await overlays()).length).toBeGreaterThan(0);
    expect((await overlays())[0]).toMatchObject({ 'x-dismissable': '0', 'x-windowed': '0' });
    // warning tone: the border is max(1, round(1.5)) = 2 px and the fill rgba(20, 10, 2, 0.86)
    const pixel = await page.evaluate(() => {
      const o = (window as any).__pelsarFake.overlay();
      const at = (Math.floor(o.height / 2) * o.width + 4) * 4;
      return Array.from(o.body.slice(at, at + 4) as Uint8Array);
    });
    expect(pixel).toEqual([20, 10, 2, 219]);
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyF');
    await page.keyboard.up('Alt');
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_clear_overlay').length)).toBe(1);
  });
});
