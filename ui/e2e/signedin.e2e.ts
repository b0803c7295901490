// The signed-in shell with the fake page interface: stage, lease tabs, switch hotkeys, tray and quit.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const HOUR = 3_600_000;
function lease(n: number, over: Record<string, unknown> = {}) {
  const m = h.service.state.machines[n - 1];
  return {
    id: `l-${n}`,
    machineId: m.id,
    machineName: `Makine ${n}`,
    machineNickname: null,
    role: 'renter',
    status: 'pending',
    startedAt: new Date(Date.now() - n * 60_000).toISOString(),
    activatedAt: null,
    paidThrough: null,
    scheduledEndAt: null,
    autoRenew: true,
    billingPeriod: 'hour',
    nextBillingPeriod: 'hour',
    periodRateMinor: 1000,
    nextPeriodRateMinor: 1000,
    participants: [],
    guest: null,
    ...over,
  };
}

beforeEach(() => {
  h.service.state.leases = [];
  h.service.control.reset();
});

const SHOTS = process.env.PELSAR_SHOTS;
async function open(opts: { storage?: Record<string, string>; shell?: Record<string, unknown>; viewport?: { width: number; height: number } } = {}) {
  const record = h.service.control.issueToken();
  const { page } = await h.newPage({
    shell: { secret: JSON.stringify(record), ...opts.shell },
    storage: { 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }), ...opts.storage },
  });
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  await page.goto(h.assetsUrl);
  await page.getByTestId('filter-bar').waitFor();
  return page;
}
const calls = (page: Page, command: string) => page.evaluate((c) => (window as any).__pelsarFake.callsOf(c), command);
const lastArgs = async (page: Page, command: string) => (await calls(page, command)).at(-1)?.args;
const path = (page: Page) => new URL(page.url()).pathname;
/** Holds the modifiers, presses the key, lets go in reverse order. */
async function chord(page: Page, mods: string[], key: string) {
  for (const m of mods) await page.keyboard.down(m);
  await page.keyboard.press(key);
  for (const m of [...mods].reverse()) await page.keyboard.up(m);
}

