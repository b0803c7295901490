import { CATALOGUE, type CatalogueKey, type Texts } from './catalogue';
import { currentLang, useLang, type Lang } from './lang';

function build(index: 0 | 1): Texts {
  const out = {} as Record<CatalogueKey, unknown>;
  for (const key of Object.keys(CATALOGUE) as CatalogueKey[]) out[key] = CATALOGUE[key][index];
  return out as Texts;
}

const dictionaries: Record<Lang, Texts> = { tr: build(0), en: build(1) };

export function textsFor(lang: Lang): Texts {
  return dictionaries[lang];
}

export function texts(): Texts {
  return dictionaries[currentLang()];
}

/** Texts of the current language; the calling component re-renders on a switch. */
export function useTexts(): Texts {
  return dictionaries[useLang()];
}

export type { Texts };
