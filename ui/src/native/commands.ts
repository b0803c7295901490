// Typed wrappers of the native commands the UI calls, with their fallbacks outside the shell.
import { invoke, invokeQuiet, inShell, commandErrorText } from './bridge';
import { pageInterface } from './pageInterface';
import { logWarn, logInfo } from '../app/log';

export interface LinkOffer {
  ufrag: string;
  pass: string;
  candidates: string[];
  fingerprint: string;
}
export interface SurfaceRect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface StreamTarget {
  host: string;
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
}
export interface MonitorInfo {
  width: number;
  height: number;
  refreshHz?: number;
}
export interface RecentMetrics {
  fps: number;
  latency_ms: number;
  network_ms: number;
  present_ms: number;
}
export interface TransferProgress {
  state: 'idle' | 'sending' | 'done' | 'failed';
  files: number;
  done: number;
  percent: number;
  folders: number;
  error: string | null;
  direction: 'up' | 'down';
  offered: number;
  offer: number;
  serial: number;
}
export interface KeypadBindingArg {
  function: string;
  key: string;
}
export interface TrayLabels {
  empty: string | null;
  show: string;
  quit: string;
  sendLogs?: string;
  tooltip: string;
}

export const native = {
  async appConfigApiBase(): Promise<string | undefined> {
    try {
      const cfg = await invoke<{ apiBaseUrl?: unknown } | null>('app_config');
      return cfg && typeof cfg.apiBaseUrl === 'string' && cfg.apiBaseUrl ? cfg.apiBaseUrl : undefined;
    } catch {
      return undefined;
    }
  },
  async bootstrapApply(bootstrap: unknown) {
    try {
      await invoke('bootstrap_apply', { bootstrap });
    } catch (e) {
      logWarn('[pelsar] sunucu bilgisi uygulanamadı', commandErrorText(e));
    }
  },
  async clientInstallId(): Promise<string | undefined> {
    const id = await invoke<unknown>('client_install_id');
    return typeof id === 'string' && id ? id : undefined;
  },
  async trayActive(): Promise<boolean> {
    return (await invokeQuiet<boolean>('tray_active', undefined, false)) === true;
  },
  traySync: (leases: { machineId: string; label: string }[], labels: TrayLabels) =>
    invokeQuiet('tray_sync', { leases, labels }),
  trayQuitAck: () => invokeQuiet('tray_quit_ack'),
  appExit: () => invoke('app_exit'),
  async displayMonitors(): Promise<MonitorInfo[] | undefined> {
    const list = await invokeQuiet<unknown>('display_monitors');
    if (!Array.isArray(list)) return undefined;
    return list.filter(
      (m): m is MonitorInfo =>
        !!m && typeof m === 'object' && Number(m.width) > 0 && Number(m.height) > 0,
    );
  },
  /** The found update, null for none, undefined when the check failed (logged). */
  async updateCheck(): Promise<unknown> {
    try {
      return await invoke('update_check', undefined, null);
    } catch (e) {
      logWarn('[pelsar] güncelleme denetlenemedi', commandErrorText(e));
      return undefined;
    }
  },
  updateInstall: () => invoke('update_install'),
  /** True when the sign-in page got a window of its own that oauth_finish can close. */
  async oauthOpen(authUrl: string): Promise<boolean> {
    return (await invoke<unknown>('oauth_open', { authUrl })) === true;
  },
  oauthFinish: (windowTitle: string | null) => invokeQuiet('oauth_finish', { windowTitle }),
  /** Outside the shell: a new tab without an opener. */
  async openPaymentPage(url: string) {
    if (inShell()) return invoke('open_payment_page', { url });
    const tab = window.open(url, '_blank');
    if (!tab) throw new Error('tarayıcı engelledi');
    tab.opener = null;
  },
  sessionGet: () => invoke<string | null>('session_get'),
  sessionSet: (value: string) => invoke('session_set', { value }),
  sessionClear: () => invoke('session_clear'),
  pendingClientReports: () => invoke('pending_client_reports'),
  ackClientReports: (ids: string[]) => invoke('ack_client_reports', { ids }),
  logBundle: () => invoke('log_bundle'),
  logClientLine: (level: 'info' | 'warn' | 'error', message: string) =>
    invokeQuiet('log_client_line', { level, message }),
  linkPrepare: (leaseId: string) => invoke<LinkOffer>('link_prepare', { leaseId }),
  linkStart: (leaseId: string, machineId: string, offer: LinkOffer) =>
    invoke<string>('link_start', { leaseId, machineId, offer }),
  linkClose: (leaseId: string) => invokeQuiet('link_close', { leaseId }),
  streamStart: (target: StreamTarget) => invoke('stream_start', { target }),
  async streamStop(endSession: boolean, host?: string) {
    if (!inShell()) return;
    const frames = (new Error().stack ?? '')
      .split('\n')
      .slice(2, 6)
      .map((l) => l.trim())
      .filter(Boolean)
      .join(' <- ');
    await invokeQuiet('log_client_line', {
      level: 'info',
      message: `stream_stop çağrıldı (endSession=${endSession}): ${frames}`,
    });
    await invoke('stream_stop', host === undefined ? { endSession } : { endSession, host });
  },
  async streamForgetHost(host: string) {
    try {
      await invoke('stream_forget_host', { host });
    } catch (e) {
      logWarn('[pelsar] makine kimliği unutulamadı', commandErrorText(e));
    }
  },
  streamForgetSession: (host: string) => invokeQuiet('stream_forget_session', { host }),
  streamSetLeaseSwitch: (count: number) => invokeQuiet('stream_set_lease_switch', { count }),
  async streamHoldFullscreen(): Promise<boolean> {
    return (await invokeQuiet<boolean>('stream_hold_fullscreen', undefined, false)) === true;
  },
  async streamMetrics(): Promise<RecentMetrics | undefined> {
    if (!inShell()) return undefined;
    const m = await invokeQuiet<{ recent?: Partial<RecentMetrics> | null }>('stream_metrics');
    const r = m && typeof m === 'object' ? m.recent : undefined;
    if (!r || typeof r !== 'object' || typeof r.fps !== 'number' || typeof r.latency_ms !== 'number') return undefined;
    return { fps: r.fps, latency_ms: r.latency_ms, network_ms: Number(r.network_ms) || 0, present_ms: Number(r.present_ms) || 0 };
  },
  async streamSetFullscreen(active: boolean): Promise<boolean> {
    return (await invokeQuiet<boolean>('stream_set_fullscreen', { active }, false)) === true;
  },
  streamPrepareSurface: (rect: SurfaceRect) => invokeQuiet('stream_prepare_surface', { rect }),
  streamSetSurface: (rect: SurfaceRect) => invokeQuiet('stream_set_surface', { rect }),
  streamHideSurface: (reason = 'belirtilmedi', covered = false) =>
    invokeQuiet('stream_hide_surface', { reason, covered }),
  streamSetInputScope: (scope: 'view' | 'gamepad' | 'full') => invokeQuiet('stream_set_input_scope', { scope }),
  streamSetKeypad: (enabled: boolean, bindings: KeypadBindingArg[]) =>
    invokeQuiet('stream_set_keypad', { enabled, bindings }),
  streamSetClipboardSharing: (enabled: boolean) => invokeQuiet('stream_set_clipboard_sharing', { enabled }),
  async streamClipboardStatus(): Promise<'connected' | 'unavailable' | undefined> {
    const s = await invokeQuiet<unknown>('stream_clipboard_status');
    return s === 'connected' || s === 'unavailable' ? s : undefined;
  },
  streamSetVsync: (enabled: boolean) => invokeQuiet('stream_set_vsync', { enabled }),
  streamSetAudio: (volume: number, muted: boolean) => invokeQuiet('stream_set_audio', { volume, muted }),
  async streamHostAudio(): Promise<'unknown' | 'present' | 'absent'> {
    const s = await invokeQuiet<unknown>('stream_host_audio', undefined, 'unknown');
    return s === 'present' || s === 'absent' ? s : 'unknown';
  },
  async streamSetOverlay(rgba: Uint8Array, width: number, height: number, dismissable: boolean, windowed: boolean) {
    const shell = pageInterface();
    if (!shell) return;
    await shell.invokeBytes('stream_set_overlay', rgba, {
      'x-width': String(width),
      'x-height': String(height),
      'x-dismissable': dismissable ? '1' : '0',
      'x-windowed': windowed ? '1' : '0',
    });
  },
  streamClearOverlay: () => invoke('stream_clear_overlay'),
  async streamTransferProgress(): Promise<TransferProgress | undefined> {
    return (await invokeQuiet<TransferProgress>('stream_transfer_progress')) ?? undefined;
  },
  streamTransferDownload: () => invokeQuiet('stream_transfer_download'),
  streamTransferCancel: () => invokeQuiet('stream_transfer_cancel'),
};

export function logLine(level: 'info' | 'warn' | 'error', message: string) {
  if (level === 'info') logInfo(message);
  void native.logClientLine(level, message);
}
