// The account dialog's rentals and details tabs in Chromium against the fake service.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  h.service.state.leases = [];
});
afterAll(async () => {
  await h?.close();
});

async function openTab(tab: string, lang?: string): Promise<Page> {
  const storage: Record<string, string> = {
    'pelsar.desktop.session': JSON.stringify(h.service.control.issueToken()),
    'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }),
  };
  if (lang) storage['pelsar.desktop.lang'] = lang;
  const { page } = await h.newPage({ storage });
  await page.goto(h.assetsUrl);
  await page.getByTestId('balance').getByText('₺').waitFor();
  await page.getByRole('button', { name: lang === 'en' ? 'Balance' : 'Bakiye' }).first().click();
  await page.getByRole('button', { name: tab }).click();
  return page;
}

describe('account dialog', () => {
  it('refuses impossible and future birth dates, saves a real one, and null for an empty field', async () => {
    const page = await openTab('Bilgilerim');
    const field = page.getByPlaceholder('gg.aa.yyyy');
    await field.waitFor();
    expect(await field.inputValue()).toBe('12.04.1996');
    await field.fill('29022023');
    expect(await field.inputValue()).toBe('29.02.2023');
    await page.getByRole('img', { name: 'Doğum tarihi geçerli değil.' }).waitFor();
    expect(await page.getByRole('button', { name: 'Kaydet', exact: true }).count()).toBe(0);
    await field.fill(`0101${new Date().getFullYear() + 1}`);
    await page.getByRole('img', { name: 'Doğum tarihi geçerli değil.' }).waitFor();
    await field.fill('29022024');
    await page.getByRole('button', { name: 'Kaydet', exact: true }).click();
    await expect.poll(() => h.service.state.renter.birthDate).toBe('2024-02-29');
    await expect.poll(() => page.getByRole('button', { name: 'Kaydet', exact: true }).count()).toBe(0);
    await field.fill('');
    await page.getByRole('button', { name: 'Kaydet', exact: true }).click();
    await expect.poll(() => h.service.state.renter.birthDate).toBeNull();
    const sent = h.service.log.filter((e) => e.path === '/api/v1/desktop/me/birth-date').map((e) => e.body);
    expect(sent).toEqual([{ birthDate: '2024-02-29' }, { birthDate: null }]);
  });

  it('trims the username, asks its availability and shows why a name is refused', async () => {
    const page = await openTab('Bilgilerim');
    const field = page.getByRole('textbox', { name: 'Kullanıcı adı' });
    await field.fill('al');
    await page.getByText('En az 3 karakter olmalı').waitFor();
    await field.fill('alinur');
    await page.getByText('Bu kullanıcı adı zaten kullanılıyor').waitFor();
    await field.fill('  yeni_ad  ');
    await page.getByRole('button', { name: 'Kaydet', exact: true }).click();
    await expect.poll(() => h.service.state.renter.username).toBe('yeni_ad');
    expect(h.service.log.filter((e) => e.method === 'PATCH' && e.path === '/api/v1/desktop/me').map((e) => e.body)).toEqual([{ username: 'yeni_ad' }]);
  });

  it('lists the running rental first, then the ended ones, with dates, spending and durations in both languages', async () => {
    const m = h.service.state.machines[2];
    const since = new Date(Date.now() - 40 * 60_000).toISOString();
    h.service.state.leases = [{ id: 'l-live', machineId: m.id, machineName: m.name, machineNickname: null, role: 'renter', status: 'active', startedAt: since, activatedAt: since, paidThrough: new Date(Date.now() + 20 * 60_000).toISOString(), autoRenew: true, billingPeriod: 'hour', nextBillingPeriod: 'hour', periodRateMinor: 1750, nextPeriodRateMinor: 1750, spentMinor: 1750, participants: [], guest: null }];
    let page = await openTab('Kiralamalar');
    const rows = page.getByTestId('rental-row');
    await rows.first().waitFor();
    const live = await rows.first().innerText();
    expect(live).toContain(m.name);
    expect(live).toContain('17,50 ₺');
    expect(live).toContain('40 dk');
    expect(await rows.first().getAttribute('class')).toContain('cyan');
    const first = h.service.state.history[0];
    const text = await rows.nth(1).innerText();
    expect(text).toContain(first.machineName);
    expect(text).toContain('25,00 ₺');
    expect(text).toContain('İptal');
    expect(await rows.nth(2).innerText()).toContain('62 dk');
    expect(await page.getByText('43 kiralama').count()).toBe(1);
    page = await openTab('Rentals', 'en');
    await page.getByTestId('rental-row').first().waitFor();
    expect(await page.getByTestId('rental-row').nth(2).innerText()).toContain('62 min');
    expect(await page.getByText('43 rentals').count()).toBe(1);
    h.service.state.leases = [];
  });

  it('opens a ticket with one read mark, shows the closed note, and sends a new ticket', async () => {
    let page = await openTab('Destek');
    await page.getByTestId('support-row').first().waitFor();
    expect(await page.getByTestId('support-row').first().innerText()).toContain('Yeni');
    await page.getByTestId('support-row').filter({ hasText: 'Yayın donuyor' }).click();
    const messages = page.getByTestId('support-message');
    await messages.nth(1).waitFor();
    expect((await messages.allInnerTexts()).map((x) => x.split('\n').pop())).toEqual([
      'Yayın birkaç dakikada bir donuyor.',
      'Bit hızını 20 Mbit/s yapıp tekrar dener misin?',
    ]);
    const reads = () => h.service.log.filter((e) => e.path === '/api/v1/desktop/support/tickets/tk-1/read');
    await expect.poll(() => reads().length).toBe(1);
    await page.waitForTimeout(300);
    expect(reads()).toHaveLength(1);
    await page.getByRole('button', { name: 'Geri' }).click();
    await page.getByTestId('support-row').filter({ hasText: 'Ödeme iadesi' }).click();
    await page.getByText('Bu talep kapandı. Aynı konuda yeni bir talep açabilirsin.').waitFor();

    page = await openTab('Destek');
    await page.getByRole('button', { name: 'Yeni talep' }).click();
    await page.getByRole('textbox', { name: 'Mesaj yaz…' }).fill('  Ses gelmiyor  ');
    await page.getByRole('textbox', { name: 'Mesaj yaz…' }).press('Enter');
    await page.getByTestId('support-message').getByText('Ses gelmiyor').waitFor();
    expect(h.service.log.find((e) => e.method === 'POST' && e.path === '/api/v1/desktop/support/tickets').body).toEqual({ message: 'Ses gelmiyor' });
  });
});
