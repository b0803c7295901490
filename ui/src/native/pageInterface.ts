// The object the desktop shell injects into the page before any script runs.
// Its absence means the UI runs in an ordinary browser (development).

export type Release = () => Promise<void>;

export interface PelsarPageInterface {
  /** Runs a named command; resolves with its JSON answer (null for none), rejects with the error text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Runs a command whose payload is raw bytes with request headers (only `stream_set_overlay`). */
  invokeBytes(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Registers a handler for a native event; resolves with the function that releases it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Release>;
  app: {
    version(): Promise<string>;
  };
  window: {
    hide(): Promise<void>;
    destroy(): Promise<void>;
    setFullscreen(active: boolean): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): Promise<Release>;
    /** The handler answers whether the close may go through; false keeps the window open. */
    onCloseRequested(handler: () => boolean | Promise<boolean>): Promise<Release>;
  };
}

declare global {
  interface Window {
    __PELSAR__?: PelsarPageInterface;
  }
}

export function pageInterface(): PelsarPageInterface | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELSAR__;
}

export function inShell(): boolean {
  return pageInterface() !== undefined;
}
