import { useQuitting } from '../app/quit';
import { useTexts } from '../i18n/texts';
import { Spinner } from '../components/ui';

/** Always beside the router: the closing overlay while the app quits. */
export function Companion() {
  const t = useTexts();
  const quitting = useQuitting();
  if (!quitting) return null;
  return (
    <div className="fixed inset-0 z-[60] flex flex-col items-center justify-center gap-4 bg-black/90" role="alertdialog" aria-label={t.quitProgressTitle}>
      <Spinner />
      <div className="text-lg font-semibold text-white">{t.quitProgressTitle}</div>
      <div className="text-sm text-gray-400">{t.quitProgressClosing}</div>
    </div>
  );
}
