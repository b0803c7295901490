// Everything from module evaluation to the first screen.
import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { RouterProvider } from '@tanstack/react-router';
import { configureClient, ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import type { Lease } from '../api/records';
import { queryClient } from '../api/queryClient';
import { appVersion, inShell, listen, shellWindow } from '../native/bridge';
import { native } from '../native/commands';
import { forceSignOut, getSession, loadSession, onSessionCleared } from '../session/session';
import { applyLangAttribute } from '../i18n/lang';
import { pushSavedSettings, takeResumePage } from '../settings/settings';
import { streamQuality } from '../settings/quality';
import { logError, logWarn } from './log';
import { DEV_DEFAULT_API, page, SYSTEM_WORD } from './config';
import { setWindowHidden } from './windowHidden';
import { createAppRouter, type AppRouter } from './router';
import { isQuitting, quitApp } from './quit';
import { Companion } from '../screens/Companion';
import { BootUpdateCard } from '../screens/UpdateCard';
import { reportRenderError, startReports } from './reports';
import { NoApiScreen } from '../screens/NoApiScreen';
import { reviveRealtime } from '../realtime/events';
import { checkForUpdate, startUpdateMonitors, type UpdateInfo } from './updates';
import { registerStreamStopper, stopCurrentStream } from './streamControl';
import { stopAllLeases } from '../stream/orchestrator';
import { machineListPatcher } from '../catalogue/machineList';

let router: AppRouter | undefined;

export function goToLogin() {
  void router?.navigate({ to: '/login', replace: true });
}

/** API base, first hit wins: the shell's app_config, the page's own config file, the development default. */
export async function resolveApiBase(): Promise<string | undefined> {
  if (inShell()) {
    const fromShell = await native.appConfigApiBase();
    if (fromShell) return fromShell;
  }
  try {
    const res = await fetch('/__pelsar-config.json', { headers: { accept: 'application/json' } });
    if (res.ok) {
      const cfg = await res.json();
      if (cfg && typeof cfg.apiBaseUrl === 'string' && cfg.apiBaseUrl) return cfg.apiBaseUrl;
    }
  } catch {
    // no answer: next source
  }
  // Inside the shell a development default would give a UI that silently reaches nothing.
  return inShell() ? undefined : DEV_DEFAULT_API;
}

export async function clientDescription(): Promise<string> {
  if (!inShell()) return 'desktop/dev browser';
  // Two independent reads of the native half, asked at once: boot waits for one round trip.
  const [version, installId] = await Promise.all([
    appVersion(),
    native.clientInstallId().catch(() => undefined),
  ]);
  if (!version) return 'desktop/unknown';
  return `desktop/${version} ${SYSTEM_WORD}${installId ? ` kurulum=${installId}` : ''}`;
}

/** The API base and the client description: independent reads of the native half, asked at once. */
export function apiBaseAndDescription(): Promise<[string | undefined, string]> {
  return Promise.all([resolveApiBase(), clientDescription()]);
}

let bootstrapRun: Promise<unknown> | undefined;
/** The first success is kept; callers share a running request; a failure is retried by the next caller. */
export function loadBootstrap(): Promise<unknown> {
  if (page.bootstrap !== undefined) return Promise.resolve(page.bootstrap);
  bootstrapRun ??= service
    .bootstrap()
    .then(async (b) => {
      page.bootstrap = b;
      await native.bootstrapApply(b);
      return b;
    })
    .catch(() => {
      logWarn('[pelsar] sunucu keşfi yapılamadı');
      return undefined;
    })
    .finally(() => {
      bootstrapRun = undefined;
    });
  return bootstrapRun;
}

function startedAtValue(l: Lease) {
  const t = l.startedAt ? Date.parse(l.startedAt) : NaN;
  return Number.isNaN(t) ? Infinity : t;
}

/** The lease started first (missing times last, ties to the smaller id). */
export function earliestLease(leases: Lease[]): Lease | undefined {
  return [...leases].sort((a, b) => startedAtValue(a) - startedAtValue(b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))[0];
}

async function firstMachine(resume: ReturnType<typeof takeResumePage>): Promise<string | undefined> {
  if (!getSession()) return undefined;
  if (resume) return resume.machineId ?? undefined;
  const leases = await Promise.race([
    queryClient.fetchQuery({ queryKey: keys.activeLeases, queryFn: service.activeLeases }).catch(() => undefined),
    new Promise<undefined>((r) => setTimeout(() => r(undefined), 1500)),
  ]);
  return Array.isArray(leases) ? earliestLease(leases)?.machineId : undefined;
}

export async function installCloseHandler() {
  // The tray flag is asked while the handler is being installed; a close waits for the answer.
  const trayActiveAtBoot = native.trayActive();
  const installed = shellWindow.onCloseRequested(async () => {
    if (isQuitting()) return true;
    if (await trayActiveAtBoot) {
      setWindowHidden(true);
      void stopCurrentStream();
      try {
        await shellWindow.hide();
      } catch {
        logError('[pelsar] pencere gizlenemedi');
        setWindowHidden(false);
      }
    } else {
      void quitApp();
    }
    return false;
  });
  await Promise.all([trayActiveAtBoot, installed]);
  void listen('app:shown', () => setWindowHidden(false));
  void shellWindow.onFocusChanged((focused) => {
    if (focused) reviveRealtime();
  });
}

export const UPDATE_GATE_MS = 400;

/**
 * The boot-time check: a card while it takes longer than a moment; a found update is installed
 * at once, and the app follows only when the user skips it after a failure.
 */
export async function updateGate(
  root: Pick<Root, 'render'>,
  check: Promise<UpdateInfo | null> = checkForUpdate({ throttled: false }),
): Promise<void> {
  if (!inShell()) return;
  const timer = setTimeout(() => root.render(<BootUpdateCard update={null} />), UPDATE_GATE_MS);
  let update;
  try {
    update = await check;
  } finally {
    clearTimeout(timer);
  }
  if (!update) return;
  const found = update;
  await new Promise<void>((skip) => {
    root.render(<BootUpdateCard update={found} startNow forced={found.forced} onSkip={() => skip()} />);
  });
}

export async function boot(): Promise<void> {
  applyLangAttribute();
  if (navigator.userAgent.includes('Chrome')) document.documentElement.dataset.engine = 'chromium';

  // The session is read behind the first screen: a slow secret store never keeps the window
  // blank. Read before the draw, it decides the first screen as usual; read after it, it opens
  // the first machine before the route guards move on from the sign-in screen.
  let drawn = false;
  let readBeforeDraw = false;
  let resume: ReturnType<typeof takeResumePage>;
  void loadSession(async () => {
    if (!drawn) readBeforeDraw = true;
    else page.firstMachine = await firstMachine(resume);
  });

  const [apiBase, description] = await apiBaseAndDescription();
  const el = document.getElementById('root');
  if (!apiBase) {
    if (!el) throw new Error('#root bulunamadı');
    createRoot(el).render(<NoApiScreen />);
    return;
  }
  page.apiBase = apiBase;

  configureClient({
    baseUrl: apiBase,
    token: () => getSession()?.token,
    clientDescription: description,
    onUnauthorized: (err: ApiError) => {
      if (forceSignOut(err)) goToLogin();
    },
  });
  onSessionCleared(() => machineListPatcher(queryClient).reset());
  registerStreamStopper(stopAllLeases);

  void startReports(apiBase);
  void loadBootstrap();
  pushSavedSettings();
  void streamQuality.refreshMonitors();

  // The boot update check needs nothing the close handler sets up: asked beside it, the first
  // screen waits for one round trip less.
  const updateCheck = el ? checkForUpdate({ throttled: false }) : undefined;
  if (inShell()) await installCloseHandler();

  if (!el) throw new Error('#root bulunamadı');
  const report = (hook: 'caught' | 'uncaught' | 'recoverable') => (error: unknown, info?: { componentStack?: string }) => {
    console.error(`render.${hook}`, error);
    reportRenderError(hook, error, info?.componentStack);
  };
  const root = createRoot(el, {
    onCaughtError: report('caught'),
    onUncaughtError: report('uncaught'),
    onRecoverableError: report('recoverable'),
  });

  await updateGate(root, updateCheck);
  resume = takeResumePage();
  if (readBeforeDraw) page.firstMachine = await firstMachine(resume);

  router = createAppRouter();
  drawn = true;
  root.render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <RouterProvider router={router} />
        <Companion router={router} />
      </QueryClientProvider>
    </StrictMode>,
  );
  startUpdateMonitors();
}
