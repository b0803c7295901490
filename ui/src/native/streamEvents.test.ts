import { beforeEach, describe, expect, it } from 'vitest';
import { parseHotkey, parsePhase, setFullscreen, subscribeStreamPhase } from './streamEvents';
import { keyLabel } from '../i18n/keyNames';
import { gridPull, listPull } from '../components/lists';
import { native } from './commands';
import { installFakeShell } from '../../e2e/fake-shell.js';

const fake = () => (window as any).__pelsarFake;
beforeEach(() => {
  delete window.__PELSAR__;
  sessionStorage.clear();
});

describe('stream events', () => {
  it.each([
    ['switch-lease-3', { kind: 'switch-lease', index: 3 }],
    ['switch-lease-0', undefined],
    ['switch-lease-10', undefined],
    ['fullscreen:off', { kind: 'fullscreen', on: false }],
    ['keypad-toggle', { kind: 'keypad-toggle' }],
    ['Alt+X', undefined],
  ])('hotkey %j', (text, want) => expect(parseHotkey(text)).toEqual(want));

  it('one native stream:phase listener serves every subscriber; unknown phases are dropped', async () => {
    installFakeShell({});
    const a: string[] = [];
    const b: string[] = [];
    subscribeStreamPhase((p) => a.push(p.phase));
    subscribeStreamPhase((p) => b.push(p.phase));
    await Promise.resolve();
    expect(fake().callsOf('listen').filter((c: any) => c.args.event === 'stream:phase')).toHaveLength(1);
    fake().emit('stream:phase', { phase: 'connecting', detail: 'makine bilgisi' });
    fake().emit('stream:phase', { phase: 'exploded' });
    expect([a, b]).toEqual([['connecting'], ['connecting']]);
    expect(parsePhase({ phase: 'stopped', code: -101 })).toMatchObject({ code: -101 });
  });

  it('full screen falls back to the main window when the native side does not take it', async () => {
    installFakeShell({ answers: { stream_set_fullscreen: false } });
    await setFullscreen(true);
    expect(fake().callsOf('stream_set_fullscreen')[0].args).toEqual({ active: true });
    expect(fake().windowCalls).toEqual(['fullscreen:true']);
    await setFullscreen(true); // already set: nothing more
    expect(fake().callsOf('stream_set_fullscreen')).toHaveLength(1);
    fake().answer('stream_set_fullscreen', true);
    await setFullscreen(false);
    expect(fake().windowCalls).toEqual(['fullscreen:true']);
  });

  it('opens the payment page in a tab without opener outside the shell, and says when it is blocked', async () => {
    const tab = { opener: {} as unknown };
    window.open = (() => tab) as never;
    await native.openPaymentPage('https://pay.example/x');
    expect(tab.opener).toBeNull();
    window.open = (() => null) as never;
    await expect(native.openPaymentPage('https://pay.example/x')).rejects.toThrow('tarayıcı engelledi');
  });
});

describe('key names and list helpers', () => {
  it.each([
    ['ShiftLeft', 'Sol Shift'],
    ['Space', 'Boşluk'],
    ['ArrowUp', '↑'],
    ['KeyW', 'W'],
    ['Digit7', '7'],
    ['Numpad8', 'Num 8'],
    ['F5', 'F5'],
    [undefined, '—'],
  ])('%s shows as %s', (code, label) => expect(keyLabel(code)).toBe(label));

  it('pulls lists by the scrollbar and the grid by min(g, g/2 + w/2)', () => {
    expect(listPull(14)).toEqual({ marginRight: -30, paddingRight: 16 });
    expect(gridPull(16, 14)).toEqual({ marginRight: -15, paddingRight: 1 });
    expect(gridPull(16, 0)).toEqual({ marginRight: -14.5, paddingRight: 14.5 });
    expect(gridPull(8, 14)).toEqual({ marginRight: -8, paddingRight: 0 });
  });
});
