// Sending the native log bundle to the service on the user's request (tray or profile).
import { service } from '../api/catalogue';
import { appVersion, commandErrorText, inShell } from '../native/bridge';
import { logLine, native } from '../native/commands';
import { logError } from './log';

export type LogNote = 'tepsi' | 'profil';

/** True when the bundle was sent. */
export async function sendLogBundle(note: LogNote): Promise<boolean> {
  if (!inShell()) return false;
  try {
    const [bundle, version] = await Promise.all([native.logBundle(), appVersion()]);
    const b = (bundle ?? {}) as { installId?: unknown; platform?: unknown; content?: unknown };
    const content = typeof b.content === 'string' ? b.content : '';
    if (content.trim() === '') return false;
    await service.sendLogs({
      source: 'desktop',
      installId: typeof b.installId === 'string' ? b.installId : '',
      ...(version ? { appVersion: version } : {}),
      platform: typeof b.platform === 'string' ? b.platform : '',
      note,
      content,
    });
    return true;
  } catch (e) {
    const text = e instanceof Error ? e.message : commandErrorText(e);
    logError('[pelsar] günlük paketi gönderilemedi', text);
    logLine('error', `günlük paketi gönderilemedi: ${text}`);
    return false;
  }
}
