import { useSyncExternalStore } from 'react';
import { readRaw, writeRaw } from '../settings/storage';
import { KEYS } from '../settings/settings';

export type Lang = 'tr' | 'en';

/** Read from storage on every access: only an exact "en" selects English. */
export function currentLang(): Lang {
  return readRaw(KEYS.lang) === 'en' ? 'en' : 'tr';
}

export function localeOf(lang: Lang): string {
  return lang === 'en' ? 'en-US' : 'tr-TR';
}

const listeners = new Set<() => void>();

export function subscribeLang(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function applyLangAttribute() {
  document.documentElement.lang = currentLang();
}

export function setLang(lang: Lang) {
  writeRaw(KEYS.lang, lang);
  applyLangAttribute();
  for (const l of [...listeners]) l();
}

export function useLang(): Lang {
  return useSyncExternalStore(subscribeLang, currentLang, currentLang);
}

/** Lower-casing by the language's rules ("I" → "ı", "İ" → "i" in Turkish). */
export function lowerFor(text: string, lang: Lang): string {
  return lang === 'tr' ? text.toLocaleLowerCase('tr-TR') : text.toLowerCase();
}
