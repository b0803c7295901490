// The stream view registers how to stop the stream of the lease being connected or shown;
// sign-out and closing to the tray call it without knowing the stream's details.
const stoppers = new Set<() => void | Promise<void>>();

export function registerStreamStopper(stop: () => void | Promise<void>): () => void {
  stoppers.add(stop);
  return () => stoppers.delete(stop);
}

export async function stopCurrentStream(): Promise<void> {
  for (const stop of [...stoppers]) {
    try {
      await stop();
    } catch {
      // whoever asked goes on whatever the stream does
    }
  }
}
