// The stream settings, the keypad and the file transfer show these exact Turkish texts.
import { describe, expect, it } from 'vitest';
import { textsFor } from './texts';
import { keyLabel } from './keyNames';

const tr = textsFor('tr');
const en = textsFor('en');

describe('quoted texts of the stream settings, keypad and transfers', () => {
  it.each([
    ['settingsTabStream', 'Yayın ayarları'],
    ['settingsTabLease', 'Kiralama'],
    ['settingsTabKeypad', 'Klavye / Kumanda'],
    ['settingsTabInvite', 'Davet et'],
    ['qualityResolution', 'Çözünürlük'],
    ['qualityFps', 'Kare hızı'],
    ['qualityBitrate', 'Bit hızı'],
    ['qualityClosedOnMachine', 'Bu makinede kapalı'],
    ['shortcutsTitle', 'Kısayollar'],
    ['bitrateDropLabel', 'Bit hızı düştü'],
    ['keypadTitle', 'Klavyeyi kumanda olarak kullan'],
    ['keypadToggleHint', 'Oyun sırasında Alt+K ile açıp kapatabilirsin.'],
    ['keypadPresetSport', 'Spor'],
    ['keypadPresetWasd', 'WASD hareket'],
    ['keypadPresetCustom', 'Özel'],
    ['keypadReset', 'Varsayılana dön'],
    ['keypadClear', 'Kaldır'],
    ['keypadFnLeftUp', 'Sol çubuk ↑'],
    ['keypadFnA', 'A düğmesi'],
    ['keypadFnHalfTilt', 'Yavaş yürüme'],
    ['clipboardTitle', 'Pano'],
    ['clipboardAction', 'Kopyalananı paylaş'],
    ['clipboardUnavailable', 'Bu makinede kullanılamıyor.'],
    ['vsyncTitle', 'V-Sync'],
    ['vsyncAction', 'Yırtılmayı önle'],
    ['audioUnavailable', 'Ses yok: bu makinede ses çıkışı bulunmuyor, yayından ses gelmez'],
    ['transferDownloadedWhere', 'İndirilenler klasöründe'],
    ['transferErrorFolders', 'Klasör gönderilemez'],
    ['transferDoneWhere', 'Makinenin masaüstünde'],
    ['transferErrorUnavailable', 'Bu makinede yok'],
    ['transferErrorSize', 'Dosya çok büyük'],
    ['transferErrorSpace', 'Makinede yer yok'],
    ['transferErrorTooMany', 'Çok fazla dosya'],
    ['transferCancelled', 'İptal edildi'],
    ['transferErrorGeneric', 'Gönderilemedi'],
    ['transferDownloadFailedHint', 'Dosya indirilemedi'],
    ['transferFailedHint', 'Dosya gönderilemedi'],
    ['transferOfferHint', 'Bilgisayarına indirmek için Alt+D'],
  ] as const)('%s is %j', (key, text) => {
    expect(tr[key]).toBe(text);
    expect(typeof en[key]).toBe('string');
  });

  it('builds the parameterised texts as quoted', () => {
    expect(tr.qualityResolutionUnsupported(1920, 1080)).toBe('Bağlı monitörlerinden hiçbiri bu çözünürlüğü gösteremiyor (en büyüğü 1920×1080)');
    expect(tr.qualityFpsUnsupported(60)).toBe('Monitörün en fazla 60 Hz gösteriyor');
    expect(tr.qualityBitrateCap('30 Mbit/s')).toBe('Bu makinede en çok 30 Mbit/s');
    expect(tr.keypadListening('A düğmesi')).toBe('A düğmesi: klavyede bir tuşa bas (Esc: vazgeç)');
    expect(tr.transferReceiving(42)).toBe('Dosya indiriliyor · %42');
    expect(tr.transferSending(7)).toBe('Dosya gönderiliyor · %7');
    expect(tr.transferFileOf(2, 3)).toBe('2/3 dosya · İptal: Alt+X');
    expect(tr.transferDownloaded(2)).toBe('2 dosya indirildi');
    expect(tr.transferDone(3)).toBe('3 dosya gönderildi');
    expect(tr.transferOffered(4)).toBe('Makinede 4 dosya kopyalandı');
    expect(en.transferOffered(1)).toBe('1 file copied on the machine');
    expect(tr.bitrateDropTitle('8 Mbit/s', '4 Mbit/s', true, true)).toBe(
      "Bağlantın 8 Mbit/s'i taşımadı: görüntü dondu. Bit hızı 4 Mbit/s'e çekildi. Ayarlar → Yayın ayarları'ndan değiştirebilirsin.",
    );
  });

  it.each([
    ['ArrowUp', '↑'], ['ShiftLeft', 'Sol Shift'], ['ControlRight', 'Sağ Ctrl'], ['AltLeft', 'Sol Alt'], ['Space', 'Boşluk'],
    ['KeyW', 'W'], ['Digit7', '7'], ['Numpad8', 'Num 8'], ['F5', 'F5'], [undefined, '—'],
  ])('key %s shows as %s', (code, name) => {
    expect(keyLabel(code)).toBe(name);
  });
});
