// The forced legal acceptance dialog and the legal documents dialog, against the fake service.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';

let h: Harness;
let legal: unknown;
beforeAll(async () => {
  h = await startHarness();
  legal = h.service.state.legal;
  h.service.state.leases = [];
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.service.state.legal = legal;
  h.service.control.requireTerms(true);
  h.service.control.reset();
});

async function open(): Promise<Page> {
  const record = h.service.control.issueToken();
  const { page } = await h.newPage({
    storage: { 'pelsar.desktop.session': JSON.stringify(record), 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) },
  });
  await page.goto(h.assetsUrl);
  await page.getByTestId('acceptance').waitFor();
  return page;
}
const accept = (page: Page) => page.getByTestId('acceptance').getByRole('button').last();
const scrollToEnd = (page: Page) => page.getByTestId('legal-body').evaluate((el) => el.scrollTo(0, el.scrollHeight));

describe('legal acceptance', () => {
  it('waits for the agreement to be read to its end, ignores Escape and the backdrop, then accepts', async () => {
    const page = await open();
    expect(await accept(page).innerText()).toBe('Devam etmek için metnin sonuna kaydır');
    expect(await accept(page).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await page.getByTestId('acceptance').count()).toBe(1);
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/legal-acceptance.png` });
    await scrollToEnd(page);
    await expect.poll(() => accept(page).innerText()).toBe('Okudum, onaylıyorum');
    // reading the privacy policy does not undo it
    await page.getByRole('button', { name: 'Gizlilik Politikası' }).click();
    expect(await accept(page).isDisabled()).toBe(false);
    const before = h.service.log.length;
    await accept(page).click();
    await page.getByTestId('acceptance').waitFor({ state: 'detached' });
    const post = h.service.log.find((e) => e.path === '/api/v1/desktop/me/legal/accept');
    expect(post.body).toEqual({ version: '2025-01', lang: 'tr', documents: { terms: 'tr-terms-2025-01', privacy: 'tr-privacy-2025-01' } });
    // every query is asked again once the dialog closed
    await expect.poll(() => h.service.log.slice(before).some((e) => e.path === '/api/v1/desktop/balance')).toBe(true);
  });

  it('a short agreement enables at once; a version mismatch must be read again', async () => {
    h.service.control.setLegal({
      version: 'k1',
      documents: { tr: { terms: { title: 'Kısa', sha256: 'a', sections: [{ heading: 'Tek', lines: ['Kısa metin.'] }] }, privacy: { title: 'Gizlilik', sha256: 'b', sections: [] } } },
    });
    let page = await open();
    await expect.poll(() => accept(page).innerText()).toBe('Okudum, onaylıyorum');

    h.service.state.legal = legal;
    page = await open();
    await scrollToEnd(page);
    await expect.poll(() => accept(page).isDisabled()).toBe(false);
    h.service.control.bumpLegal('2025-02');
    await accept(page).click();
    await page.getByRole('alert').getByText('Sözleşme metni güncellendi. Yeni metni okuyup onayla.').waitFor();
    expect(await accept(page).isDisabled()).toBe(true);
    await expect.poll(() => page.getByTestId('legal-body').innerText()).toContain('(2025-02)');
    await scrollToEnd(page);
    await expect.poll(() => accept(page).isDisabled()).toBe(false);
    await accept(page).click();
    await page.getByTestId('acceptance').waitFor({ state: 'detached' });
  });

  it('shows only the offline text when the documents cannot be read', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(record) } });
    h.service.control.script({ method: 'GET', path: '/api/v1/legal', status: 400, body: { code: 'x', message: 'x' }, times: 5 });
    await page.goto(h.assetsUrl);
    await page.getByText('Sunucuya ulaşılamıyor. Sözleşme metni gösterilemiyor.').waitFor();
  });

  it('the sign-in links open the documents', async () => {
    h.service.control.requireTerms(false);
    const { page } = await h.newPage();
    await page.goto(`${h.assetsUrl}/login`);
    await page.getByRole('button', { name: 'gizlilik politikasını' }).click();
    await page.getByTestId('legal-body').getByText('Gizlilik Politikası (2025-01)', { exact: false }).first().waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('legal-body').waitFor({ state: 'detached' });
  });
});
