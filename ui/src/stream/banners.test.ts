// Choosing the banner to send from the four slots.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../e2e/fake-shell.js';

beforeEach(() => {
  vi.resetModules();
  installFakeShell({});
});
afterEach(() => {
  delete (window as { __PELSAR__?: unknown }).__PELSAR__;
});

const bitmap = (width: number) => ({ width, height: 1, rgba: new Uint8Array(width * 4) });
type Step = [slot: 'status' | 'notice' | 'transfer' | 'hint', width: number | undefined][];

describe('overlay banner slots', () => {
  it.each([
    ['transfer and hint: the transfer banner, shown windowed', [[['transfer', 3], ['hint', 4]]], ['3 0 1']],
    ['the transfer ends: the hint, dismissable', [[['transfer', 3], ['hint', 4]], [['transfer', undefined]]], ['3 0 1', '4 1 0']],
    ['a status banner over a transfer, then cleared', [[['transfer', 3]], [['status', 2]], [['status', undefined]]], ['3 0 1', '2 0 0', '3 0 1']],
    ['notice over the hint is neither', [[['hint', 4], ['notice', 5]]], ['5 0 0']],
    ['several changes in one turn: one send', [[['status', 2], ['status', undefined], ['hint', 4], ['status', 6]]], ['6 0 0']],
    ['the last slot cleared: a clear, never an empty bitmap', [[['hint', 4]], [['hint', undefined]]], ['4 1 0', 'clear']],
  ] as [string, Step[], string[]][])('%s', async (_name, turns, sent) => {
    const { setBanner } = await import('./banners');
    const fake = (window as unknown as { __pelsarFake: any }).__pelsarFake;
    for (const turn of turns) {
      for (const [slot, width] of turn) setBanner(slot, width === undefined ? undefined : bitmap(width));
      await new Promise((r) => setTimeout(r, 0));
    }
    const got = fake.calls
      .filter((c: { command: string }) => c.command === 'stream_set_overlay' || c.command === 'stream_clear_overlay')
      .map((c: { command: string; args: { headers?: Record<string, string> } }) =>
        c.command === 'stream_clear_overlay' ? 'clear' : `${c.args.headers!['x-width']} ${c.args.headers!['x-dismissable']} ${c.args.headers!['x-windowed']}`,
      );
    expect(got).toEqual(sent);
  });
});
