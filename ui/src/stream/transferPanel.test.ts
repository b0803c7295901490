import { describe, expect, it } from 'vitest';
import { TransferTracker, readTransferProgress, transferBanner, transferKey } from './transferPanel';
import { textsFor } from '../i18n/texts';
import type { TransferProgress } from '../native/commands';

const t = textsFor('tr');
const idle: TransferProgress = {
  state: 'idle', files: 0, done: 0, percent: 0, folders: 0, error: null, direction: 'up', offered: 0, offer: 0, serial: 0,
};
const rec = (p: Partial<TransferProgress>): TransferProgress => ({ ...idle, ...p });

/** Feeds reads at the given times; answers the banner's primary text after each read (or null). */
function run(reads: [number, Partial<TransferProgress> | undefined][]) {
  const tracker = new TransferTracker();
  return reads.map(([at, r]) => {
    tracker.update(r ? rec(r) : undefined, at);
    return transferBanner(tracker.view(), t)?.primary ?? null;
  });
}

describe('transfer panel memory', () => {
  it.each<[string, [number, Partial<TransferProgress> | undefined][], (string | null)[]]>([
    [
      'a result present at the first read is never shown; once gone, the same key shows',
      [
        [0, { state: 'done', serial: 4, done: 2, files: 2 }],
        [500, { state: 'done', serial: 4, done: 2, files: 2 }],
        [1000, { state: 'sending', serial: 4, files: 2, percent: 10 }],
        [1500, { state: 'done', serial: 4, done: 2, files: 2 }],
      ],
      [null, null, 'Dosya gönderiliyor · %10', '2 dosya gönderildi'],
    ],
    [
      'a result is shown for 6 s and a key that stays the same only once',
      [
        [0, {}],
        [500, { state: 'done', serial: 1, done: 1, files: 1 }],
        [6499, { state: 'done', serial: 1, done: 1, files: 1 }],
        [6500, { state: 'done', serial: 1, done: 1, files: 1 }],
        [20_000, { state: 'done', serial: 1, done: 1, files: 1 }],
      ],
      [null, '1 dosya gönderildi', '1 dosya gönderildi', null, null],
    ],
    [
      'a new offer is shown for 10 s; an offer of 0 files clears it',
      [
        [0, { offer: 3 }],
        [500, { offer: 4, offered: 2 }],
        [10_499, { offer: 4, offered: 2 }],
        [10_500, { offer: 4, offered: 2 }],
        [11_000, { offer: 5, offered: 0 }],
        [11_500, { offer: 5, offered: 3 }],
      ],
      [null, 'Makinede 2 dosya kopyalandı', 'Makinede 2 dosya kopyalandı', null, null, null],
    ],
    [
      'an offer the machine made before the first read is shown once, for 10 s',
      [
        [0, { offer: 7, offered: 3 }],
        [500, { offer: 7, offered: 3 }],
        [9_999, { offer: 7, offered: 3 }],
        [10_000, { offer: 7, offered: 3 }],
        [60_000, { offer: 7, offered: 3 }],
      ],
      ['Makinede 3 dosya kopyalandı', 'Makinede 3 dosya kopyalandı', 'Makinede 3 dosya kopyalandı', null, null],
    ],
    [
      'an offer seen while sending shows after the result only inside its 10 s',
      [
        [0, {}],
        [500, { state: 'sending', files: 1, offer: 1, offered: 1 }],
        [1000, { state: 'done', serial: 1, done: 1, files: 1, offer: 1, offered: 1 }],
        [7000, { state: 'done', serial: 1, done: 1, files: 1, offer: 1, offered: 1 }],
        [10_600, { state: 'done', serial: 1, done: 1, files: 1, offer: 1, offered: 1 }],
      ],
      [null, 'Dosya gönderiliyor · %0', '1 dosya gönderildi', 'Makinede 1 dosya kopyalandı', null],
    ],
    [
      'a failed read shows nothing and keeps the memory',
      [
        [0, { state: 'failed', serial: 2, error: 'size' }],
        [500, undefined],
        [1000, { state: 'failed', serial: 2, error: 'size' }],
      ],
      [null, null, null],
    ],
  ])('%s', (_name, reads, banners) => {
    expect(run(reads)).toEqual(banners);
  });

  it('forgets everything when live ends', () => {
    const tracker = new TransferTracker();
    tracker.update(rec({}), 0);
    tracker.update(rec({ state: 'done', serial: 1, done: 1, files: 1 }), 500);
    expect(tracker.view().resultShown).toBe(true);
    tracker.reset();
    tracker.update(rec({ state: 'done', serial: 1, done: 1, files: 1 }), 600);
    expect(tracker.view().resultShown).toBe(false);
  });
});

