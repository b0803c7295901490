// The stream view and its banners show these exact Turkish texts.
import { describe, expect, it } from 'vitest';
import { textsFor } from './texts';

const tr = textsFor('tr');
const en = textsFor('en');

describe('quoted texts of the stream view', () => {
  it.each([
    ['statFps', 'FPS'],
    ['statLatency', 'Gecikme'],
    ['elapsed', 'Süre'],
    ['spent', 'Harcanan'],
    ['fullscreenTitle', 'Tam ekran (Alt + F)'],
    ['fullscreenLater', 'Tam ekran — yayın başlayınca'],
    ['endRental', 'Kiralamayı bitir'],
    ['endRentalLater', 'Kiralamayı bitir — kiralama başlayınca'],
    ['fullscreenHint', 'Çıkmak için Alt + F'],
    ['fullscreenHintDismiss', 'Bu ipucunu kapatmak için Alt + H'],
    ['connecting', 'Bağlanıyor…'],
    ['pausedForUpdate', 'Güncelleme için yayın kapatıldı.'],
    ['renewalWaitingOverlay', 'Bakiyen yenilemeye yetmiyor: kiralama yenilenmeden kapanacak'],
    ['renewalOverlayExit', 'Bakiye yüklemek için tam ekrandan çık: Alt + F'],
  ] as [keyof typeof tr, string][])('%s', (key, text) => {
    expect(tr[key]).toBe(text);
    expect(typeof en[key]).toBe('string');
  });

  it('builds the renewal banner with the time left', () => {
    expect(tr.renewalOverlay('4 dk')).toBe('Bakiyen yenilemeye yetmiyor: 4 dk sonra kiralama kapanacak');
  });
});
