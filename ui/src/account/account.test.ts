import { describe, expect, it } from 'vitest';
import { birthDateInput, fromIsoDate, isValidBirthDate, toIsoDate } from './birthDate';
import { hostOf, paymentMessageOutcome } from './TopUpForm';
import { messageOf } from './Support';
import { paragraphsOf } from './Legal';

describe('birth date field', () => {
  const now = new Date(2026, 0, 10);
  it.each([
    ['29022023', false],
    ['29022024', true],
    ['31041990', false],
    ['01011899', false],
    ['11012026', false],
    ['10012026', true],
    ['1012026', false],
  ])('%s valid: %j', (digits, ok) => expect(isValidBirthDate(digits, now)).toBe(ok));

  it('draws the dots, drops a deleted dot with its digit, converts to and from the stored form', () => {
    expect(['', '2', '29', '290', '2902', '29022', '29022024', '290220245'].map(birthDateInput)).toEqual([
      '', '2', '29', '29.0', '29.02', '29.02.2', '29.02.2024', '29.02.2024',
    ]);
    expect(birthDateInput.next('2902', '29.02')).toBe('2902');
    expect(birthDateInput.next('290', '29.')).toBe('29'); // the dot went: so does the 9
    expect(birthDateInput.next('', '2a9')).toBe('29');
    expect(toIsoDate('29022024')).toBe('2024-02-29');
    expect(fromIsoDate('1996-04-12')).toBe('12041996');
    expect(fromIsoDate(null)).toBe('');
  });
});

describe('payment page messages', () => {
  const frame = {} as Window;
  const origin = 'http://127.0.0.1:3001';
  it.each([
    ['the frame, the API origin, a known status', { source: frame, origin, data: { source: 'pelsar-payment', status: 'completed' } }, 'completed'],
    ['pending', { source: frame, origin, data: { source: 'pelsar-payment', status: 'pending' } }, 'pending'],
    ['another origin', { source: frame, origin: 'http://127.0.0.1:3002', data: { source: 'pelsar-payment', status: 'completed' } }, undefined],
    ['another window', { source: {} as Window, origin, data: { source: 'pelsar-payment', status: 'completed' } }, undefined],
    ['another source', { source: frame, origin, data: { source: 'x', status: 'completed' } }, undefined],
    ['an unknown status', { source: frame, origin, data: { source: 'pelsar-payment', status: 'ok' } }, undefined],
    ['no object', { source: frame, origin, data: 'completed' }, undefined],
  ])('%s', (_n, e, outcome) => expect(paymentMessageOutcome(e as never, frame, origin)).toBe(outcome));

  it('logs payment addresses by host only', () => {
    expect(hostOf('https://pay.example.test/session/secret-token?x=1')).toBe('pay.example.test');
  });
});

describe('names the service gives twice', () => {
  it('reads support messages as body/createdAt or text/at, catalogue names first', () => {
    expect(messageOf({ id: '1', author: 'renter', body: 'a', createdAt: 't1' })).toEqual({ text: 'a', at: 't1' });
    expect(messageOf({ id: '1', author: 'renter', text: 'b', at: 't2' } as never)).toEqual({ text: 'b', at: 't2' });
    expect(messageOf({ id: '1', author: 'renter', body: 'a', createdAt: 't1', text: 'b', at: 't2' } as never)).toEqual({ text: 'a', at: 't1' });
  });
  it('reads legal paragraphs from lines, else body', () => {
    expect(paragraphsOf({ lines: ['x'], body: ['y'] })).toEqual(['x']);
    expect(paragraphsOf({ body: ['y'] })).toEqual(['y']);
    expect(paragraphsOf({})).toEqual([]);
  });
});
