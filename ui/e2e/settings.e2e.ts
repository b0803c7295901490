// The machine page's settings dialog: the lease tab and the invite tab, against the fake service.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';
import { contrast, pixelsAround } from './pixels';

let h: Harness;
let base: any;
beforeAll(async () => {
  h = await startHarness();
  // a daily lease on a machine that offers every period
  const m = h.service.state.machines[4];
  base = { ...h.service.state.leases[0], machineId: m.id, machineName: m.name, billingPeriod: 'day', periodRateMinor: m.periodPrices.day };
});
afterAll(async () => {
  await h?.close();
});
beforeEach(() => {
  h.service.state.leases = [{ ...base, guest: null, autoRenew: true, nextBillingPeriod: base.billingPeriod, nextPeriodRateMinor: base.periodRateMinor }];
  h.service.state.invites = {};
  h.service.control.inviteLifetime(900_000);
  h.service.control.reset();
});

async function openSettings(tab: string): Promise<Page> {
  const { page } = await h.newPage({ storage: { 'pelsar.desktop.session': JSON.stringify(h.service.control.issueToken()) } });
  await page.goto(`${h.assetsUrl}/machines/${base.machineId}`);
  await page.getByRole('button', { name: 'Ayarlar' }).click();
  await page.getByRole('dialog').getByRole('button', { name: tab }).click();
  return page;
}
const requests = (path: string) => h.service.log.filter((e) => e.path === `/api/v1/desktop/leases/${base.id}${path}`);

