// The lease store: records replaced through transitions, read through the one hook.
import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { failureReasonOf, leaseOf, markFailed, markLive, useLeaseStore } from './leaseState';

describe('lease store', () => {
  it.each([
    [undefined, 'unknown'],
    ['', 'unknown'],
    ['connected_elsewhere', 'connected_elsewhere'],
    ['machine_unreachable', 'machine_unreachable'],
    ['machine_offline', 'refused'],
  ] as const)('the service word %s reads as %s', (word, reason) => {
    expect(failureReasonOf(word)).toBe(reason);
  });

  it('a transition replaces only its own lease record and wakes the screens reading it', () => {
    function State({ id }: { id: string }) {
      const state = useLeaseStore((s) => s.lease(id).state);
      return <span data-testid={id}>{state}</span>;
    }
    render(
      <>
        <State id="a" />
        <State id="b" />
      </>,
    );
    markLive('b');
    const b = leaseOf('b');
    act(() => markLive('a'));
    expect([screen.getByTestId('a').textContent, screen.getByTestId('b').textContent]).toEqual(['live', 'live']);
    expect(leaseOf('b')).toBe(b);
    const before = leaseOf('a');
    act(() => markFailed('a', 'refused', 'machine_offline'));
    expect(screen.getByTestId('a').textContent).toBe('failed');
    expect(before).toMatchObject({ state: 'live' });
    expect(leaseOf('a')).toMatchObject({ failure: 'refused', refusal: 'machine_offline', liveSince: undefined });
  });
});
