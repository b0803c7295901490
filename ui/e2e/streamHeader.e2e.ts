// The machine header's sound button and bitrate-drop chip, and the keypad hotkey, over the fake page interface.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startHarness, type Harness } from './harness';

let h: Harness;
let first: any;
beforeAll(async () => {
  h = await startHarness();
  first = { ...h.service.state.leases[0], status: 'active' };
});
afterAll(async () => {
  await h?.close();
});

async function livePage(answers: Record<string, unknown> = {}, lease: Record<string, unknown> = {}): Promise<Page> {
  h.service.state.leases = [{ ...first, ...lease }];
  h.service.control.reset();
  const { page } = await h.newPage({ shell: { secret: JSON.stringify(h.service.control.issueToken()), answers: { link_start: '127.0.8.7', ...answers } } });
  await page.goto(`${h.assetsUrl}/machines/${first.machineId}`);
  await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
  await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
  await expect.poll(() => page.getByTestId('stream-stage').getAttribute('data-state')).toBe('live');
  return page;
}
const argsOf = (page: Page, cmd: string) => page.evaluate((c) => (window as any).__pelsarFake.callsOf(c).map((x: any) => x.args), cmd);

/** Stops the stream with no picture at 8 Mbit/s (the bitrate-drop chip shows), then goes live again. */
async function dropAndResume(page: Page) {
  await page.evaluate(() =>
    (window as any).__pelsarFake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 8000, fullscreen: false }),
  );
  await page.getByTestId('bitrate-drop').waitFor();
  await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(2);
  await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
  await expect.poll(() => page.getByTestId('stream-stage').getAttribute('data-state')).toBe('live');
}

