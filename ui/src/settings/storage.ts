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