describe('settings dialog', () => {
  it('creates an invite from "gamepad", counts it down in m:ss, copies and revokes it', async () => {
    const page = await openSettings('Davet et');
    expect(await page.getByRole('radio', { name: /Yalnız kumanda/ }).getAttribute('aria-checked')).toBe('true');
    await page.getByRole('button', { name: 'Kod oluştur' }).click();
    const code = page.getByTestId('invite-code');
    await code.waitFor();
    expect(await code.innerText()).toMatch(/^[ACDEFGHJKLMNPRTUVXYZ]{4}-[2-9]{4}$/);
    expect(requests('/invite')[0].body).toEqual({ inputScope: 'gamepad' });
    expect(await page.getByTestId('invite-expires').innerText()).toMatch(/^1[45]:\d\d içinde geçersiz olur$/);
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/settings-invite.png` });
    await page.getByRole('button', { name: 'Daveti iptal et' }).click();
    await page.getByRole('button', { name: 'Kod oluştur' }).waitFor();
    expect(requests('/invite').map((e) => e.method)).toEqual(['POST', 'DELETE']);
  });

  it('an expiring invite turns into the create form with the expired note', async () => {
    h.service.control.inviteLifetime(1500);
    const page = await openSettings('Davet et');
    await page.getByRole('radio', { name: /Yalnız izleme/ }).click();
    await page.getByRole('button', { name: 'Kod oluştur' }).click();
    await page.getByTestId('invite-code').waitFor();
    await page.getByText('Kodun süresi doldu. Yenisini oluştur.').waitFor({ timeout: 3000 });
    expect(requests('/invite')[0].body).toEqual({ inputScope: 'view' });
  });

  it('shows the create errors, and the joined guest with the scope picker', async () => {
    let page = await openSettings('Davet et');
    const invitePath = `/api/v1/desktop/leases/${base.id}/invite`;
    // a guest joined meanwhile (the page does not know yet): the service refuses a second invite
    h.service.control.script({ method: 'POST', path: invitePath, status: 409, body: { code: 'guest_present', message: 'x' } });
    await page.getByRole('button', { name: 'Kod oluştur' }).click();
    await page.getByRole('alert').getByText('Bu kiralamada zaten bir misafir var.').waitFor();
    h.service.control.script({ method: 'POST', path: invitePath, status: 409, body: { code: 'guest_unsupported', message: 'x' } });
    await page.getByRole('button', { name: 'Kod oluştur' }).click();
    await page.getByRole('alert').getByText('Bu bilgisayar henüz misafir kabul edemiyor. Biraz sonra yeniden dene.').waitFor();
    h.service.control.script({ method: 'POST', path: invitePath, status: 500, body: { code: 'internal', message: 'x' } });
    await page.getByRole('button', { name: 'Kod oluştur' }).click();
    await page.getByRole('alert').getByText('Sunucuya ulaşılamadı. İnternet bağlantını kontrol edip tekrar dene.').waitFor();

    h.service.state.leases[0].guest = { username: 'misafir1', inputScope: 'gamepad' };
    page = await openSettings('Davet et');
    await page.getByText('misafir1 katıldı').waitFor();
    await page.getByRole('radio', { name: /Tam kontrol/ }).click();
    await expect.poll(() => requests('/guest/input-scope').map((e) => e.body)).toEqual([{ inputScope: 'full' }]);
    await page.getByRole('button', { name: 'Çıkar' }).click();
    await expect.poll(() => requests('/guest').map((e) => e.method)).toEqual(['DELETE']);
  });

  it('changes the period and renewal of the lease and names each failure', async () => {
    const page = await openSettings('Kiralama');
    await page.getByTestId('lease-tab').getByRole('button', { name: 'Saat', exact: true }).waitFor();
    expect(await page.getByTestId('lease-tab').getByRole('button', { name: 'Saat', exact: true }).isDisabled()).toBe(true);
    h.service.control.script({ method: 'PUT', path: `/api/v1/desktop/leases/${base.id}/period`, status: 402, body: { code: 'insufficient_balance', message: 'x' } });
    await page.getByRole('button', { name: 'Ay', exact: true }).click();
    await expect.poll(() => page.getByTestId('period-label').innerText()).toBe('Bakiyen bu periyoda yetmiyor');
    await page.getByRole('button', { name: 'Ay', exact: true }).click();
    const sent = requests('/period').map((e) => e.body);
    const month = h.service.state.machines.find((m: any) => m.id === base.machineId).periodPrices.month;
    expect(sent).toEqual([
      { period: 'month', expectedRateMinor: month },
      { period: 'month', expectedRateMinor: month },
    ]);
    await expect.poll(() => page.getByTestId('period-label').innerText()).toBe('Periyot');
    await page.getByRole('button', { name: 'Dönem sonunda bitir' }).click();
    await expect.poll(() => page.getByTestId('renewal-label').innerText()).toBe('Bitiş (yenilenmeyecek)');
    expect(requests('/renewal').map((e) => e.body)).toEqual([{ autoRenew: false }]);
    h.service.control.script({ method: 'PUT', path: `/api/v1/desktop/leases/${base.id}/renewal`, status: 500, body: { code: 'x', message: 'x' } });
    await page.getByRole('button', { name: 'Yenilemeyi aç' }).click();
    await expect.poll(() => page.getByTestId('renewal-label').innerText()).toBe('Kaydedilemedi');
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/settings-lease.png` });
  });
});

describe("a guest's dialog", () => {
  it('offers only the stream and keypad tabs, opens a stored tab it lacks on the stream tab, and keeps the choice', async () => {
    h.service.state.leases = [{ ...base, role: 'guest', guest: { username: 'misafir1', inputScope: 'gamepad' } }];
    const { page } = await h.newPage({
      storage: { 'pelsar.desktop.session': JSON.stringify(h.service.control.issueToken()), 'pelsar.stream.settings-tab': 'invite' },
    });
    await page.goto(`${h.assetsUrl}/machines/${base.machineId}`);
    await page.getByTestId('guest-scope').waitFor();
    const dialog = page.getByRole('dialog');
    const tab = (name: string) => dialog.getByRole('button', { name, exact: true });
    await page.getByRole('button', { name: 'Ayarlar' }).click();
    await dialog.waitFor();
    const counts = async () => Promise.all(['Yayın ayarları', 'Kiralama', 'Klavye / Kumanda', 'Davet et'].map((n) => tab(n).count()));
    expect(await counts()).toEqual([1, 0, 1, 0]);
    expect(await dialog.getByTestId('lease-tab').count()).toBe(0);
    expect(await dialog.getByTestId('invite-tab').count()).toBe(0);
    expect(await tab('Yayın ayarları').getAttribute('aria-pressed')).toBe('true');
    expect(await dialog.getByTestId('quality-section').isVisible()).toBe(true);
    // both tabs stay mounted; only the chosen one is seen
    expect(await dialog.getByTestId('keypad-tab').count()).toBe(1);
    expect(await dialog.getByTestId('keypad-tab').isVisible()).toBe(false);

    await tab('Klavye / Kumanda').click();
    expect(await dialog.getByTestId('keypad-tab').isVisible()).toBe(true);
    expect(await dialog.getByTestId('quality-section').isVisible()).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem('pelsar.stream.settings-tab'))).toBe('keypad');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await page.getByRole('button', { name: 'Ayarlar' }).click();
    expect(await tab('Klavye / Kumanda').getAttribute('aria-pressed')).toBe('true');
    expect(await dialog.getByTestId('keypad-tab').isVisible()).toBe(true);
  });
});

