// The screens show these exact Turkish texts: the catalogue must hold them word for word.
import { describe, expect, it } from 'vitest';
import { textsFor } from './texts';

const tr = textsFor('tr');
const en = textsFor('en');

describe('quoted texts of the catalogue, shell and machine list', () => {
  it.each([
    ['back', "Geri"],
    ['realtimeConnectingHint', "Bağlantı kuruluyor. Ekran bayat olabilir."],
    ['updateAvailable', "Güncelleme var"],
    ['balance', "Bakiye"],
    ['leaseListLabel', "Kiralamalar"],
    ['leaseListTitle', "Kiralamalarını aç. Sırayı değiştirmek için sürükle"],
    ['trayEmpty', "Süren kiralaman yok"],
    ['trayOpen', "Uygulamayı aç"],
    ['trayQuit', "Çıkış"],
    ['traySendLogs', "Günlüğü sunucuya gönder"],
    ['trayTooltip', "Pelsár"],
    ['quitTitle', "Uygulamadan çıkılsın mı?"],
    ['quitCancel', "Vazgeç"],
    ['quitAnyway', "Yine de çık"],
    ['quitProgressTitle', "Kapatılıyor"],
    ['quitProgressClosing', "Uygulama kapanıyor…"],
    ['machineSearch', "Makine ara…"],
    ['searchClear', "Aramayı temizle"],
    ['filterAvailableOnly', "Müsait"],
    ['filterAvailableOnlyTitle', "Dolu makineleri gizle, yalnız müsait olanları göster"],
    ['filterSortAsc', "Ucuzdan"],
    ['filterSortAscTitle', "Saatlik ücrete göre artan"],
    ['filterSortDesc', "Pahalıdan"],
    ['filterSortDescTitle', "Saatlik ücrete göre azalan"],
    ['filterSoftwareAll', "Tüm oyunlar"],
    ['filterSoftwareSearch', "Oyun ara…"],
    ['filterOptionsFailed', "Seçenekler getirilemedi"],
    ['filterSoftwareEmpty', "Listedeki makinelerde kayıtlı oyun yok"],
    ['filterSoftwareNone', "Eşleşen oyun yok"],
    ['filterSoftwareHint', "Seçilenlerin hepsi kurulu olanlar"],
    ['filterReset', "Sıfırla"],
    ['reservedForYou', "Sana ayrıldı"],
    ['reservedForYouTitle', "Bu bilgisayar yalnız belirli kullanıcılara ayrıldı. Sen o listedesin."],
    ['cardResume', "Oturuma dön"],
    ['cardPickPeriod', "Periyodu seç"],
    ['cardGpu', "GPU"],
    ['cardNoGpu', "Yok"],
    ['cardCpu', "İşlemci"],
    ['cardRam', "Bellek"],
    ['machinesLoadFailed', "Makineler getirilemedi"],
    ['loadFailedSub', "Bağlantı kurulamadı. Birazdan tekrar dene."],
    ['retryConnect', "Yeniden dene"],
    ['filterNoMatch', "Filtrelere uyan makine yok"],
    ['filterNoMatchSub', "Filtreleri değiştir ya da temizle."],
    ['filterClearAll', "Filtreleri temizle"],
    ['machinesNone', "Şu an kiralanabilir makine yok"],
    ['machinesNoneSub', "Makineler çevrimiçi oldukça burada görünür."],
  ] as const)('%s is %j', (key, text) => {
    expect(tr[key]).toBe(text);
    expect(typeof en[key]).toBe('string');
    expect(en[key]).not.toBe('');
  });

  it.each([
    ['cardStatus', { mine: 'Sende', free: 'Müsait', busy: 'Dolu', offline: 'Çevrimdışı' }],
    ['periodPer', { hour: 'saat', day: 'gün', week: 'hafta', month: 'ay' }],
    ['periodName', { hour: 'Saatlik', day: 'Günlük', week: 'Haftalık', month: 'Aylık' }],
  ] as const)('group %s', (key, texts) => expect(tr[key]).toEqual(texts));

  it('builds the parameterised texts as quoted', () => {
    expect(tr.quitEndAndExit(1)).toBe('Kiralamayı bitir ve çık');
    expect(tr.quitEndAndExit(2)).toBe('Hepsini bitir ve çık');
    expect(tr.quitBody(1, 'all').startsWith('Kiralaman sürüyor. Çıkarsan kiralama kapanmaz;')).toBe(true);
    expect(tr.cardSaving(17)).toBe('%17 tasarruf');
    expect(en.cardSaving(17)).toBe('Save 17%');
    expect([tr.filterSoftwareCount(1), en.filterSoftwareCount(1), en.filterSoftwareCount(2)]).toEqual(['1 oyun', '1 game', '2 games']);
    expect(tr.cardAria('IŞIK', '10 ₺ / saat', 'Müsait', true)).toBe('IŞIK, 10 ₺ / saat, müsait, sana ayrıldı');
    expect(en.trayTooltipActive(2)).toBe('Pelsár — 2 rental(s) running');
    expect(en.specCores(1)).toBe('1 core');
  });
});
