import { describe, expect, it } from 'vitest';
import { textsFor } from '../i18n/texts';
import { failureCard } from './failureCard';
import { fullscreenKey, usable } from './surface';

const t = textsFor('tr');
const PENDING = 'Kiralama başlatılmadı, ücret alınmadı. Makine serbest bırakıldı.';
const ACTIVE = 'Kiralaman sürüyor, ödenmiş süren işlemeye devam ediyor.';

describe('failure card', () => {
  it.each([
    ['connected_elsewhere', 'active', false, 'Başka bir cihazda açık', 'Bu kiralama şu anda başka bir cihazdan bağlı. Buradan devam edersen oradaki yayın kesilir.', 'Buradan devam et'],
    ['no_video', 'pending', false, 'Görüntü gelmiyor', `Bağlantın en düşük bit hızını bile taşımadı. Görüntü gelmiyor ya da donuyor. ${PENDING}`, 'Yeniden dene'],
    ['link_failed', 'active', false, 'Bağlantı kurulamadı', `Makineyle doğrudan bağlantı kurulamadı. Ağın eşler arası bağlantıya izin vermiyor olabilir. ${ACTIVE}`, 'Yeniden dene'],
    ['machine_unreachable', 'active', true, 'Makineye ulaşılamıyor', `Makine şu an çevrimdışı. Yeniden başlatılıyor ya da ağ bağlantısı kopmuş olabilir. Geri geldiğinde kendiliğinden bağlanılır. ${ACTIVE}`, 'Yeniden dene'],
    ['machine_unreachable', 'pending', true, 'Makineye ulaşılamıyor', `Makine şu an çevrimdışı. Yeniden başlatılıyor ya da ağ bağlantısı kopmuş olabilir. ${PENDING}`, 'Yeniden dene'],
    ['machine_unreachable', 'guest', false, 'Bağlantı kurulamadı', 'Makinedeki yayın yazılımı yanıt vermedi. Kiralama sürüyor.', 'Yeniden dene'],
    ['unknown', 'pending', false, 'Bağlantı kurulamadı', PENDING, 'Yeniden dene'],
  ] as const)('%s, %s, offline %s', (reason, outcome, offline, title, text, button) => {
    expect(failureCard(reason, outcome, offline, t)).toMatchObject({ title, text, button });
  });
});

describe('surface rectangles', () => {
  it('sends only rectangles of at least 64 × 64 device pixels', () => {
    expect([usable({ x: 0, y: 0, width: 64, height: 64 }), usable({ x: 0, y: 0, width: 63, height: 400 }), usable({ x: 0, y: 0, width: 400, height: 63 }), usable(undefined)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });
});

describe('fullscreen keys', () => {
  const key = (code: string, over: Partial<KeyboardEvent> = {}) => ({ code, altKey: true, ctrlKey: false, repeat: false, ...over });
  it.each([
    ['Alt+F while connecting', key('KeyF'), [], false, false, undefined],
    ['Alt+F live enters', key('KeyF'), [], false, true, true],
    ['Alt+F in fullscreen leaves', key('KeyF'), [], true, true, false],
    ['Alt+Q leaves', key('KeyQ'), [], true, true, false],
    ['Alt+Q outside fullscreen', key('KeyQ'), [], false, true, undefined],
    ['AltGr+F', key('KeyF'), ['AltRight'], false, true, undefined],
    ['Ctrl+Alt+F', key('KeyF', { ctrlKey: true }), [], false, true, undefined],
    ['auto-repeat', key('KeyF', { repeat: true }), [], false, true, undefined],
  ])('%s', (_n, e, held, on, live, next) => expect(fullscreenKey(e as KeyboardEvent, new Set(held as string[]), on, live)).toBe(next));
});
