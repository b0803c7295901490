import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { installFakeShell } from '../../e2e/fake-shell.js';
import { checkForUpdate, resetUpdateChecksForTest } from '../app/updates';
import { orchestration } from '../stream/leaseState';
import { registerStreamStopper } from '../app/streamControl';
import { UpdateChip } from './UpdateDialog';

const state = vi.hoisted(() => ({ leases: [] as unknown[], pathname: '/machines/m-7' }));
vi.mock('@tanstack/react-query', async (orig) => ({
  ...(await orig<typeof import('@tanstack/react-query')>()),
  useQuery: () => ({ data: state.leases }),
}));
vi.mock('@tanstack/react-router', async (orig) => ({
  ...(await orig<typeof import('@tanstack/react-router')>()),
  useRouterState: ({ select }: { select: (s: unknown) => unknown }) => select({ location: { pathname: state.pathname } }),
}));

const fake = () => (window as any).__pelsarFake;
const flush = () => act(async () => {});

async function offer(forced: boolean) {
  installFakeShell({ answers: { update_check: { version: '0.2.0', currentVersion: '0.1.69', notes: null, forced } } });
  await checkForUpdate({ throttled: false });
}

beforeEach(() => {
  delete window.__PELSAR__;
  resetUpdateChecksForTest();
  localStorage.clear();
  state.leases = [];
});

describe('update chip and dialog', () => {
  it('with a live lease asks first, stops the stream before the download, and records the page', async () => {
    await offer(false);
    state.leases = [{ id: 'l-1' }];
    const order: string[] = [];
    const unregister = registerStreamStopper(() => void order.push('stop'));
    const invoke = window.__PELSAR__!.invoke;
    window.__PELSAR__!.invoke = async (command: string, args?: Record<string, unknown>) => {
      if (command === 'update_install') order.push('install');
      return invoke(command, args);
    };
    render(<UpdateChip />);
    fireEvent.click(screen.getByTestId('update-chip'));
    expect(screen.getByTestId('update-detail').textContent).toContain('Kiralaman sürüyor.');
    fireEvent.click(screen.getByText('Güncelle'));
    await flush();
    expect(order).toEqual(['stop', 'install']);
    expect(orchestration.paused).toBe(true);
    expect(JSON.parse(localStorage.getItem('pelsar.resume-page')!).machineId).toBe('m-7');
    unregister();
  });

  it('closing the dialog clears the pause and the resume record; a forced one opens by itself', async () => {
    await offer(false);
    fake().answer('update_install', null);
    render(<UpdateChip />);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByTestId('update-chip'));
    fireEvent.click(screen.getByText('Vazgeç'));
    expect(orchestration.paused).toBe(false);
    expect(localStorage.getItem('pelsar.resume-page')).toBeNull();
    expect(screen.queryByText('Güncelle')).toBeNull();

    await offer(true);
    await flush();
    expect(screen.getByTestId('update-detail').textContent).toBe('Bu güncelleme zorunlu. Devam etmek için kurulmalı.');
    expect(screen.queryByText('Vazgeç')).toBeNull();
  });
});
