import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, waitFor, type Harness } from './harness';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const update = { version: '0.2.0', currentVersion: '0.1.69', notes: null, forced: false };

describe('update flow in the browser', () => {
  it('a boot update is downloaded at once; after a failure the user can skip into the app', async () => {
    const { page } = await h.newPage({
      shell: {
        answers: { update_check: update },
        failures: { update_install: 'güncelleme indirilemedi: Download request failed with status: 404 Not Found' },
      },
    });
    await page.goto(h.assetsUrl);
    await page.getByText('Güncelleme yapılamadı').waitFor();
    await page.getByText('güncelleme indirilemedi: Download request failed with status: 404 Not Found').waitFor();
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('update_install').length)).toBe(1);
    expect(await page.getByRole('button', { name: 'Google ile devam et' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Şimdilik geç' }).click();
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
  });

  it('a forced update that keeps failing leaves only the retry', async () => {
    const { page } = await h.newPage({
      shell: { answers: { update_check: { ...update, forced: true } }, failures: { update_install: 'güncelleme kurulamadı: LOCALAPPDATA yok' } },
    });
    await page.goto(h.assetsUrl);
    await page.getByText('Güncelleme yapılamadı').waitFor();
    expect(await page.getByRole('button').allTextContents()).toEqual(['Tekrar dene']);
  });
});

describe('client reports against the fake service', () => {
  it('uploads the native queue, resends without the log when the attachment is refused, acks by id', async () => {
    h.service.control.reset();
    h.service.control.refuseAttachments(true);
    const { page } = await h.newPage({
      shell: {
        answers: {
          pending_client_reports: {
            installId: 'install-0001',
            platform: 'linux',
            reports: [
              {
                id: 'r-1',
                kind: 'error',
                code: 'navigation',
                message: 'ana pencerenin dış adrese gitmesi engellendi',
                detail: null,
                at: '2020-01-01T00:00:00Z',
                appVersion: '0.1.68',
                attachLog: false,
                context: null,
              },
            ],
          },
          log_bundle: { installId: 'install-0001', platform: 'linux', content: 'önceki oturum\n' },
        },
      },
    });
    await page.goto(h.assetsUrl);
    await page.waitForFunction(() => (window as any).__pelsarFake.callsOf('ack_client_reports').length > 0);
    expect(await page.evaluate(() => (window as any).__pelsarFake.callsOf('ack_client_reports')[0].args)).toEqual({ ids: ['r-1'] });
    const uploads = h.service.control.uploads();
    expect(uploads.reports).toHaveLength(1);
    expect(uploads.reports[0].attachment).toBeUndefined();
    expect(uploads.reports[0].reports[0]).toMatchObject({ source: 'desktop', code: 'navigation', platform: 'linux', installId: 'install-0001', appVersion: '0.1.68' });
    const lines = await page.evaluate(() => (window as any).__pelsarFake.callsOf('log_client_line').map((c: any) => c.args.message));
    expect(lines.some((l: string) => l.startsWith('hata raporu günlükle gönderilemedi: '))).toBe(true);
    h.service.control.refuseAttachments(false);
  });

  it("a page error becomes a web report once, with the queue's install id", async () => {
    h.service.control.reset();
    const { page } = await h.newPage({ shell: { answers: { pending_client_reports: { installId: 'install-0002', platform: 'linux', reports: [] } } } });
    await page.goto(h.assetsUrl);
    await page.getByRole('button', { name: 'Google ile devam et' }).waitFor();
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError('sayfa kırıldı token=gizli?x');
      });
      setTimeout(() => {
        throw new TypeError('sayfa kırıldı token=gizli?x');
      });
    });
    await waitFor(() => h.service.control.uploads().reports.length > 0);
    const [upload] = h.service.control.uploads().reports;
    expect(upload.reports).toHaveLength(1);
    expect(upload.reports[0]).toMatchObject({ kind: 'error', code: 'TypeError', installId: 'install-0002', source: 'desktop' });
  });
});
