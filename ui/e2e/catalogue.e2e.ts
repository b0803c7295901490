// The machine catalogue in Chromium against the fake service: cards, filters, live patching.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
let savedLeases: unknown[];
beforeAll(async () => {
  h = await startHarness();
  savedLeases = h.service.state.leases;
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.service.state.leases = [...savedLeases];
  h.service.control.useMachines(36);
});

const SHOTS = process.env.PELSAR_SHOTS;
async function shot(page: Page, name: string) {
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
}

async function openCatalogue(opts: { lang?: string; before?: () => void } = {}) {
  const record = h.service.control.issueToken();
  const storage: Record<string, string> = { 'pelsar.desktop.session': JSON.stringify(record), 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) };
  if (opts.lang) storage['pelsar.desktop.lang'] = opts.lang;
  const { page } = await h.newPage({ storage });
  opts.before?.();
  await page.goto(h.assetsUrl);
  await page.getByTestId('filter-bar').waitFor();
  return page;
}

const listRequests = () => h.service.log.filter((e) => e.method === 'GET' && e.path === '/api/v1/desktop/machines');
const card = (page: Page, name: string) => page.getByTestId('machine-card').filter({ hasText: name });

describe('machine catalogue', () => {
  it('draws each card state and the hardware and price texts', async () => {
    const page = await openCatalogue();
    await page.getByTestId('machine-card').first().waitFor();
    const states = await page.getByTestId('machine-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));
    expect(new Set(states)).toEqual(new Set(['mine', 'free', 'busy', 'offline']));
    await expect.poll(() => card(page, 'Sende').first().innerText()).toContain('Oturuma dön');
    await shot(page, 'catalogue-filled');
    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('#8');
    const reserved = card(page, '#8');
    await expect.poll(() => reserved.getAttribute('data-state')).toBe('reserved');
    expect(await reserved.innerText()).toContain('Sana ayrıldı');
    expect(await reserved.getAttribute('aria-label')).toMatch(/, müsait, sana ayrıldı$/);
    await shot(page, 'catalogue-reserved');

    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('Ofis Temel');
    const basic = card(page, 'Ofis Temel');
    await basic.waitFor();
    expect(await basic.getByTestId('card-gpu').innerText()).toBe('Yok · Microsoft Basic Display Adapter');
    expect(await basic.getByTestId('card-cpu').innerText()).toBe('Intel Core i7-9700 · 8 çekirdek');
    expect(await basic.getByTestId('card-ram').innerText()).toBe('32 GB');
    const button = basic.getByRole('button', { name: 'Periyodu seç, 100 ₺ / saat' });
    expect(await button.innerText()).toBe('100 ₺ / saat');
    expect(await basic.getAttribute('aria-label')).toBe('Ofis Temel, 100 ₺ / saat, 2.000 ₺ / gün, 16.128 ₺ / hafta, müsait');
    await button.click();
    const day = page.getByRole('menuitem', { name: /Günlük/ });
    expect(await day.innerText()).toContain('%17 tasarruf');
    expect(await page.getByRole('menuitem', { name: /Haftalık/ }).innerText()).not.toContain('tasarruf');
    expect(await page.getByRole('menuitem', { name: /Aylık/ }).isDisabled()).toBe(true);
    await shot(page, 'catalogue-period-menu');
    await day.click();
    await page.waitForURL(/\/machines\/m-basic\?period=day$/);

    await page.goBack();
    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('Gece Kasası');
    await expect.poll(() => card(page, 'Gece Kasası').getByRole('button').first().innerText()).toBe('250 ₺ / gün');
  });

  it('sorts names by code point at equal prices', async () => {
    const page = await openCatalogue();
    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('Oda');
    await card(page, 'Oda').nth(1).waitFor();
    const names = await page.getByTestId('machine-card').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')!.split(',')[0]));
    expect(names).toEqual(['Oda \uFFFD', 'Oda \u{1F3AE}']);
  });

  it('sends one search 250 ms after the last key, normalised; none for typing and deleting within it', async () => {
    const page = await openCatalogue();
    await page.getByTestId('machine-card').first().waitFor();
    const box = page.getByRole('textbox', { name: 'Makine ara…' });
    const before = listRequests().length;
    await box.pressSequentially('x');
    await box.press('Backspace');
    await page.waitForTimeout(600);
    expect(listRequests().length).toBe(before);
    await box.pressSequentially('  Ofis   Temel ');
    const typed = Date.now();
    await waitFor(() => listRequests().length > before);
    await page.waitForTimeout(400);
    const sent = listRequests().slice(before);
    expect(sent.map((e) => e.query)).toEqual(['?pageSize=30&q=Ofis+Temel']);
    expect(sent[0].at - typed).toBeGreaterThanOrEqual(200);
    await box.press('Escape');
    await expect.poll(() => box.inputValue()).toBe('');
  });

  it('lets no eleventh game be chosen, and remaps a merged game and refetches', async () => {
    const page = await openCatalogue();
    await page.getByRole('button', { name: 'Tüm oyunlar' }).click();
    const options = page.getByRole('option');
    await options.nth(12).waitFor();
    expect(await options.count()).toBe(13);
    for (let i = 0; i < 10; i++) await options.nth(i).click();
    await expect.poll(() => page.getByRole('option', { selected: true }).count()).toBe(10);
    const eleventh = options.nth(10);
    expect(await eleventh.getAttribute('aria-disabled')).toBe('true');
    expect(await eleventh.getAttribute('title')).toBe('En fazla 10 oyun seçebilirsin');
    await eleventh.click({ force: true });
    expect(await page.getByRole('option', { selected: true }).count()).toBe(10);
    await shot(page, 'catalogue-software-picker');
    await options.nth(0).click();
    expect(await eleventh.getAttribute('aria-disabled')).toBeNull();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Sıfırla' }).waitFor({ state: 'detached' });

    // choose two games, then the service merges the first into the second
    await page.getByRole('button', { name: '9 oyun' }).click();
    await page.getByRole('button', { name: 'Sıfırla' }).click();
    await page.getByRole('option', { name: /Counter-Strike 2/ }).click();
    await page.getByRole('option', { name: /Dota 2/ }).click();
    await page.keyboard.press('Escape');
    await waitFor(() => listRequests().some((e) => e.query.includes('software=sw-cs2&software=sw-dota2')));
    const before = listRequests().length;
    h.service.control.changeSoftware('sw-cs2', 'sw-dota2');
    await waitFor(() => listRequests().slice(before).some((e) => /[?&]software=sw-dota2$/.test(e.query) && !e.query.includes('sw-cs2')));
    await expect.poll(() => page.getByRole('button', { name: 'Dota 2' }).count()).toBe(1);
  });

  it('keeps the list live: offline removes a card in one flush, an active lease is re-read', async () => {
    const page = await openCatalogue();
    await page.getByTestId('machine-card').first().waitFor();
    const first = await page.getByTestId('machine-card').first().getAttribute('aria-label');
    const firstId = h.service.state.machines.find((m: any) => first!.startsWith(m.nickname ?? m.name)).id;
    // the socket must be up before the events
    await waitFor(() => h.service.control.socketCount() > 0);
    const before = listRequests().length;
    h.service.control.setAvailability(firstId, 'offline');
    await expect.poll(() => page.getByTestId('machine-card').first().getAttribute('aria-label')).not.toBe(first);
    expect(listRequests().length).toBe(before);

    h.service.control.setAvailability('m-004', 'offline');
    await waitFor(() => listRequests().slice(before).some((e) => e.query === '?ids=m-004'));
    await shot(page, 'catalogue-patched');
  });

  it('renders only the visible rows plus three of 2,600 machines', async () => {
    h.service.control.useMachines(2600);
    const page = await openCatalogue();
    await page.getByTestId('machine-card').first().waitFor();
    const rows = await page.locator('[role=row]').count();
    const box = await page.getByRole('grid').boundingBox();
    const visible = Math.ceil(box!.height / 252);
    expect(rows).toBeLessThanOrEqual(visible + 3 + 1);
    await page.getByRole('grid').evaluate((el) => (el.scrollTop = 252 * 50));
    await expect.poll(() => page.locator('[role=row]').count()).toBeLessThanOrEqual(visible + 6 + 1);
    expect(await page.getByTestId('machine-card').count()).toBeLessThanOrEqual(2 * (visible + 7));
  });

  it('shows the failure panel, both empty states and the picker failure', async () => {
    let page = await openCatalogue({
      before: () => h.service.control.script({ method: 'GET', path: '/api/v1/desktop/machines', status: 400, body: { code: 'bad', message: 'x' } }),
    });
    await page.getByText('Makineler getirilemedi').waitFor();
    expect(await page.getByTestId('catalogue-failed').innerText()).toContain('Bağlantı kurulamadı. Birazdan tekrar dene.');
    await shot(page, 'catalogue-failed');
    await page.getByRole('button', { name: 'Yeniden dene' }).click();
    await page.getByTestId('machine-card').first().waitFor();

    await page.getByRole('textbox', { name: 'Makine ara…' }).fill('yok böyle bir makine');
    await page.getByText('Filtrelere uyan makine yok').waitFor();
    expect(await page.getByTestId('catalogue-empty').innerText()).toContain('Filtreleri değiştir ya da temizle.');
    await shot(page, 'catalogue-no-match');
    await page.getByRole('button', { name: 'Filtreleri temizle' }).click();
    await page.getByTestId('machine-card').first().waitFor();
    expect(await page.getByRole('textbox', { name: 'Makine ara…' }).inputValue()).toBe('');

    h.service.control.script({ method: 'GET', path: '/api/v1/desktop/software', status: 400, body: { code: 'bad', message: 'x' } });
    await page.getByRole('button', { name: 'Tüm oyunlar' }).click();
    await page.getByText('Seçenekler getirilemedi').waitFor();

    h.service.control.useMachines(0);
    page = await openCatalogue();
    await page.getByText('Şu an kiralanabilir makine yok').waitFor();
    expect(await page.getByTestId('catalogue-empty').innerText()).toContain('Makineler çevrimiçi oldukça burada görünür.');
    await shot(page, 'catalogue-none');
  });
});
