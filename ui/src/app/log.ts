// Page-side log lines. Messages carry their area prefix ("[pelsar] ", "[realtime] ", ...).
// Never pass a secret (token, PIN, payment address) into these.

export type LogLevel = 'info' | 'warn' | 'error';
type Sink = (level: LogLevel, message: string, detail?: unknown) => void;

const sinks = new Set<Sink>();

export function addLogSink(sink: Sink): () => void {
  sinks.add(sink);
  return () => sinks.delete(sink);
}

function emit(level: LogLevel, message: string, detail?: unknown) {
  const line = detail === undefined ? [message] : [message, detail];
  if (level === 'error') console.error(...line);
  else if (level === 'warn') console.warn(...line);
  else console.info(...line);
  for (const s of sinks) {
    try {
      s(level, message, detail);
    } catch {
      // a broken sink must not break logging
    }
  }
}

export const logInfo = (m: string, d?: unknown) => emit('info', m, d);
export const logWarn = (m: string, d?: unknown) => emit('warn', m, d);
export const logError = (m: string, d?: unknown) => emit('error', m, d);