describe('stream header', () => {
  it('shows its items left to right in the fixed order, for the renter and for a guest', async () => {
    const soon = new Date(Date.now() + 30 * 60_000).toISOString();
    const cases = [
      {
        // a renter whose hourly renewal the balance cannot pay: the shortfall chip hides the live figures
        lease: { scheduledEndAt: soon, billingPeriod: 'hour', nextBillingPeriod: 'hour', periodRateMinor: 5000, nextPeriodRateMinor: 5000, paidThrough: new Date(Date.now() + 9 * 60_000 - 1000).toISOString() },
        order: ['end', 'drop', 'shortfall', 'topUp', 'elapsed', 'spent', 'settings', 'sound', 'fullscreen', 'endRental'],
      },
      {
        lease: { scheduledEndAt: soon, role: 'guest', guest: { username: 'misafir1', inputScope: 'gamepad' } },
        order: ['end', 'drop', 'elapsed', 'scope', 'fps', 'latency', 'settings', 'sound', 'fullscreen', 'leave'],
      },
    ];
    const balance = h.service.state.balanceMinor;
    h.service.state.balanceMinor = 1000;
    try {
      for (const { lease, order } of cases) {
        const page = await livePage({}, lease);
        await dropAndResume(page);
        const header = page.getByTestId('machine-header');
        const items = {
          end: header.getByText(/^Oturum bitiyor/),
          drop: header.getByTestId('bitrate-drop'),
          shortfall: header.getByTestId('shortfall-chip'),
          topUp: header.getByRole('button', { name: 'Bakiye yükle', exact: true }),
          elapsed: header.getByTestId('lease-elapsed'),
          scope: header.getByTestId('guest-scope'),
          spent: header.getByTestId('lease-spent'),
          fps: header.getByTestId('stat-fps'),
          latency: header.getByTestId('stat-latency'),
          settings: header.getByRole('button', { name: 'Ayarlar', exact: true }),
          sound: header.getByTestId('sound-button'),
          fullscreen: header.getByTestId('fullscreen-button'),
          leave: header.getByRole('button', { name: 'Ayrıl', exact: true }),
          endRental: header.getByTestId('end-button'),
        };
        await header.getByTestId(order.includes('fps') ? 'stat-fps' : 'shortfall-chip').waitFor();
        const shown: [string, number][] = [];
        for (const [name, item] of Object.entries(items)) if ((await item.count()) > 0) shown.push([name, (await item.boundingBox())!.x]);
        expect(shown.sort((a, b) => a[1] - b[1]).map(([name]) => name)).toEqual(order);
        if (process.env.PELSAR_SHOTS) await header.screenshot({ path: `${process.env.PELSAR_SHOTS}/header-order-${order.at(-1)}.png` });
      }
    } finally {
      h.service.state.balanceMinor = balance;
    }
  });

  it('the header bar takes the stream frame\'s width and lines up with it', async () => {
    const page = await livePage();
    const boxes = () =>
      Promise.all(['machine-header', 'stream-frame', 'stream-area'].map(async (id) => (await page.getByTestId(id).boundingBox())!));
    const [header, frame, area] = await boxes();
    // the frame is 16:9 plus 26 px of frame per axis, inside the free area
    expect(Math.abs(((frame.width - 26) * 9) / 16 - (frame.height - 26))).toBeLessThanOrEqual(1);
    expect(frame.width).toBeLessThanOrEqual(area.width);
    expect([header.x, header.width]).toEqual([frame.x, frame.width]);
    // in fullscreen the bar is gone; back in the window it lines up with the frame again
    await page.getByTestId('fullscreen-button').click();
    await expect.poll(() => page.getByTestId('machine-header').count()).toBe(0);
    await page.keyboard.press('Alt+KeyQ');
    await expect.poll(async () => (await boxes()).map((b) => [b.x, b.width])).toEqual([
      [frame.x, frame.width],
      [frame.x, frame.width],
      [area.x, area.width],
    ]);
  });

  it('focus opens the volume panel: it stays open while focus is inside and closes when focus leaves', async () => {
    const page = await livePage({ stream_host_audio: 'present' });
    const sound = page.getByTestId('sound-button');
    await expect.poll(() => sound.getAttribute('aria-label')).toBe('Sesi kapat');
    const slider = page.getByRole('slider', { name: 'Ses düzeyi' });
    expect(await slider.count()).toBe(0);
    // from the settings button, the next step is the sound button; the pointer is elsewhere
    await page.mouse.move(0, 0);
    await page.getByRole('button', { name: 'Ayarlar' }).focus();
    await page.keyboard.press('Tab');
    expect(await sound.evaluate((el) => el === document.activeElement)).toBe(true);
    await slider.waitFor();
    expect(await slider.inputValue()).toBe('100');
    await page.keyboard.press('Tab');
    expect(await slider.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowLeft');
    expect((await argsOf(page, 'stream_set_audio')).at(-1)).toEqual({ volume: 0.99, muted: false });
    await page.keyboard.press('Tab');
    await expect.poll(() => slider.count()).toBe(0);
  });

  it('the sound button is inert without host audio, else mutes, and its slider unmutes', async () => {
    const page = await livePage({ stream_host_audio: 'absent' });
    const sound = page.getByTestId('sound-button');
    await expect.poll(() => sound.getAttribute('aria-label')).toBe('Ses yok: bu makinede ses çıkışı bulunmuyor, yayından ses gelmez');
    await sound.click({ force: true });
    expect(await argsOf(page, 'stream_set_audio')).toHaveLength(1); // the boot push only
    await page.evaluate(() => (window as any).__pelsarFake.answer('stream_host_audio', 'present'));
    await expect.poll(() => sound.getAttribute('aria-label'), { timeout: 4000 }).toBe('Sesi kapat');
    await sound.click();
    expect((await argsOf(page, 'stream_set_audio')).at(-1)).toEqual({ volume: 1, muted: true });
    expect(await sound.getAttribute('aria-label')).toBe('Sesi aç');
    await sound.hover();
    const slider = page.getByRole('slider', { name: 'Ses düzeyi' });
    expect(await slider.inputValue()).toBe('0');
    await slider.fill('40');
    expect((await argsOf(page, 'stream_set_audio')).at(-1)).toEqual({ volume: 0.4, muted: false });
    expect(await page.getByText('40%').count()).toBe(1);
  });

  it('a -101 stop at 8,000 kbps shows the drop chip for this rental only; Alt+K from the native side flips the keypad', async () => {
    const page = await livePage();
    await page.evaluate(() =>
      (window as any).__pelsarFake.phase({ phase: 'stopped', code: -101, reason: null, frames: 0, bitrateKbps: 8000, fullscreen: false }),
    );
    const chip = page.getByTestId('bitrate-drop');
    await chip.waitFor();
    expect(await chip.innerText()).toBe('Bit hızı düştü · 4 Mbit/s');
    expect(await chip.getAttribute('title')).toBe("Bağlantın 8 Mbit/s'i taşımadı: makineden görüntü gelmedi. Bu kiralamada bit hızı 4 Mbit/s'e çekildi.");
    if (process.env.PELSAR_SHOTS) await page.screenshot({ path: `${process.env.PELSAR_SHOTS}/header-drop-chip.png` });

    await page.evaluate(() => (window as any).__pelsarFake.emit('stream:hotkey', 'keypad-toggle'));
    await expect.poll(async () => (await argsOf(page, 'stream_set_keypad')).at(-1).enabled).toBe(true);
  });

  it('clipboard status while live; a quality saved while live reconnects with it, the same choice saves nothing', async () => {
    const page = await livePage();
    await page.getByRole('button', { name: 'Ayarlar' }).click();
    await page.getByRole('button', { name: 'Yayın ayarları', exact: true }).click();
    // live with sharing on: the clipboard status is read every 2 s and names a missing channel
    const clip = page.getByRole('button', { name: 'Kopyalananı paylaş' });
    await expect.poll(() => clip.getAttribute('title')).toBe('Bu makinede kullanılamıyor.');
    await page.evaluate(() => (window as any).__pelsarFake.answer('stream_clipboard_status', 'connected'));
    await expect.poll(() => clip.getAttribute('title'), { timeout: 4000 }).toBe('Kopyaladığın metin iki yönde de aktarılır.');
    const q = page.getByTestId('quality-section');
    await q.getByRole('button', { name: '1080p', exact: true }).click();
    await page.waitForTimeout(500);
    expect(await argsOf(page, 'stream_start')).toHaveLength(1);
    await q.getByRole('button', { name: '720p', exact: true }).click();
    await expect.poll(async () => (await argsOf(page, 'stream_start')).length).toBe(2);
    expect((await argsOf(page, 'stream_start'))[1].target).toMatchObject({ width: 1280, height: 720, fps: 60, bitrateKbps: 8889 });
    expect(await argsOf(page, 'stream_stop')).toHaveLength(1);
  });
});
