import { describe, expect, it } from 'vitest';
import * as F from './format';
import { CATALOGUE } from './catalogue';
import { textsFor } from './texts';
import { lowerFor } from './lang';

// Intl puts a narrow no-break space in some locales; compare on plain spaces.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

describe('money', () => {
  it.each([
    [12345, '123,45 ₺', '123.45 ₺', '123,45 ₺', '123.45 ₺'],
    [123456, '1.234,56 ₺', '1,234.56 ₺', '1.234,56 ₺', '1,234.56 ₺'],
    [100000, '1.000,00 ₺', '1,000.00 ₺', '1.000 ₺', '1,000 ₺'],
    [12550, '125,50 ₺', '125.50 ₺', '125,50 ₺', '125.50 ₺'],
    [0, '0,00 ₺', '0.00 ₺', '0 ₺', '0 ₺'],
  ])('%i minor units: amount %s / %s, price %s / %s', (minor, trA, enA, trP, enP) => {
    expect(plain(F.formatMoney(minor, 'tr'))).toBe(trA);
    expect(plain(F.formatMoney(minor, 'en'))).toBe(enA);
    expect(plain(F.formatPrice(minor, 'tr'))).toBe(trP);
    expect(plain(F.formatPrice(minor, 'en'))).toBe(enP);
  });
});

describe('durations and times', () => {
  const now = Date.parse('2025-03-10T12:00:00Z');
  it.each([
    [59, 'az önce', 'just now'],
    [60, '1 dk önce', '1 min ago'],
    [3599, '59 dk önce', '59 min ago'],
    [3600, '1 sa önce', '1 h ago'],
    [86_400, '1 gün önce', '1 day ago'],
    [30 * 86_400, '30 gün önce', '30 days ago'],
  ])('%i s ago reads %s / %s', (secs, tr, en) => {
    expect(F.formatTimeAgo(now - secs * 1000, now, 'tr')).toBe(tr);
    expect(F.formatTimeAgo(now - secs * 1000, now, 'en')).toBe(en);
  });
  it('31 days ago shows the date', () => {
    const t = now - 31 * 86_400_000;
    expect(F.formatTimeAgo(t, now, 'tr')).toBe(F.formatDate(t, 'tr'));
  });
  it.each([
    [3600, '1 saat', '1 hour'],
    [90_061, '1 gün 1 saat 1 dakika', '1 day 1 hour 1 minute'],
    [2 * 86_400 + 120, '2 gün 2 dakika', '2 days 2 minutes'],
    [0, '0 dakika', '0 minutes'],
  ])('duration %i s', (s, tr, en) => {
    expect(F.formatDuration(s, 'tr')).toBe(tr);
    expect(F.formatDuration(s, 'en')).toBe(en);
  });
  it.each([
    [10, '1 dk', '1 min'],
    [3599, '60 dk', '60 min'],
    [3600, '1 sa', '1 h'],
    [3601, '2 sa', '2 h'],
    [172_800, '2 gün', '2 days'],
  ])('time left %i s', (s, tr, en) => {
    expect(F.formatTimeLeft(s, 'tr')).toBe(tr);
    expect(F.formatTimeLeft(s, 'en')).toBe(en);
  });
  it.each([
    [45, '45 dk', '45 min'],
    [120, '2 sa', '2 h'],
    [150, '2 sa 30 dk', '2 h 30 min'],
    [2880, '2 gün', '2 d'],
    [3000, '2 gün 2 sa', '2 d 2 h'],
  ])('%i minutes', (m, tr, en) => {
    expect(F.formatMinutes(m, 'tr')).toBe(tr);
    expect(F.formatMinutes(m, 'en')).toBe(en);
  });
  it.each([
    [20_000, '20 Mbit/s', '20 Mbit/s'],
    [2500, '2,5 Mbit/s', '2.5 Mbit/s'],
    [8940, '8,9 Mbit/s', '8.9 Mbit/s'],
    [100_000, '100 Mbit/s', '100 Mbit/s'],
  ])('bitrate %i kbps with the language decimal mark', (k, tr, en) => {
    expect(F.formatBitrate(k, 'tr')).toBe(tr);
    expect(F.formatBitrate(k, 'en')).toBe(en);
  });
  it('short date and time shows only the clock on today', () => {
    const today = new Date();
    expect(F.formatShortDateTime(today, 'tr', today)).toBe(F.formatClock(today, 'tr'));
    const other = new Date(today.getTime() - 3 * 86_400_000);
    expect(F.formatShortDateTime(other, 'en', today)).not.toBe(F.formatClock(other, 'en'));
  });
});

describe('catalogue', () => {
  it('has 455 keys, each with a Turkish and an English text that is not empty', () => {
    const keys = Object.keys(CATALOGUE);
    expect(keys).toHaveLength(455);
    const sample = (v: unknown): string[] =>
      typeof v === 'string'
        ? [v]
        : typeof v === 'function'
          ? [(v as (...a: unknown[]) => string)('2', '3', '4', true)]
          : Object.values(v as Record<string, string>);
    for (const lang of ['tr', 'en'] as const) {
      const t = textsFor(lang) as Record<string, unknown>;
      for (const k of keys) for (const s of sample(t[k])) expect(s.trim(), `${lang}.${k}`).not.toBe('');
    }
  });
  it('counts pick English singular for exactly one and keep Turkish nouns singular', () => {
    const tr = textsFor('tr');
    const en = textsFor('en');
    expect([en.filterSoftwareCount(1), en.filterSoftwareCount(3), tr.filterSoftwareCount(1)]).toEqual(['1 game', '3 games', '1 oyun']);
    expect([en.transferDone(1), en.transferDone(2), tr.transferDone(2)]).toEqual(['1 file sent', '2 files sent', '2 dosya gönderildi']);
    expect([tr.cardSaving(15), en.cardSaving(15)]).toEqual(['%15 tasarruf', 'Save 15%']);
    expect(tr.quitEndAndExit(1)).toBe('Kiralamayı bitir ve çık');
    expect(en.softwareButton(0)).toBe('Installed software');
    expect(en.softwareButton(4)).toBe('Installed software · 4');
  });
  it('lower-cases the status word with Turkish rules in Turkish and plain rules in English', () => {
    expect(lowerFor('IŞIK İNCİ', 'tr')).toBe('ışık inci');
    expect(lowerFor('IŞIK İNCİ', 'en')).not.toBe('ışık inci');
    expect(textsFor('tr').cardAria('Kasa', '20 ₺', 'ÇEVRİMDIŞI', true)).toBe('Kasa, 20 ₺, çevrimdışı, sana ayrıldı');
    expect(textsFor('en').cardAria('Box', '20 ₺', 'OFFLINE', false)).toBe('Box, 20 ₺, offline');
    expect(textsFor('tr').bitrateDropTitle('20 Mbit/s', '15 Mbit/s', true, false)).toBe(
      "Bağlantın 20 Mbit/s'i taşımadı: görüntü dondu. Bu kiralamada bit hızı 15 Mbit/s'e çekildi.",
    );
  });
});
