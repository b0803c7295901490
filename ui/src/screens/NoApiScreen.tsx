import { currentLang } from '../i18n/lang';
import { EmptyState } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';

// A UI-made error shown as it is, outside the catalogue.
const NO_API = {
  tr: { title: 'Sunucu adresi bulunamadı', sub: 'Uygulama hizmet adresini bilmiyor, bu yüzden hiçbir yere bağlanamıyor. Uygulamayı yeniden kur ya da destekle iletişime geç.' },
  en: { title: 'No server address', sub: "The app doesn't know the service address, so it can't connect anywhere. Reinstall the app or contact support." },
};

export function NoApiScreen() {
  const t = NO_API[currentLang()];
  return (
    <div className="flex h-screen items-center justify-center bg-background" role="alert">
      <EmptyState className="max-w-sm" icon={<AlertCircleIcon size={20} />} title={t.title} description={t.sub} />
    </div>
  );
}
