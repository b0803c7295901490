// Local storage access that never throws: unreadable storage reads as missing,
// unwritable storage leaves the value in memory only.

export function readRaw(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): boolean {
  try {
    globalThis.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeRaw(key: string) {
  try {
    globalThis.localStorage.removeItem(key);
  } catch {
    // nothing to do: the value is gone from memory anyway
  }
}

export function readJson(key: string): unknown {
  const raw = readRaw(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

/** A JSON object (not null, not a list): the only shape a stored record may have. */
export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Skips one JSON value starting at `at` (the text is known to parse); returns the index after it.
function skipValue(text: string, at: number): number {
  let depth = 0;
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      for (i++; text[i] !== '"'; i++) if (text[i] === '\\') i++;
      if (depth === 0) return i + 1;
    } else if (c === '{' || c === '[') {
      depth++;
    } else if (c === '}' || c === ']') {
      depth--;
      if (depth === 0) return i + 1;
      if (depth < 0) return i;
    } else if (depth === 0 && (c === ',' || /\s/.test(c))) {
      return i;
    }
  }
  return text.length;
}

/**
 * The members of a stored JSON object in the order they stand in the text. JavaScript objects
 * put integer-like keys first in numeric order, so an object's own key order cannot be trusted
 * for ids such as "10" and "9". Undefined when the text is not a JSON object.
 */
export function readOrderedEntries(key: string): [string, unknown][] | undefined {
  const text = readRaw(key);
  if (text === null) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isRecord(parsed)) return undefined;
  const seen = new Set<string>();
  const out: [string, unknown][] = [];
  let i = text.indexOf('{') + 1;
  for (;;) {
    while (i < text.length && /[\s,]/.test(text[i])) i++;
    if (i >= text.length || text[i] !== '"') break;
    const end = skipValue(text, i);
    const name = JSON.parse(text.slice(i, end)) as string;
    i = text.indexOf(':', end) + 1;
    while (/\s/.test(text[i])) i++;
    i = skipValue(text, i);
    if (!seen.has(name)) {
      seen.add(name);
      out.push([name, parsed[name]]);
    }
  }
  return out;
}

/** Stores `entries` as one JSON object whose members stand in the order given. */
export function writeOrderedEntries(key: string, entries: Iterable<[string, unknown]>): boolean {
  const members = [...entries].map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`);
  return writeRaw(key, `{${members.join(',')}}`);
}

/** One value held in memory with listeners; `save` persists it. */
export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(
    private value: T,
    private readonly save: (value: T) => void,
    private readonly push?: (value: T) => void,
  ) {}
  get = (): T => this.value;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  set(next: T) {
    this.value = next;
    this.save(next);
    for (const l of [...this.listeners]) l();
    this.push?.(next);
  }
}
