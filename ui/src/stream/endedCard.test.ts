import { describe, expect, it } from 'vitest';
import { textsFor } from '../i18n/texts';
import { endedTexts } from './endedCard';

const t = textsFor('tr');
const off = { autoRenew: false, paidThrough: '2026-01-10T12:00:00Z' };

describe('ended summary', () => {
  it.each([
    ['renter', '2026-01-10T12:00:00Z', off, 'Kiralama sona erdi', 'Yenileme kapalı olduğu için kiralama dönem sonunda bitti.'],
    ['renter', '2026-01-10T11:00:00Z', off, 'Kiralama sona erdi', 'Kiralama bitti ve oturum kapandı.'],
    ['renter', '2026-01-10T12:00:00Z', { ...off, autoRenew: true }, 'Kiralama sona erdi', 'Kiralama bitti ve oturum kapandı.'],
    ['panel', undefined, off, 'Kiralaman sonlandırıldı', 'Oturum sonlandırıldı.'],
    ['p2p', undefined, off, 'Bağlantı kesildi', 'Bağlantı eşler arası kalamadığı için kiralama kapandı.'],
    ['expired', undefined, off, 'Kiralama başlamadı', 'Bağlantı doğrulanamadı, ücret alınmadı.'],
    ['offline', undefined, off, 'Makine çevrimdışıydı', t.endedSubOffline],
    [undefined, undefined, off, 'Kiralama sona erdi', 'Kiralama bitti ve oturum kapandı.'],
  ])('%s', (reason, endedAt, snap, title, text) => expect(endedTexts(reason, endedAt, snap, t)).toEqual({ title, text }));

  it('labels the figures as quoted', () => {
    expect([t.elapsed, t.spent, t.endedRefund('10,00 ₺')]).toEqual(['Süre', 'Harcanan', '10,00 ₺ bakiyene geri yüklendi']);
  });
});