describe('signed-in shell', () => {
  it('scales the stage to the window, exactly 1 close to the design size', async () => {
    const page = await open({ viewport: { width: 1064, height: 808 } });
    expect(await page.getByTestId('stage').getAttribute('data-scale')).toBe('1');
    await page.setViewportSize({ width: 2108, height: 1600 });
    await expect.poll(() => page.getByTestId('stage').getAttribute('data-scale')).toBe('2');
  });

  it('sends the switch count: 0 for one lease, 9 for twelve; Alt+9 opens the ninth in saved order', async () => {
    h.service.state.leases = [lease(1)];
    let page = await open();
    await page.getByTestId('lease-tab').first().waitFor();
    await expect.poll(async () => (await lastArgs(page, 'stream_set_lease_switch'))?.count).toBe(0);
    await chord(page, ['Alt'], 'Digit1');
    expect(path(page)).toBe('/');

    h.service.state.leases = Array.from({ length: 12 }, (_, i) => lease(i + 1));
    const saved = ['l-12', 'l-11', 'l-10', 'l-9', 'l-8', 'l-7', 'l-6', 'l-5', 'l-4', 'l-3', 'l-2', 'l-1'];
    page = await open({ storage: { 'pelsar.lease.order': JSON.stringify(saved) } });
    await page.getByTestId('lease-list-button').waitFor();
    await expect.poll(async () => (await lastArgs(page, 'stream_set_lease_switch'))?.count).toBe(9);
    await chord(page, ['Alt'], 'Digit9');
    await expect.poll(() => path(page)).toBe(`/machines/${h.service.state.machines[3].id}`);
    const lines = (await calls(page, 'log_client_line')).map((c: any) => c.args.message);
    expect(lines).toContain('kiralama geçiş kısayolu arayüzde (Alt+9)');

    // AltGr and Ctrl+Alt never switch; a held Alt+1 switches once
    await chord(page, ['AltRight'], 'Digit1');
    await chord(page, ['Control', 'Alt'], 'Digit1');
    await page.waitForTimeout(100);
    expect(path(page)).toBe(`/machines/${h.service.state.machines[3].id}`);
    await page.keyboard.down('Alt');
    await page.keyboard.down('Digit1');
    await page.keyboard.down('Digit1');
    await page.keyboard.down('Digit1');
    await page.keyboard.up('Digit1');
    await page.keyboard.up('Alt');
    await expect.poll(() => path(page)).toBe(`/machines/${h.service.state.machines[11].id}`);
    const switches = (await calls(page, 'log_client_line')).filter((c: any) => c.args.message.includes('(Alt+1)'));
    expect(switches).toHaveLength(1);
    await page.getByTestId('lease-list-button').click();
    await page.getByTestId('lease-list').waitFor();
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/shell-lease-list.png` });
  });

  it('a 5 px drag opens the tab, 6 px reorders and stores it, focus loss abandons', async () => {
    h.service.state.leases = [lease(1), lease(2), lease(3)];
    const page = await open();
    const tabs = page.getByTestId('lease-tab');
    await tabs.nth(2).waitFor();
    const order = () => tabs.evaluateAll((els) => els.map((e) => e.getAttribute('data-lease')));
    expect(await order()).toEqual(['l-3', 'l-2', 'l-1']);
    const box = async (i: number) => (await tabs.nth(i).boundingBox())!;

    let b = await box(0);
    await page.mouse.move(b.x + 10, b.y + 10);
    await page.mouse.down();
    await page.mouse.move(b.x + 15, b.y + 10);
    await page.mouse.up();
    await expect.poll(() => path(page)).toBe(`/machines/${h.service.state.machines[2].id}`);
    expect(await page.evaluate(() => localStorage.getItem('pelsar.lease.order'))).toBeNull();

    b = await box(0);
    const last = await box(2);
    await page.mouse.move(b.x + 10, b.y + 10);
    await page.mouse.down();
    await page.mouse.move(b.x + 16, b.y + 10);
    await page.mouse.move(last.x + last.width - 2, b.y + 10, { steps: 5 });
    await page.mouse.up();
    await expect.poll(order).toEqual(['l-2', 'l-1', 'l-3']);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('pelsar.lease.order')))!)).toEqual(['l-2', 'l-1', 'l-3']);
    expect(path(page)).toBe(`/machines/${h.service.state.machines[2].id}`);

    b = await box(0);
    await page.mouse.move(b.x + 10, b.y + 10);
    await page.mouse.down();
    await page.mouse.move(last.x + last.width - 2, b.y + 10, { steps: 5 });
    expect(await order()).not.toEqual(['l-2', 'l-1', 'l-3']);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expect.poll(order).toEqual(['l-2', 'l-1', 'l-3']);
    await page.mouse.up();
  });

  it('counts down to the scheduled end in mm:ss, from an hour in h:mm:ss', async () => {
    h.service.state.leases = [lease(1, { scheduledEndAt: new Date(Date.now() + 5 * 60_000).toISOString() }), lease(2, { scheduledEndAt: new Date(Date.now() + 2 * HOUR).toISOString() })];
    const page = await open();
    const countdowns = page.getByTestId('tab-countdown');
    await countdowns.nth(1).waitFor();
    const texts = await countdowns.allInnerTexts();
    expect(texts.find((x) => /^0[45]:\d\d$/.test(x.trim()))).toBeDefined();
    expect(texts.find((x) => /^[12]:\d\d:\d\d$/.test(x.trim()))).toBeDefined();
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/shell-tabs.png` });
  });

  it('keeps the tray in step with the leases and the language', async () => {
    h.service.state.leases = [lease(1, { machineNickname: '  Salon  ' }), lease(2)];
    const page = await open();
    await expect.poll(async () => (await lastArgs(page, 'tray_sync'))?.leases?.length).toBe(2);
    expect(await lastArgs(page, 'tray_sync')).toEqual({
      leases: [
        { machineId: h.service.state.machines[0].id, label: 'Salon' },
        { machineId: h.service.state.machines[1].id, label: 'Makine 2' },
      ],
      labels: { empty: 'Süren kiralaman yok', show: 'Uygulamayı aç', quit: 'Çıkış', sendLogs: 'Günlüğü sunucuya gönder', tooltip: 'Pelsár — 2 kiralama sürüyor' },
    });
    await page.getByRole('button', { name: 'Bakiye' }).first().click();
    await page.getByRole('button', { name: 'Bilgilerim' }).click();
    await page.getByRole('button', { name: 'English' }).click();
    await expect.poll(async () => (await lastArgs(page, 'tray_sync'))?.labels.show).toBe('Open the app');
    expect((await lastArgs(page, 'tray_sync')).labels).toEqual({
      empty: 'No running rentals',
      show: 'Open the app',
      quit: 'Quit',
      sendLogs: 'Send the log to the server',
      tooltip: 'Pelsár — 2 rental(s) running',
    });
  });

  it('a tray quit with only guest leases quits at once', async () => {
    h.service.state.leases = [lease(1, { role: 'guest' })];
    const page = await open();
    await page.getByTestId('lease-tab').waitFor();
    await page.evaluate(() => (window as any).__pelsarFake.emit('tray:quit-requested', null));
    await expect.poll(async () => (await calls(page, 'app_exit')).length).toBe(1);
    expect((await calls(page, 'tray_quit_ack')).length).toBe(1);
  });

  it('a paid renter lease shows the forfeit note and ends with forfeit; a failed end keeps the dialog', async () => {
    const paid = lease(1, { status: 'active', activatedAt: new Date().toISOString(), paidThrough: new Date(Date.now() + HOUR).toISOString(), autoRenew: false });
    h.service.state.leases = [paid, lease(2, { autoRenew: true })];
    const page = await open();
    await page.getByTestId('lease-tab').nth(1).waitFor();
    await page.evaluate(() => (window as any).__pelsarFake.emit('tray:quit-requested', null));
    const body = page.getByTestId('quit-body');
    await body.waitFor();
    expect(await body.innerText()).toBe(
      '2 kiralaman sürüyor. Çıkarsan kiralamalar kapanmaz; yenilemesi açık olanlar dönem dolunca yenilenir, kapalı olanlar dönem sonunda biter. Kiralamaları bitirirsen ödenmiş sürelerin kalanı geri verilmez.',
    );
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/shell-quit-dialog.png` });

    h.service.control.script({ method: 'POST', path: '/api/v1/desktop/leases/l-2/end', status: 500, body: { code: 'internal', message: 'x' } });
    await page.getByRole('button', { name: 'Hepsini bitir ve çık' }).click();
    await page.getByRole('alert').getByText('Kiralama bitirilemedi. Oturum hâlâ açık. Bağlantını kontrol edip tekrar dene.').waitFor();
    expect((await calls(page, 'app_exit')).length).toBe(0);
    // the leases are ended in parallel, so the service may take them in either order
    const ends = h.service.log.filter((e) => e.path.endsWith('/end'));
    expect(ends.map((e) => [e.path, e.body]).sort((a, b) => a[0].localeCompare(b[0]))).toEqual([
      ['/api/v1/desktop/leases/l-1/end', { forfeit: true }],
      ['/api/v1/desktop/leases/l-2/end', { forfeit: true }],
    ]);
    // the second press ends only the lease still running
    await page.getByRole('button', { name: /bitir ve çık$/ }).click();
    await expect.poll(async () => (await calls(page, 'app_exit')).length).toBe(1);
    expect(h.service.log.filter((e) => e.path.endsWith('/end')).map((e) => e.path).slice(2)).toEqual(['/api/v1/desktop/leases/l-2/end']);
  });

  it('without paid time at stake a forfeit_required answer adds the note and the next press sends forfeit', async () => {
    h.service.state.leases = [lease(1)];
    const page = await open();
    await page.getByTestId('lease-tab').waitFor();
    await page.evaluate(() => (window as any).__pelsarFake.emit('tray:quit-requested', null));
    await page.getByTestId('quit-body').waitFor();
    expect(await page.getByTestId('quit-body').innerText()).toBe('Kiralaman sürüyor. Çıkarsan kiralama kapanmaz; dönem dolunca kendiliğinden yenilenir.');
    h.service.control.script({ method: 'POST', path: '/api/v1/desktop/leases/l-1/end', status: 409, body: { code: 'forfeit_required', message: 'x' } });
    await page.getByRole('button', { name: 'Kiralamayı bitir ve çık' }).click();
    await expect.poll(() => page.getByTestId('quit-body').innerText()).toContain('Kiralamayı bitirirsen ödenmiş sürenin kalanı geri verilmez.');
    await page.getByRole('button', { name: 'Kiralamayı bitir ve çık' }).click();
    await expect.poll(async () => (await calls(page, 'app_exit')).length).toBe(1);
    const ends = h.service.log.filter((e) => e.path.endsWith('/l-1/end')).map((e) => e.body ?? null);
    expect(ends).toEqual([null, { forfeit: true }]);
  });
});