describe('transfer banner', () => {
  const shown = (r: Partial<TransferProgress>) => {
    const tracker = new TransferTracker();
    tracker.update(rec({}), 0);
    tracker.update(rec(r), 100);
    return transferBanner(tracker.view(), t);
  };
  it.each<[Partial<TransferProgress>, string, string | undefined, 'neutral' | 'warning', number | undefined]>([
    [{ state: 'sending', direction: 'down', files: 3, done: 1, percent: 42 }, 'Dosya indiriliyor · %42', '2/3 dosya · İptal: Alt+X', 'neutral', 0.42],
    [{ state: 'sending', direction: 'up', files: 2, done: 2, percent: 100 }, 'Dosya gönderiliyor · %100', '2/2 dosya · İptal: Alt+X', 'neutral', 1],
    [{ state: 'done', direction: 'down', serial: 1, done: 2, files: 2 }, '2 dosya indirildi', 'İndirilenler klasöründe', 'neutral', 1],
    [{ state: 'done', serial: 1, done: 3, files: 3, folders: 1 }, '3 dosya gönderildi', 'Klasör gönderilemez', 'neutral', 1],
    [{ state: 'done', serial: 1, done: 1, files: 1 }, '1 dosya gönderildi', 'Makinenin masaüstünde', 'neutral', 1],
    [{ state: 'failed', serial: 1, error: 'folders' }, 'Klasör gönderilemez', 'Dosya gönderilemedi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'unavailable', direction: 'down' }, 'Bu makinede yok', 'Dosya indirilemedi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'size' }, 'Dosya çok büyük', 'Dosya gönderilemedi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'space' }, 'Makinede yer yok', 'Dosya gönderilemedi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'too_many' }, 'Çok fazla dosya', 'Dosya gönderilemedi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'cancelled' }, 'İptal edildi', 'Dosya gönderilemedi', 'warning', undefined],
    // files finished before the failure are kept: the banner says so instead of "nothing came"
    [{ state: 'failed', serial: 1, error: 'cancelled', direction: 'down', files: 3, done: 1 }, 'İptal edildi', '1 dosya indirildi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'unavailable', files: 4, done: 2 }, 'Bu makinede yok', '2 dosya gönderildi', 'warning', undefined],
    [{ state: 'failed', serial: 1, error: 'timeout' }, 'Gönderilemedi', 'Dosya gönderilemedi', 'warning', undefined],
    [{ offer: 1, offered: 4 }, 'Makinede 4 dosya kopyalandı', 'Bilgisayarına indirmek için Alt+D', 'neutral', undefined],
  ])('%j', (r, primary, secondary, tone, progress) => {
    expect(shown(r)).toEqual({ primary, secondary, tone, progress, minWidth: 300 });
  });

  it('reads a record of another shape as none', () => {
    expect(readTransferProgress(null)).toBeUndefined();
    expect(readTransferProgress({ state: 'busy' })).toBeUndefined();
    expect(readTransferProgress({ state: 'sending', percent: 250, files: -1, error: 5 })).toMatchObject({
      percent: 100, files: 0, error: null, direction: 'up',
    });
  });
});

describe('transfer keys', () => {
  const view = (r: Partial<TransferProgress>) => {
    const tracker = new TransferTracker();
    tracker.update(rec(r), 0);
    return tracker.view();
  };
  const key = (code: string, mods: Partial<KeyboardEvent> = {}) => ({ code, altKey: true, ctrlKey: false, ...mods });
  it.each<[string, ReturnType<typeof key>, string[], Partial<TransferProgress>, string | undefined]>([
    ['Alt+X while sending cancels', key('KeyX'), [], { state: 'sending' }, 'cancel'],
    ['Alt+X with nothing sending is not taken', key('KeyX'), [], { offered: 2 }, undefined],
    ['Alt+D with files offered downloads', key('KeyD'), [], { offered: 2 }, 'download'],
    ['Alt+D while sending does nothing', key('KeyD'), [], { state: 'sending', offered: 2 }, undefined],
    ['Alt+D without an offer does nothing', key('KeyD'), [], {}, undefined],
    ['Ctrl+Alt+X is not taken', key('KeyX', { ctrlKey: true }), [], { state: 'sending' }, undefined],
    ['AltGr+D is not taken', key('KeyD'), ['AltRight'], { offered: 1 }, undefined],
  ])('%s', (_n, e, held, r, want) => {
    expect(transferKey(e, new Set(held), view(r))).toBe(want);
  });
});
