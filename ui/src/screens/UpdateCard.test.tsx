import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeShell } from '../../e2e/fake-shell.js';
import { UpdateCard } from './UpdateCard';
import { checkForUpdate, resetUpdateChecksForTest, type UpdateInfo } from '../app/updates';
import { updateGate, UPDATE_GATE_MS } from '../app/boot';

const fake = () => (window as any).__pelsarFake;
const update: UpdateInfo = { version: '0.2.0', currentVersion: '0.1.69', notes: null, forced: false };
const flush = () => act(async () => {});

beforeEach(() => {
  delete window.__PELSAR__;
  resetUpdateChecksForTest();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe('update bridge', () => {
  it('a failed check keeps the update found before; a successful one replaces it', async () => {
    installFakeShell({ answers: { update_check: { ...update, forced: 1, extra: 'x' } } });
    expect(await checkForUpdate({ throttled: false })).toEqual(update);
    fake().fail('update_check', 'güncelleme denetlenemedi: Timeout was reached');
    expect(await checkForUpdate({ throttled: false })).toBeNull();
    fake().answer('update_check', null);
    expect(await checkForUpdate({ throttled: true })).toEqual(update); // within a minute: no call
    expect(fake().callsOf('update_check')).toHaveLength(2);
    expect(await checkForUpdate({ throttled: false })).toBeNull();
  });
});

describe('update schedule', () => {
  it('two focuses within a minute make one check; app:shown after a minute makes another', async () => {
    vi.useFakeTimers();
    installFakeShell();
    const { startUpdateMonitors } = await import('../app/updates');
    startUpdateMonitors();
    await vi.advanceTimersByTimeAsync(0);
    fake().focus(true);
    await vi.advanceTimersByTimeAsync(30_000);
    fake().focus(true);
    fake().focus(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake().callsOf('update_check')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000);
    fake().emit('app:shown', null);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake().callsOf('update_check')).toHaveLength(2);
  });
});

describe('update card', () => {
  it('installs with progress: connecting, percent, installing at the whole; no buttons meanwhile', async () => {
    installFakeShell();
    let finish: (v: unknown) => void = () => {};
    fake().answer('update_install', null);
    const calls: string[] = [];
    const started = vi.fn(() => calls.push('start'));
    window.__PELSAR__!.invoke = ((orig) => async (command: string, args?: unknown) => {
      if (command === 'update_install') return new Promise((r) => (finish = r));
      return orig(command, args as Record<string, unknown>);
    })(window.__PELSAR__!.invoke);
    render(<UpdateCard update={update} onStart={started} onSkip={() => {}} />);
    expect(screen.getByTestId('update-title').textContent).toBe('Sürüm 0.2.0 hazır');
    expect(screen.getByTestId('update-detail').textContent).toBe('0.1.69 → 0.2.0');
    fireEvent.click(screen.getByText('Güncelle'));
    await flush();
    expect(started).toHaveBeenCalledOnce();
    expect(screen.getByTestId('update-title').textContent).toBe('Sürüm 0.2.0 indiriliyor');
    expect(screen.getByTestId('update-progress').textContent).toBe('Bağlanıyor…');
    expect(screen.queryAllByRole('button')).toHaveLength(0);
    act(() => fake().emit('update:progress', { downloaded: 10, total: 0 }));
    expect(screen.getByTestId('update-progress').textContent).toBe('Bağlanıyor…');
    act(() => fake().emit('update:progress', { downloaded: 333, total: 1000 }));
    expect(screen.getByTestId('update-progress').textContent).toBe('%33');
    act(() => fake().emit('update:progress', { downloaded: 1000, total: 1000 }));
    expect(screen.getByTestId('update-title').textContent).toBe('Kuruluyor…');
    expect(screen.getByTestId('update-detail').textContent).toBe('Uygulama kapanacak ve kendiliğinden geri açılacak.');
    finish(null);
    await flush();
    expect(screen.getByTestId('update-title').textContent).toBe('Kuruluyor…');
  });

  it.each([
    [false, ['Tekrar dene', 'Şimdilik geç']],
    [true, ['Tekrar dene']],
  ])('a failure shows its text; forced %s leaves only retry', async (forced, buttons) => {
    installFakeShell();
    fake().fail('update_install', 'güncelleme kurulamadı: imza doğrulanamadı: signature does not match the data');
    render(<UpdateCard update={{ ...update, forced }} forced={forced} startNow onSkip={() => {}} />);
    await flush();
    expect(screen.getByTestId('update-title').textContent).toBe('Güncelleme yapılamadı');
    expect(screen.getByTestId('update-detail').textContent).toContain('imza doğrulanamadı');
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
    fake().fail('update_install', 'kurulacak güncelleme yok');
    fireEvent.click(screen.getByText('Tekrar dene'));
    await flush();
    expect(fake().callsOf('update_install')).toHaveLength(2);
    expect(screen.getByTestId('update-detail').textContent).toBe('kurulacak güncelleme yok');
  });

  it('a forced update says it must be installed; a warning asks for the confirm action', () => {
    installFakeShell();
    const confirm = vi.fn();
    const { rerender } = render(<UpdateCard update={{ ...update, forced: true }} forced />);
    expect(screen.getByTestId('update-detail').textContent).toBe('Bu güncelleme zorunlu. Devam etmek için kurulmalı.');
    rerender(<UpdateCard update={update} warning="Kiralaman sürüyor." onConfirm={confirm} />);
    expect(screen.getByTestId('update-detail').textContent).toBe('Kiralaman sürüyor.');
    fireEvent.click(screen.getByText('Güncelle'));
    expect(confirm).toHaveBeenCalledOnce();
    expect(fake().callsOf('update_install')).toHaveLength(0);
  });
});

describe('boot update gate', () => {
  it.each([
    [300, false],
    [500, true],
  ])('a check answering after %i ms shows the checking card: %s', async (ms, shown) => {
    vi.useFakeTimers();
    installFakeShell();
    fake().delay('update_check', ms);
    const root = { render: vi.fn() };
    const gate = updateGate(root);
    await vi.advanceTimersByTimeAsync(ms + 10);
    await gate;
    expect(root.render).toHaveBeenCalledTimes(shown ? 1 : 0);
    expect(UPDATE_GATE_MS).toBe(400);
  });

  it('a boot update is downloaded at once and the app follows only after a skip', async () => {
    installFakeShell({ answers: { update_check: update } });
    fake().fail('update_install', 'güncelleme indirilemedi: Download request failed with status: 404 Not Found');
    let rendered: React.ReactElement | undefined;
    const root = { render: (el: React.ReactNode) => (rendered = el as React.ReactElement) };
    let done = false;
    const gate = updateGate(root).then(() => (done = true));
    await flush();
    render(rendered!);
    await flush();
    expect(fake().callsOf('update_install')).toHaveLength(1);
    expect(screen.getByTestId('update-title').textContent).toBe('Güncelleme yapılamadı');
    expect(done).toBe(false);
    fireEvent.click(screen.getByText('Şimdilik geç'));
    await gate;
    expect(done).toBe(true);
  });
});
