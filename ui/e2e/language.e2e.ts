import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness } from './harness';
import { textsFor } from '../src/i18n/texts';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** Turkish catalogue texts that differ from their English counterparts. */
function turkishOnlyTexts(): string[] {
  const tr = textsFor('tr') as Record<string, unknown>;
  const en = textsFor('en') as Record<string, unknown>;
  const out: string[] = [];
  for (const k of Object.keys(tr)) {
    const a = tr[k];
    const b = en[k];
    if (typeof a === 'string' && a !== b && a.trim().length > 3) out.push(a.trim());
    if (a && typeof a === 'object')
      for (const [sub, v] of Object.entries(a as Record<string, string>)) if (v !== (b as Record<string, string>)[sub] && v.length > 3) out.push(v);
  }
  return out;
}

describe('language switch', () => {
  it('changes every visible text, amount and the lang attribute at once, and survives a reload', async () => {
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(record) } });
    await page.goto(h.assetsUrl);
    await page.getByTestId('balance').getByText('1.250,50 ₺').waitFor();
    // boot opened the machine of the running lease first
    expect(new URL(page.url()).pathname).toBe('/machines/m-004');
    await page.getByRole('link', { name: 'Geri' }).click();
    await page.getByTestId('machine-list').waitFor();
    await page.getByRole('button', { name: 'Bakiye' }).first().click();
    await page.getByRole('button', { name: 'Bilgilerim' }).click();
    await page.getByText('Dil', { exact: true }).waitFor();
    const before = await page.locator('body').innerText();
    expect(before).toContain('Müsait');
    expect(before).toContain('/ saat');

    await page.getByRole('button', { name: 'English' }).click();
    await page.getByText('Language', { exact: true }).waitFor();
    const after = await page.locator('body').innerText();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(after).toContain('1,250.50 ₺');
    expect(after).toContain('/ hour');
    expect(after).toContain('Sign out');
    const left = turkishOnlyTexts().filter((t) => after.includes(t));
    expect(left).toEqual([]);
    expect(after).not.toContain('1.250,50 ₺');

    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/signed-in-en.png` });
    await page.reload();
    await page.getByTestId('balance').getByText('1,250.50 ₺').waitFor();
    expect(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('pelsar.desktop.lang')])).toEqual(['en', 'en']);
  });

  it('shows Turkish when the stored language is anything but "en"', async () => {
    const { page } = await h.newPage({ storage: { 'pelsar.desktop.lang': 'EN' } });
    await page.goto(`${h.assetsUrl}/login`);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('tr');
  });

  it('draws Turkish letters and the lira sign in the embedded sans font', async () => {
    const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(h.service.control.issueToken()) } });
    await page.goto(h.assetsUrl);
    await page.getByTestId('balance').waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.getByRole('link', { name: 'Geri' }).click();
    const el = page.getByText('Çevrimdışı').first();
    await el.waitFor();
    await el.evaluate((n) => {
      n.textContent = 'İşlemci Çevrimdışı ğ ş ₺';
      n.setAttribute('data-probe', '1');
    });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '[data-probe]' });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    expect(fonts.length).toBeGreaterThan(0);
    expect(fonts.every((f) => f.isCustomFont)).toBe(true);
    expect(fonts.map((f) => f.familyName).filter((n) => !/Inter/.test(n))).toEqual([]);
    // nothing is fetched from outside the two loopback origins
    const external: string[] = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.hostname !== '127.0.0.1' && u.protocol !== 'data:') external.push(r.url());
    });
    await page.reload();
    await page.getByTestId('balance').waitFor();
    expect(external).toEqual([]);
  });

  it('applies the theme tokens: medium is 600, text-xl is 24px, the page text cannot be selected', async () => {
    const { page } = await h.newPage();
    await page.goto(`${h.assetsUrl}/login`);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    const look = await page.evaluate(() => {
      const probe = (cls: string) => {
        const el = document.createElement('div');
        el.className = cls;
        document.body.appendChild(el);
        const cs = getComputedStyle(el);
        const out = { weight: cs.fontWeight, size: cs.fontSize, radius: cs.borderTopLeftRadius };
        el.remove();
        return out;
      };
      return {
        medium: probe('font-medium').weight,
        xl: probe('text-xl').size,
        xxl: probe('text-2xl').size,
        select: getComputedStyle(document.body).userSelect,
        bg: getComputedStyle(document.documentElement).backgroundColor,
      };
    });
    expect(look).toEqual({ medium: '600', xl: '24px', xxl: '32px', select: 'none', bg: 'rgb(12, 12, 12)' });
  });
});
