// The transfer keys and polling of a live lease in Chromium, over the fake page interface.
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
    await page.goto(`${h.assetsUrl}/machines/${lease.machineId}`);
    await expect.poll(() => count('stream_start')).toBe(1);
    await page.waitForTimeout(600);
    expect(await count('stream_transfer_progress')).toBe(0);

    await fake('phase', { phase: 'live' });
    await expect.poll(() => count('stream_transfer_progress')).toBeGreaterThanOrEqual(3);
    await fake('answer', 'stream_transfer_progress', { ...idle, offered: 2, offer: 1 });
    await page.waitForTimeout(700);
    await page.keyboard.down('Alt');
    await page.keyboard.press('KeyD');
    await page.keyboard.up('Alt');
    await expect.poll(() => count('stream_transfer_download')).toBe(1);

    await fake('answer', 'stream_transfer_progress', { ...idle, state: 'sending', direction: 'down', files: 2, percent: 30, offered: 2, offer: 1 });
    await page.waitForTimeout(700);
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
});
