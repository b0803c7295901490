// Joining a friend's lease as a guest, in Chromium with the fake page interface.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function openJoin(): Promise<Page> {
  const record = h.service.control.issueToken();
  const { page } = await h.newPage({
    shell: { secret: JSON.stringify(record) },
    storage: { 'pelsar.resume-page': JSON.stringify({ machineId: null, at: Date.now() }) },
  });
  await page.goto(h.assetsUrl);
  await page.getByTestId('filter-bar').waitFor();
  await page.getByRole('button', { name: 'Davete katıl' }).click();
  await page.getByRole('dialog').waitFor();
  return page;
}
const field = (page: Page) => page.getByRole('textbox', { name: 'Davet kodu' });

describe('join dialog', () => {
  it('takes letters then digits from the alphabets, and a deleted dash takes a character with it', async () => {
    const page = await openJoin();
    for (const [typed, shown] of [
      ['ac1de2345', 'ACDE-2345'],
      ['acde-0159-2345', 'ACDE-5923'],
    ]) {
      await field(page).fill('');
      await field(page).pressSequentially(typed);
      expect(await field(page).inputValue()).toBe(shown);
    }
    await field(page).fill('');
    await field(page).pressSequentially('acde2');
    expect(await field(page).inputValue()).toBe('ACDE-2');
    expect(await page.getByRole('button', { name: 'Katıl', exact: true }).isDisabled()).toBe(true);
    // the caret after the dash: Backspace deletes only the dash
    await field(page).press('ArrowLeft');
    await field(page).press('Backspace');
    expect(await field(page).inputValue()).toBe('ACDE');
  });

  it("the own code says so; another user's code opens that lease's page as a guest with view input", async () => {
    h.service.state.invites['l-1001'] = { code: 'MNPR-6789', expiresAt: new Date(Date.now() + 600_000).toISOString(), inputScope: 'full' };
    const page = await openJoin();
    await field(page).pressSequentially('MNPR6789');
    await page.getByRole('button', { name: 'Katıl', exact: true }).click();
    await page.getByRole('alert').getByText('Kendi kiralamana katılamazsın.').waitFor();
    await field(page).fill('');
    await field(page).pressSequentially('ZZZZ2222');
    await field(page).press('Enter');
    await page.getByRole('alert').getByText('Davet bulunamadı ya da süresi geçmiş.').waitFor();

    // the other renter's invite grants no scope to this guest record: input is "view"
    h.service.state.foreign[0].invite.inputScope = undefined;
    await field(page).fill('');
    await field(page).pressSequentially('ACDE2345');
    await page.getByRole('button', { name: 'Katıl', exact: true }).click();
    await page.waitForURL(/\/machines\/m-010$/);
    const join = h.service.log.find((e) => e.path === '/api/v1/desktop/leases/join' && e.body.code === 'ACDE-2345');
    expect(join).toBeDefined();
    await page.getByTestId('guest-scope').waitFor();
    await expect
      .poll(async () => (await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_input_scope'))).at(-1)?.args)
      .toEqual({ scope: 'view' });
    expect(await page.getByTestId('guest-scope').innerText()).toBe('Yetkin: Yalnız izleme');

    await page.getByRole('button', { name: 'Ayrıl' }).click();
    await page.getByTestId('busy-notice').waitFor();
    expect(h.service.log.some((e) => e.method === 'POST' && e.path === '/api/v1/desktop/leases/l-2001/leave')).toBe(true);
    await expect.poll(async () => (await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_input_scope'))).at(-1)?.args).toEqual({ scope: 'full' });

    // the lease now has a guest again elsewhere: a second join is refused as busy
    h.service.state.foreign[0].guestJoined = true;
    await page.getByRole('button', { name: 'Davete katıl' }).click();
    await field(page).pressSequentially('ACDE2345');
    await page.getByRole('button', { name: 'Katıl', exact: true }).click();
    await page.getByRole('alert').getByText('Bu kiralamaya bu arada başka biri katıldı.').waitFor();
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/join-busy.png` });
  });
});
