// Building blocks of the text catalogue: each entry holds its Turkish and English form.
export type Pair<T> = readonly [tr: T, en: T];

export const p = (tr: string, en: string): Pair<string> => [tr, en];
export const f = <A extends unknown[]>(tr: (...a: A) => string, en: (...a: A) => string): Pair<(...a: A) => string> => [
  tr,
  en,
];
export const g = <K extends string>(tr: Record<K, string>, en: Record<K, string>): Pair<Record<K, string>> => [tr, en];

/** English plural for exactly one. */
export const en1 = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
