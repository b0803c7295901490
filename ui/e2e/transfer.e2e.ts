// The transfer keys, polling and banner of a live lease in Chromium, over the fake page interface.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const idle = { state: 'idle', files: 0, done: 0, percent: 0, folders: 0, error: null, direction: 'up', offered: 0, offer: 0, serial: 0 };

describe('transfer panel', () => {
  it('polls while live; Alt+D downloads an offer, does nothing while sending, Alt+X cancels', async () => {
    const lease = { ...h.service.state.leases[0], status: 'active' };
    h.service.state.leases = [lease];
    h.service.control.reset();
    const record = h.service.control.issueToken();
    const { page } = await h.newPage({ shell: { secret: JSON.stringify(record), answers: { link_start: '127.0.8.9' } } });
    const fake = async <T>(fn: string, ...args: unknown[]) =>
      page.evaluate(([f, a]) => (window as any).__pelsarFake[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
    const count = (cmd: string) => page.evaluate((c) => (window as any).__pelsarFake.callsOf(c).length, cmd);
    // Two more progress polls: the fake answers at once, so the page has taken in the new answer before the second starts.
    const polledAgain = async () => {
      const before = await count('stream_transfer_progress');
      await expect.poll(() => count('stream_transfer_progress')).toBeGreaterThan(before + 1);
    };
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    await expect.poll(() => count('stream_start')).toBe(1);
    await page.waitForTimeout(600);
    expect(await count('stream_transfer_progress')).toBe(0);

    await fake('phase', { phase: 'live' });
    await expect.poll(() => count('stream_transfer_progress')).toBeGreaterThanOrEqual(3);
    await fake('answer', 'stream_transfer_progress', { ...idle, offered: 2, offer: 1 });
    await polledAgain();
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyD');
    await page.keyboard.up('Alt');
    await expect.poll(() => count('stream_transfer_download')).toBe(1);

    await fake('answer', 'stream_transfer_progress', { ...idle, state: 'sending', direction: 'down', files: 2, percent: 30, offered: 2, offer: 1 });
    await polledAgain();
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyD');
    await page.keyboard.press('KeyX');
    await page.keyboard.up('Alt');
    await expect.poll(() => count('stream_transfer_cancel')).toBe(1);
    expect(await count('stream_transfer_download')).toBe(1);

    // live ends: the polling stops
    await fake('phase', { phase: 'stopped', code: null, reason: null, frames: 10, bitrateKbps: 20000, fullscreen: false });
    await page.waitForTimeout(300);
    const after = await count('stream_transfer_progress');
    await page.waitForTimeout(1200);
    expect(await count('stream_transfer_progress')).toBe(after);
  });

  it('hands the native overlay a straight-alpha RGBA banner of the rule\'s size, colours and layout', async () => {
    const lease = { ...h.service.state.leases[0], status: 'active' };
    h.service.state.leases = [lease];
    h.service.control.reset();
    // a 1440-line screen at ratio 1: scale 4/3
    const { page } = await h.newPage({
      screen: { width: 2560, height: 1440 },
      shell: { secret: JSON.stringify(h.service.control.issueToken()), answers: { link_start: '127.0.8.10' } },
    });
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    await expect.poll(() => page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_start').length)).toBe(1);
    await page.evaluate(() => (window as any).__pelsarFake.phase({ phase: 'live' }));
    await page.evaluate((r) => (window as any).__pelsarFake.answer('stream_transfer_progress', r), { ...idle, state: 'sending', files: 2, percent: 30 });
    type Sent = { width: number; height: number; windowed: boolean; dismissable: boolean; rgba: number[] } | null;
    const banner = async (): Promise<Sent> =>
      page.evaluate(() => {
        const o = (window as any).__pelsarFake.overlay();
        return o && { width: o.width, height: o.height, windowed: o.windowed, dismissable: o.dismissable, rgba: Array.from(new Uint8Array(o.body)) as number[] };
      });
    await expect.poll(async () => (await banner())?.width ?? 0).toBeGreaterThan(0);
    const b = (await banner())!;
    // scale 4/3: paddings 24 and 15, gap 8, fonts 21 and 17, bar 5; width the minimum 300 × 4/3
    expect([b.width, b.height, b.windowed, b.dismissable]).toEqual([400, 89, true, false]);
    const sent = (await page.evaluate(() => (window as any).__pelsarFake.callsOf('stream_set_overlay'))).at(-1).args;
    expect(sent).toMatchObject({ bytes: 400 * 89 * 4, headers: { 'x-width': '400', 'x-height': '89' } });
    const px = (x: number, y: number): number[] => b.rgba.slice((y * b.width + x) * 4, (y * b.width + x) * 4 + 4);
    const near = (x: number, y: number, want: number[], tolerance = 1) =>
      expect({ x, y, off: px(x, y).some((v, i) => Math.abs(v - want[i]) > tolerance), got: px(x, y) }).toMatchObject({ off: false });
    near(0, 0, [0, 0, 0, 0]); // outside the rounded corner
    near(12, 25, [0, 0, 0, 199]); // the neutral fill, 0.78 alpha, unmultiplied
    // the progress track at y 69..73 from x 24 over 352 px, 30 % of it filled
    near(22, 71, [0, 0, 0, 199]);
    near(60, 71, [103, 232, 249, 255]);
    near(127, 71, [103, 232, 249, 255]);
    near(133, 71, [50, 50, 50, 208], 2); // white at 0.16 over the fill: straight alpha, not 41
    near(300, 71, [50, 50, 50, 208], 2);
    // the text: centred on each line, below the top padding, its pixels not the background's
    const above: number[][] = [];
    for (let y = 2; y < 15; y++) for (let x = 24; x < 376; x++) if (px(x, y).join() !== px(12, y).join()) above.push([x, y]);
    expect(above).toEqual([]);
    const line = (y0: number, y1: number) => {
      let minX = Infinity;
      let maxX = -Infinity;
      let brightest = [0, 0, 0, 0];
      for (let y = y0; y < y1; y++)
        for (let x = 24; x < b.width - 24; x++) {
          const p = px(x, y);
          if (p.join() === px(12, y).join()) continue;
          minX = Math.min(minX, x);
          maxX = Math.max(maxX, x);
          if (p[3] > brightest[3]) brightest = p;
        }
      return { centre: (minX + maxX) / 2, width: maxX - minX, brightest };
    };
    const primary = line(15, 36);
    const secondary = line(44, 61);
    for (const l of [primary, secondary]) {
      expect(l.width).toBeGreaterThan(100);
      expect(Math.abs(l.centre - 200)).toBeLessThanOrEqual(1.5);
    }
    expect(primary.brightest).toEqual([255, 255, 255, 255]);
    // white at 0.55 over the fill is at most 230 opaque, grey 155 where fully covered
    const [r, g, bl, a] = secondary.brightest;
    expect([g, bl]).toEqual([r, r]);
    expect(a).toBeGreaterThan(199);
    expect(a).toBeLessThanOrEqual(231);
    expect(r).toBeLessThanOrEqual(157);
  });
});
