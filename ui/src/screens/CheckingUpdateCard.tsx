import { textsFor } from '../i18n/texts';
import { currentLang } from '../i18n/lang';
import { AppIcon, Card, Spinner } from '../components/ui';

/** Drawn full-screen while the boot-time update check takes longer than a moment. */
export function CheckingUpdateCard() {
  const t = textsFor(currentLang());
  return (
    <div className="flex h-screen items-center justify-center bg-background">
      <Card className="flex w-full max-w-xs flex-col items-center gap-4 p-8">
        <AppIcon size={40} />
        <Spinner size={28} />
        <div className="text-[13px] text-gray-300">{t.updateChecking}</div>
      </Card>
    </div>
  );
}