describe('stream and keypad tabs', () => {
  async function openShellSettings(tab: string): Promise<Page> {
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(h.service.control.issueToken()) } });
    await page.goto(`${h.assetsUrl}/machines/${base.machineId}`);
    await page.getByRole('button', { name: 'Ayarlar' }).click();
    await page.getByRole('button', { name: tab, exact: true }).click();
    return page;
  }
  const callsOf = (page: Page, cmd: string) => page.evaluate((c) => (window as any).__pelsarFake.callsOf(c).map((x: any) => x.args), cmd);
  const SPORT = [
    ['leftUp', 'ArrowUp'], ['leftDown', 'ArrowDown'], ['leftLeft', 'ArrowLeft'], ['leftRight', 'ArrowRight'],
    ['rightUp', 'KeyI'], ['rightDown', 'KeyK'], ['rightLeft', 'KeyJ'], ['rightRight', 'KeyL'],
    ['a', 'KeyS'], ['b', 'KeyD'], ['x', 'KeyA'], ['y', 'KeyW'], ['lb', 'KeyQ'], ['rb', 'KeyE'], ['lt', 'ControlLeft'], ['rt', 'ShiftLeft'],
    ['start', 'Enter'], ['back', 'Tab'], ['l3', 'KeyC'], ['r3', 'KeyV'],
    ['dpadUp', 'Numpad8'], ['dpadDown', 'Numpad5'], ['dpadLeft', 'Numpad4'], ['dpadRight', 'Numpad6'], ['halfTilt', 'AltLeft'],
  ].map(([fn, key]) => ({ function: fn, key }));

  it('binds a key by listening, moves it off another control, keeps Escape in the tab, and resets to the sport map', async () => {
    const page = await openShellSettings('Klavye / Kumanda');
    const pad = await page.getByTestId('keypad-pad').boundingBox();
    expect([pad!.width, pad!.height]).toEqual([528, 250]);
    const lt = await page.locator('[data-control="lt"]').boundingBox();
    expect([lt!.x + lt!.width / 2 - pad!.x, lt!.y + lt!.height / 2 - pad!.y]).toEqual([140, 16]);
    expect(await page.locator('[data-control]').count()).toBe(24);
    expect(await page.locator('[data-control="dpadUp"]').innerText()).toBe('Num 8');

    await page.getByRole('button', { name: 'A düğmesi: S' }).click();
    expect(await page.getByTestId('keypad-status').innerText()).toContain('A düğmesi: klavyede bir tuşa bas (Esc: vazgeç)');
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('keypad-tab').isVisible()).toBe(true);
    expect(await page.getByTestId('keypad-status').innerText()).toContain('Değiştirmek için');

    await page.getByRole('button', { name: 'A düğmesi: S' }).click();
    await page.keyboard.press('KeyW');
    await page.getByRole('button', { name: 'A düğmesi: W' }).waitFor();
    await page.getByRole('button', { name: 'Y düğmesi: Atanmamış' }).waitFor();
    expect(await page.getByRole('button', { name: 'Özel' }).getAttribute('aria-pressed')).toBe('true');
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('pelsar.stream.keypad')))!);
    expect([stored.preset, stored.bindings.a, stored.bindings.y]).toEqual(['custom', 'KeyW', undefined]);

    await page.getByRole('button', { name: 'Sol çubuk ↑: ↑' }).click();
    await page.getByRole('button', { name: 'Kaldır' }).click();
    await page.getByRole('button', { name: 'Sol çubuk ↑: Atanmamış' }).waitFor();

    await page.getByRole('button', { name: 'Varsayılana dön' }).click();
    const pushes = await callsOf(page, 'stream_set_keypad');
    expect(pushes.at(-1)).toEqual({ enabled: false, bindings: SPORT });
    expect(await page.getByRole('button', { name: 'Spor', exact: true }).getAttribute('aria-pressed')).toBe('true');
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/settings-keypad.png` });
  });

  it('clipboard and V-Sync toggles store and push; the clipboard status is read when the dialog opens', async () => {
    const page = await openShellSettings('Yayın ayarları');
    await expect.poll(async () => (await callsOf(page, 'stream_clipboard_status')).length).toBe(1);
    await page.getByRole('button', { name: 'Yırtılmayı önle' }).click();
    expect((await callsOf(page, 'stream_set_vsync')).at(-1)).toEqual({ enabled: false });
    expect(await page.evaluate(() => localStorage.getItem('pelsar.stream.vsync-off'))).toBe(JSON.stringify([base.machineId]));
    expect(await page.getByRole('button', { name: 'Yırtılmayı önle' }).getAttribute('aria-pressed')).toBe('false');
    await page.getByRole('button', { name: 'Kopyalananı paylaş' }).click();
    expect((await callsOf(page, 'stream_set_clipboard_sharing')).at(-1)).toEqual({ enabled: false });
    expect(await page.evaluate(() => localStorage.getItem('pelsar.stream.clipboard'))).toBe('off');
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/settings-stream.png` });
  });
});

