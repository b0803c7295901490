// The machine page and rent panel in Chromium against the fake service.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
let initial: { leases: unknown[]; balance: number };
beforeAll(async () => {
  h = await startHarness();
  initial = { leases: h.service.state.leases, balance: h.service.state.balanceMinor };
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.service.control.useMachines(36);
  h.service.state.leases = [...initial.leases];
  h.service.state.balanceMinor = initial.balance;
  h.service.control.reset();
});

const SHOTS = process.env.PELSAR_SHOTS;
const machine = (id: string) => h.service.state.machines.find((m: any) => m.id === id);

async function openMachine(path: string, before?: () => void): Promise<Page> {
  const record = h.service.control.issueToken();
  const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(record) } });
  before?.();
  await page.goto(`${h.assetsUrl}${path}`);
  await page.getByTestId('machine-header').waitFor();
  return page;
}

describe('machine page', () => {
  it('falls back to the first offered period; without any price the start stays off and the price is "—"', async () => {
    let page = await openMachine('/machines/m-008?period=week');
    await page.getByTestId('rent-panel').waitFor();
    expect(await page.getByRole('button', { name: 'Saat', exact: true }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('button', { name: 'Hafta', exact: true }).isDisabled()).toBe(true);
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/machine-rent-panel.png` });

    machine('m-002').periodPrices = { hour: null, day: null, week: null, month: null };
    page = await openMachine('/machines/m-002');
    await page.getByTestId('rent-panel').waitFor();
    expect((await page.getByTestId('rent-price').innerText()).startsWith('—')).toBe(true);
    expect(await page.getByTestId('machine-price').innerText()).toBe('—');
    expect(await page.getByRole('button', { name: 'Kiralamayı başlat' }).isDisabled()).toBe(true);
  });

  it('a balance equal to the price starts, with 0,00 ₺ after it', async () => {
    h.service.state.leases = [];
    h.service.state.balanceMinor = machine('m-002').periodPrices.hour;
    const page = await openMachine('/machines/m-002');
    await expect.poll(() => page.getByTestId('rent-after').innerText()).toBe('Başlayınca kalan: 0,00 ₺');
    await page.getByRole('button', { name: 'Kiralamayı başlat' }).click();
    const pay = page.getByRole('button', { name: /öde ve başlat$/ });
    expect(await pay.isDisabled()).toBe(false);
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/machine-confirm.png` });
    await pay.click();
    await page.getByTestId('stream-stage').waitFor();
    const post = h.service.log.find((e) => e.method === 'POST' && e.path === '/api/v1/desktop/leases');
    expect(post.body).toEqual({ machineId: 'm-002', period: 'hour', expectedRateMinor: machine('m-002').periodPrices.hour, autoRenew: true });
    expect(post.headers['idempotency-key']).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each([
    ['machine_no_session', 'Bu bilgisayarda şu an açık oturum yok. Yeni açıldıysa birkaç saniye sonra tekrar dene.'],
    ['machine_updating', 'Bu bilgisayar güncelleniyor. Birkaç dakika sonra tekrar dene.'],
    ['machine_restarting', 'Bu bilgisayar yeniden başlatılıyor. Birkaç dakika sonra tekrar dene.'],
    ['machine_unhealthy', 'Bu bilgisayarın kaynakları tükendi. Sorun giderilene kadar kiralanamıyor.'],
    ['machine_unavailable', 'Bu bilgisayar şu anda kiralamaya kapalı.'],
    ['p2p_unavailable', 'Bu bilgisayarla şu an doğrudan bağlantı kurulamıyor.'],
    ['lease_pending_open', 'Öteki kiralaman bağlanmayı bekliyor. O bağlanınca bu bilgisayarı da kiralayabilirsin.'],
    ['free_cancel_quota', 'Son bir saatte çok fazla kiralama iptal edildi. Biraz sonra tekrar dene.'],
    ['insufficient_balance', 'Bakiye yetersiz'],
    ['period_unavailable', 'Bu kiralama süresi artık sunulmuyor. Fiyatlar yenilendi. Yeniden seç.'],
    ['rate_changed', 'Ücret az önce değişti. Yeni ücrete bak ve yeniden başlat.'],
    ['something_else', 'Kiralama başlatılamadı. Birkaç saniye sonra tekrar dene.'],
  ])('start answered with %s shows its note', async (code, text) => {
    h.service.state.leases = [];
    const page = await openMachine('/machines/m-002', () =>
      h.service.control.script({ method: 'POST', path: '/api/v1/desktop/leases', status: 409, body: { code, message: 'x' } }),
    );
    await page.getByRole('button', { name: 'Kiralamayı başlat' }).click();
    await page.getByRole('button', { name: /öde ve başlat$/ }).click();
    await expect.poll(() => page.getByTestId('rent-note').innerText()).toBe(text);
    expect(await page.getByRole('dialog').count()).toBe(0);
    if (code === 'rate_changed') {
      await waitFor(() => h.service.log.filter((e) => e.path === '/api/v1/desktop/machines/m-002').length >= 2);
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/machine-rate-changed.png` });
    }
  });

  it('rate_changed re-reads the machine: its detail and, in the loaded list, by ids', async () => {
    h.service.state.leases = [];
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({
      storage: { 'pelsar.desktop.session': JSON.stringify(record), 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) },
    });
    await page.goto(h.assetsUrl);
    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('RTX');
    await page.getByTestId('machine-card').first().waitFor();
    await page.getByTestId('machine-card').first().click();
    await page.getByTestId('rent-panel').waitFor();
    const id = decodeURIComponent(new URL(page.url()).pathname.split('/').pop()!);
    h.service.control.script({ method: 'POST', path: '/api/v1/desktop/leases', status: 409, body: { code: 'rate_changed', message: 'x' } });
    const before = h.service.log.length;
    await page.getByRole('button', { name: 'Kiralamayı başlat' }).click();
    await page.getByRole('button', { name: /öde ve başlat$/ }).click();
    await waitFor(() => h.service.log.slice(before).some((e) => e.path === '/api/v1/desktop/machines' && e.query.startsWith(`?ids=${id}`)));
    expect(h.service.log.slice(before).some((e) => e.path === `/api/v1/desktop/machines/${id}`)).toBe(true);
  });

  it('a pending lease on another machine disables the start and says why', async () => {
    h.service.state.leases = [{ ...(initial.leases[0] as object), id: 'l-p', status: 'pending', machineId: 'm-005' }];
    const page = await openMachine('/machines/m-002');
    await page.getByTestId('rent-panel').waitFor();
    await expect.poll(() => page.getByTestId('rent-note').innerText()).toBe(
      'Öteki kiralaman bağlanmayı bekliyor. O bağlanınca bu bilgisayarı da kiralayabilirsin.',
    );
    expect(await page.getByRole('button', { name: 'Kiralamayı başlat' }).isDisabled()).toBe(true);
  });

  it('shows the renewal shortfall 9 minutes before an hourly renewal, nothing at 11', async () => {
    const base = { ...(initial.leases[0] as any), billingPeriod: 'hour', nextBillingPeriod: 'hour', periodRateMinor: 5000, nextPeriodRateMinor: 5000 };
    h.service.state.balanceMinor = 1000;
    h.service.state.leases = [{ ...base, paidThrough: new Date(Date.now() + 9 * 60_000 - 1000).toISOString() }];
    let page = await openMachine(`/machines/${base.machineId}`);
    await expect.poll(() => page.getByTestId('shortfall-chip').innerText()).toBe('Yenilemeye yetmiyor · 9 dk');
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/machine-shortfall.png` });
    h.service.state.leases = [{ ...base, paidThrough: new Date(Date.now() + 11 * 60_000).toISOString() }];
    page = await openMachine(`/machines/${base.machineId}`);
    await page.getByTestId('machine-price').waitFor();
    await page.waitForTimeout(300);
    expect(await page.getByTestId('shortfall-chip').count()).toBe(0);
  });

  it('renames the machine, and shows the not-found panel for an unknown machine', async () => {
    let page = await openMachine('/machines/m-002');
    await page.getByRole('button', { name: 'Bu makineye kendi adını ver' }).click();
    await page.getByRole('textbox').fill('  Salon  ');
    await page.getByRole('button', { name: 'Kaydet' }).click();
    await expect.poll(() => page.getByRole('heading').innerText()).toBe('Salon');
    expect(h.service.log.find((e) => e.path.endsWith('/m-002/nickname')).body).toEqual({ nickname: 'Salon' });
    h.service.control.script({ method: 'PUT', path: '/api/v1/desktop/machines/m-002/nickname', status: 500, body: { code: 'x', message: 'x' } });
    await page.getByRole('button', { name: 'Bu makineye kendi adını ver' }).click();
    await page.getByRole('button', { name: 'Adı kaldır' }).click();
    await page.getByText('Ad kaydedilemedi. Yeniden dene.').waitFor();

    const record = h.service.control.issueToken();
    ({ page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(record) } }));
    await page.goto(`${h.assetsUrl}/machines/nope`);
    await page.getByText('Makine bulunamadı').waitFor();
  });
});
