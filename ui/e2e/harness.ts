// Browser test harness: the built UI on its own origin, the fake service on another,
// and Debian's Chromium driven by playwright-core.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { startFakeService } from '../../tools/fake-service/src/server.js';
import { installFakeShell } from './fake-shell.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../dist');

export interface FakeService {
  url: string;
  port: number;
  payTwinUrl: string;
  state: any;
  log: any[];
  control: any;
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
};

/** Serves dist/ with a history fallback and the config file that names the API base; pages go
 * out under `policy()` as their content security policy, when it names one. */
async function startAssets(apiBase: () => string, policy: () => string | undefined) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (url.pathname === '/__pelsar-config.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ apiBaseUrl: apiBase() }));
    }
    const file = path.join(dist, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    const target = file.startsWith(dist) && fs.existsSync(file) && fs.statSync(file).isFile() ? file : path.join(dist, 'index.html');
    const page = path.extname(target) === '.html' && policy();
    res.writeHead(200, { 'content-type': TYPES[path.extname(target)] ?? 'application/octet-stream', ...(page ? { 'content-security-policy': page } : {}) });
    fs.createReadStream(target).pipe(res);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

function chromiumPath(): string {
  const found = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  if (!found) throw new Error('chromium not found on PATH (scripts/setup installs it)');
  return found;
}

export interface Harness {
  service: FakeService;
  assetsUrl: string;
  browser: Browser;
  newPage(opts?: { shell?: Record<string, unknown> | false; storage?: Record<string, string>; screen?: { width: number; height: number } }): Promise<{ page: Page; context: BrowserContext }>;
  /** The content security policy the next pages are served under (none by default). */
  setPagePolicy(policy?: string): void;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error('ui/dist missing: run npm --prefix ui run build');
  let service: FakeService | undefined;
  let pagePolicy: string | undefined;
  const assets = await startAssets(() => service!.url, () => pagePolicy);
  service = await startFakeService({ assetOrigins: [assets.url] });
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [...(isRoot ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const contexts: BrowserContext[] = [];
  return {
    service: service!,
    assetsUrl: assets.url,
    browser,
    setPagePolicy(policy) {
      pagePolicy = policy;
    },
    async newPage({ shell = false, storage, screen } = {}) {
      // each test starts without failures another test scripted
      service!.control.clearScripts();
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...(screen ? { screen } : {}) });
      contexts.push(context);
      if (storage)
        await context.addInitScript((entries: Record<string, string>) => {
          if (sessionStorage.getItem('__seeded-storage') !== null) return;
          sessionStorage.setItem('__seeded-storage', '1');
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, storage);
      if (shell) await context.addInitScript(installFakeShell, { apiBaseUrl: service!.url, ...shell });
      context.setDefaultTimeout(10_000);
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error('[page error]', e.message));
      return { page, context };
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close();
      await service!.close();
      await assets.close();
    },
  };
}

/** Signs in through the UI: the button, then the service completes the claim. */
export async function signInThroughUi(page: Page, service: FakeService) {
  await page.getByRole('button', { name: /Google/ }).click();
  await waitFor(() => service.log.some((e) => e.path.endsWith('/auth/google/claim')));
  service.control.completeClaim();
}

export async function waitFor(cond: () => boolean, timeoutMs = 10_000) {
  const until = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > until) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}
