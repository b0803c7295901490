import { describe, expect, it } from 'vitest';
import type { Lease } from '../api/records';
import { textsFor } from '../i18n/texts';
import { chosenPeriod, initials, renewalShortfall, softwareMatches, startErrorText } from './rent';

const NOW = Date.parse('2026-01-10T12:00:00Z');
const MIN = 60_000;
function lease(id: string, over: Partial<Lease> = {}): Lease {
  return {
    id, machineId: `m-${id}`, machineName: id, machineNickname: null, role: 'renter', status: 'active', startedAt: null, activatedAt: null,
    paidThrough: new Date(NOW + 9 * MIN).toISOString(), scheduledEndAt: null, autoRenew: true, billingPeriod: 'hour', nextBillingPeriod: 'hour',
    periodRateMinor: 1000, nextPeriodRateMinor: 1000, participants: [], guest: null, ...over,
  };
}

describe('rent rules', () => {
  it('picks the page period when offered, else the first offered, else keeps it', () => {
    expect(chosenPeriod({ periodPrices: { hour: 1, week: 5 } }, 'week')).toBe('week');
    expect(chosenPeriod({ periodPrices: { day: 5, month: 9 } }, 'week')).toBe('day');
    expect(chosenPeriod({ periodPrices: {} }, 'week')).toBe('week');
  });

  it('maps every start code to its note; the legal gate has none', () => {
    const t = textsFor('tr');
    expect(startErrorText('rate_changed', t)).toBe('Ücret az önce değişti. Yeni ücrete bak ve yeniden başlat.');
    expect(startErrorText('insufficient_balance', t)).toBe('Bakiye yetersiz');
    expect(startErrorText('p2p_unavailable', t)).toBe('Bu bilgisayarla şu an doğrudan bağlantı kurulamıyor.');
    expect(startErrorText('terms_acceptance_required', t)).toBeUndefined();
    expect(startErrorText('what', t)).toBe('Kiralama başlatılamadı. Birkaç saniye sonra tekrar dene.');
    expect(startErrorText(undefined, t)).toBe(t.startFailed);
  });

  it.each([
    ['9 minutes before an hourly renewal, short', {}, 500, NOW, { shortfallMinor: 500, secondsLeft: 540 }],
    ['11 minutes before: outside the window', { paidThrough: new Date(NOW + 11 * MIN).toISOString() }, 500, NOW, undefined],
    ['balance covers it', {}, 1000, NOW, undefined],
    ['renewal off', { autoRenew: false }, 0, NOW, undefined],
    ['an end announced before the renewal', { scheduledEndAt: new Date(NOW + 5 * MIN).toISOString() }, 0, NOW, undefined],
    ['pending lease', { status: 'pending' }, 0, NOW, undefined],
    ['balance unknown', {}, undefined, NOW, undefined],
    ['period over, waiting', { paidThrough: new Date(NOW - MIN).toISOString() }, 0, NOW, { shortfallMinor: 1000, secondsLeft: 0 }],
  ])('%s', (_n, over, balance, now, expected) => {
    const l = lease('a', over as Partial<Lease>);
    expect(renewalShortfall(l, [l], balance as number | undefined, now)).toEqual(expected);
  });

  it('charges the other leases that fall due first, in due order', () => {
    const first = lease('first', { paidThrough: new Date(NOW + 3 * MIN).toISOString(), nextPeriodRateMinor: 700 });
    const second = lease('second', { paidThrough: new Date(NOW + 9 * MIN).toISOString() });
    const all = [second, first];
    // 1,200 covers each alone; the first takes 700, the second then lacks 500
    expect(renewalShortfall(first, all, 1200, NOW)).toBeUndefined();
    expect(renewalShortfall(second, all, 1200, NOW)).toEqual({ shortfallMinor: 500, secondsLeft: 540 });
    // a lease due later does not charge first
    expect(renewalShortfall(first, all, 700, NOW)).toBeUndefined();
    // an other lease the balance cannot cover renews no more and leaves the balance alone
    expect(renewalShortfall(second, all, 600, NOW)).toEqual({ shortfallMinor: 400, secondsLeft: 540 });
  });

  it('searches software by folded name and initials', () => {
    expect(initials('Grand Theft Auto 5')).toBe('gta5');
    expect(softwareMatches('Grand Theft Auto V', 'gta')).toBe(true);
    expect(softwareMatches('Şekerli', 'sekerli')).toBe(true);
    expect(softwareMatches('IŞIK Oyunu', 'isik')).toBe(true);
    expect(softwareMatches('Dota 2', 'gta')).toBe(false);
    expect(softwareMatches('Dota 2', '  ')).toBe(true);
  });
});
