// Topping up in Chromium: amounts, cards, the payment frame's messages and the browser case.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
let cards: unknown[];
beforeAll(async () => {
  h = await startHarness();
  cards = h.service.state.cards;
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.service.state.cards = [...cards];
  h.service.state.leases = [];
  h.service.state.balanceMinor = 125050;
  h.service.control.reset();
});

const SHOTS = process.env.PELSAR_SHOTS;
async function openBalance(opts: { shell?: Record<string, unknown>; lang?: string; framePolicy?: string } = {}): Promise<Page> {
  const record = h.service.control.issueToken();
  const storage: Record<string, string> = { 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) };
  if (opts.lang) storage['pelsar.desktop.lang'] = opts.lang;
  if (!opts.shell) storage['pelsar.desktop.session'] = JSON.stringify(record);
  const { page } = await h.newPage({ storage, shell: opts.shell ? { secret: JSON.stringify(record), ...opts.shell } : false });
  // The page served under a frame policy, as the shell serves it.
  h.setPagePolicy(opts.framePolicy && `frame-src ${opts.framePolicy}`);
  await page.goto(h.assetsUrl);
  h.setPagePolicy(undefined);
  await page.getByTestId('balance').getByText('₺').waitFor();
  await page.getByRole('button', { name: opts.lang === 'en' ? 'Balance' : 'Bakiye' }).first().click();
  await page.getByTestId('topup-form').waitFor();
  return page;
}
const redirectTo = (url: string) =>
  h.service.control.script({ method: 'POST', path: '/api/v1/desktop/topups', status: 200, body: { status: 'requires_redirect', redirectUrl: url } });

describe('top-up', () => {
  it('offers 100 ₺ to 1.000 ₺ (1,000 ₺ in English), 250 ₺ first, with the balance after it', async () => {
    let page = await openBalance();
    const chips = page.getByTestId('topup-form').locator('button[aria-pressed]');
    expect(await chips.allInnerTexts()).toEqual(['100 ₺', '250 ₺', '500 ₺', '1.000 ₺']);
    expect(await chips.nth(1).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('balance-after-load').innerText()).toBe('1.500,50 ₺');
    await page.getByTestId('balance-activity').getByText('Kart ile yükleme').first().waitFor();
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/topup-form.png` });
    page = await openBalance({ lang: 'en' });
    expect(await page.getByTestId('topup-form').locator('button[aria-pressed]').allInnerTexts()).toEqual(['100 ₺', '250 ₺', '500 ₺', '1,000 ₺']);
  });

  it('without a saved card sends no payment method, and a message from the API origin completes', async () => {
    h.service.state.cards = [];
    const page = await openBalance();
    expect(await page.getByText('Ödeme yöntemi').count()).toBe(0);
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await page.getByTestId('topup-success').waitFor();
    const post = h.service.log.find((e) => e.method === 'POST' && e.path === '/api/v1/desktop/topups');
    expect(post.body).toEqual({ amountMinor: 25000 });
    expect(await page.getByTestId('topup-success').innerText()).toContain('Ödeme başarılı');
    await expect.poll(() => page.getByTestId('balance').innerText()).toBe('1.500,50 ₺');
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/topup-success.png` });
  });

  it('ignores the same message from another origin or from another window', async () => {
    const page = await openBalance();
    redirectTo(`${h.service.payTwinUrl}/__fake/pay?status=completed`);
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await page.frameLocator('iframe[title="Güvenli ödeme"]').getByText('Sahte ödeme sayfası (completed).').waitFor();
    await page.evaluate(() => window.postMessage({ source: 'pelsar-payment', status: 'completed' }, '*'));
    await page.waitForTimeout(300);
    expect(await page.getByTestId('topup-success').count()).toBe(0);
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/topup-frame.png` });
  });

  it('logs a payment page its frame may not show, and its first load when it may', async () => {
    const paymentLines = async (page: Page) =>
      ((await page.evaluate(() => (window as any).__pelsarFake.callsOf('log_client_line'))) as { args: { level: string; message: string } }[])
        .map((c) => `${c.args.level} ${c.args.message}`)
        .filter((l) => l.includes('[ödeme]'));
    const page = await openBalance({ shell: {}, framePolicy: 'https: data: blob:' });
    redirectTo(`${h.service.url}/__fake/pay?status=completed`);
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await expect.poll(() => paymentLines(page)).toEqual(['warn [ödeme] CSP engeli: frame-src → http://127.0.0.1:' + new URL(h.service.url).port]);
    await page.waitForTimeout(300);
    expect(await paymentLines(page)).toHaveLength(1);

    const admitted = await openBalance({ shell: {}, framePolicy: `https: data: blob: ${h.service.url}` });
    redirectTo(`${h.service.url}/__fake/pay?status=pending`);
    await admitted.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await expect.poll(() => paymentLines(admitted)).toEqual(['info [ödeme] çerçeve yüklendi']);
  });

  it('a pending message shows the pending line until another amount is chosen', async () => {
    const page = await openBalance();
    redirectTo(`${h.service.url}/__fake/pay?status=pending`);
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await expect.poll(() => page.getByTestId('payment-status').innerText()).toBe('Ödemen doğrulanıyor. Bakiyen birkaç dakika içinde yüklenir.');
    await page.getByRole('button', { name: '500 ₺' }).click();
    await expect.poll(() => page.getByTestId('payment-status').innerText()).not.toContain('doğrulanıyor');
  });

  it('in the browser the payment completes only on a rise of the balance', async () => {
    const page = await openBalance({ shell: {} });
    redirectTo('https://pay.example.test/session/abc');
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await page.getByRole('button', { name: 'Tarayıcıda aç' }).click();
    await expect.poll(() => page.getByTestId('payment-status').innerText()).toBe('Ödeme sayfası tarayıcında açıldı. Ödemeyi orada tamamla.');
    const open = await page.evaluate(() => (window as any).__pelsarFake.callsOf('open_payment_page'));
    expect(open[0].args).toEqual({ url: 'https://pay.example.test/session/abc' });
    await waitFor(() => h.service.control.socketCount() > 0);
    h.service.control.pushEvent('balance.changed', {});
    await page.waitForTimeout(500);
    expect(await page.getByTestId('topup-success').count()).toBe(0);
    h.service.state.balanceMinor += 25000;
    h.service.control.pushEvent('balance.changed', {});
    await page.getByTestId('topup-success').waitFor();
  });

  it('a payment page that cannot be opened shows its address', async () => {
    const page = await openBalance({ shell: { failures: { open_payment_page: 'tarayıcı bulunamadı' } } });
    redirectTo('https://pay.example.test/session/xyz');
    await page.getByRole('button', { name: '250,00 ₺ öde' }).click();
    await page.getByRole('button', { name: 'Tarayıcıda aç' }).click();
    await page.getByTestId('open-failed').waitFor();
    expect(await page.getByTestId('open-failed').innerText()).toBe(
      'Ödeme sayfası açılamadı. Aşağıdaki adresi kopyalayıp tarayıcında aç:\nhttps://pay.example.test/session/xyz',
    );
  });
});