describe('stream quality', () => {
  it('draws the bitrate slider\'s track on both sides of its thumb, and the unchecked keypad box as an empty square', async () => {
    const page = await openSettings('Yayın ayarları');
    const slider = page.getByTestId('quality-section').getByRole('slider', { name: 'Bit hızı' });
    const [value, min, max] = await Promise.all([slider.inputValue(), slider.getAttribute('min'), slider.getAttribute('max')]).then((v) => v.map(Number));
    await page.mouse.move(0, 0);
    const { box, pixels } = await pixelsAround(page, '[data-testid="quality-section"] input[type="range"]');
    const thumb = ((value - min) / (max - min)) * box.width;
    const mid = Math.floor(box.height / 2);
    const unfilledX = Math.round(thumb + (box.width - thumb) / 2);
    const background = pixels.at(unfilledX, 0);
    const unfilled = pixels.at(unfilledX, mid);
    const filled = pixels.at(Math.round(thumb / 2), mid);
    expect(contrast(unfilled, background), `unfilled ${unfilled} on ${background}`).toBeGreaterThan(40);
    expect(contrast(filled, unfilled), `filled ${filled}, unfilled ${unfilled}`).toBeGreaterThan(40);

    await page.getByRole('dialog').getByRole('button', { name: 'Klavye / Kumanda' }).click();
    const shot = await pixelsAround(page, '[data-testid="keypad-tab"] input[type="checkbox"]', 3);
    const w = shot.pixels.width;
    const h2 = shot.pixels.height;
    const around = shot.pixels.at(0, 0);
    const centre = shot.pixels.at(Math.floor(w / 2), Math.floor(h2 / 2));
    expect(contrast(centre, around), `centre ${centre} on ${around}`).toBeLessThan(25);
    const edge = Math.max(...[3, 4, 5].map((x) => contrast(shot.pixels.at(x, Math.floor(h2 / 2)), around)));
    expect(edge, 'the box\'s left edge').toBeGreaterThan(40);
  });

  it('a mouse drag of the bitrate slider shows the dragged value and saves it as manual only on release', async () => {
    const page = await openSettings('Yayın ayarları');
    const slider = page.getByTestId('quality-section').getByRole('slider', { name: 'Bit hızı' });
    const shown = page.getByTestId('quality-bitrate');
    const stored = async () => JSON.parse((await page.evaluate(() => localStorage.getItem('pelsar.stream-quality.machines'))) ?? '{}')[base.machineId];
    const before = await stored();
    const max = Number(await slider.getAttribute('max'));
    const box = (await slider.boundingBox())!;
    const y = box.y + box.height / 2;

    // pressing on the track takes the thumb there; moving with the button held drags it
    await page.mouse.move(box.x + box.width * 0.25, y);
    await page.mouse.down();
    const pressed = Number(await slider.inputValue());
    await page.mouse.move(box.x + box.width * 0.6, y, { steps: 8 });
    const dragged = Number(await slider.inputValue());
    expect(dragged).toBeGreaterThan(pressed);
    expect(await shown.innerText()).toBe(`${dragged / 1000} Mbit/s`);
    expect(await stored()).toEqual(before);

    // released past the track's end and below it: the end value is what is saved
    await page.mouse.move(box.x + box.width + 60, y + 80, { steps: 4 });
    expect(Number(await slider.inputValue())).toBe(max);
    await page.mouse.up();
    await expect.poll(stored).toMatchObject({ bitrateKbps: max, bitrateMode: 'manual' });
    expect(await shown.innerText()).toBe(`${max / 1000} Mbit/s`);
  });

  it('limits the choices by policy and monitors, saves per machine and shows the slider value', async () => {
    const machine = h.service.state.machines.find((m: any) => m.id === base.machineId);
    const before = machine.streamPolicy;
    machine.streamPolicy = { resolutions: ['1280x720', '1920x1080', '2560x1440'], framerates: [30, 60, 90], maxBitrateKbps: 30_000 };
    try {
      const { page } = await h.newPage({
        shell: {
          secret: JSON.stringify(h.service.control.issueToken()),
          answers: { display_monitors: [{ width: 1767, height: 994, refreshHz: 89 }] },
        },
      });
      await page.goto(`${h.assetsUrl}/machines/${base.machineId}`);
      await page.getByRole('button', { name: 'Ayarlar' }).click();
      await page.getByRole('button', { name: 'Yayın ayarları', exact: true }).click();
      const q = page.getByTestId('quality-section');
      const button = (name: string) => q.getByRole('button', { name, exact: true });
      await expect.poll(() => button('2K').getAttribute('title')).toBe('Bağlı monitörlerinden hiçbiri bu çözünürlüğü gösteremiyor (en büyüğü 1767×994)');
      expect(await button('1080p').getAttribute('aria-disabled')).toBeNull();
      expect(await button('900p').getAttribute('title')).toBe('Bu makinede kapalı');
      expect(await button('90').getAttribute('aria-disabled')).toBeNull();
      expect(await button('120').getAttribute('title')).toBe('Bu makinede kapalı');
      const slider = q.getByRole('slider', { name: 'Bit hızı' });
      expect(await slider.getAttribute('max')).toBe('30000');
      expect(await slider.getAttribute('title')).toBe('Bu makinede en çok 30 Mbit/s');
      expect(await page.getByTestId('quality-bitrate').innerText()).toBe('20 Mbit/s');

      await button('720p').click();
      const stored = async () => JSON.parse((await page.evaluate(() => localStorage.getItem('pelsar.stream-quality.machines'))) ?? '{}')[base.machineId];
      expect(await stored()).toEqual({ width: 1280, height: 720, fps: 60, bitrateKbps: 20_000, bitrateMode: 'auto' });
      expect(await page.getByTestId('quality-bitrate').innerText()).toBe('8,9 Mbit/s');
      await slider.focus();
      await page.keyboard.press('ArrowRight');
      expect(await stored()).toEqual({ width: 1280, height: 720, fps: 60, bitrateKbps: 10_000, bitrateMode: 'manual' });
      expect(await button('720p').getAttribute('aria-pressed')).toBe('true');
      expect(await page.getByTestId('quality-bitrate').innerText()).toBe('10 Mbit/s');
      if (process.env.PELSAR_SHOTS) await page.waitForTimeout(400).then(() => page.screenshot({ path: `${process.env.PELSAR_SHOTS}/settings-quality.png` }));
    } finally {
      machine.streamPolicy = before;
    }
  });
});
