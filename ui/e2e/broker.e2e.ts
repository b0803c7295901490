// The fake service as the machine's broker and as the demo's sign-in page and PIN relay. The
// broker tests run the real link-peer of a native build (PELSAR_BUILD, default build/asan).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startFakeService } from '../../tools/fake-service/src/server.js';
import { makeBroker } from '../../tools/fake-service/src/broker.js';

const root = path.resolve(__dirname, '../..');
const build = path.resolve(root, process.env.PELSAR_BUILD ?? 'build/asan');
const linkPeer = path.join(build, 'tools/link-peer/link-peer');
const haveLinkPeer = fs.existsSync(linkPeer);
if (!haveLinkPeer) console.warn(`broker tests skipped: no link-peer at ${linkPeer} (build it, or set PELSAR_BUILD)`);

const tmp = () => fs.mkdtempSync(path.join(os.tmpdir(), 'pelsar-broker-test-'));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until<T>(what: string, get: () => T | undefined, ms = 15_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = get();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}
const alive = (pid: number) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function signedIn(svc: any) {
  const { token } = svc.control.issueToken();
  return (p: string, body?: unknown) =>
    fetch(`${svc.url}${p}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
}

describe.skipIf(!haveLinkPeer)('the machine broker', () => {
  // The machine's streaming software stands on a loopback address of this test: one TCP port
  // the link forwards, answering a line of its own.
  const machineIp = `127.0.${40 + (process.pid % 50)}.${2 + (process.pid % 200)}`;
  const desktopIp = `127.0.${100 + (process.pid % 50)}.${2 + (process.pid % 200)}`;
  const dir = tmp();
  let svc: any;
  let broker: any;
  let target: net.Server;
  const desktops: ChildProcess[] = [];

  beforeAll(async () => {
    target = net.createServer((s) => s.end('serverinfo from the machine\n'));
    await new Promise<void>((r) => target.listen(47989, machineIp, r));
    broker = makeBroker({ linkPeer, machineIp, logDir: dir });
    svc = await startFakeService({ broker });
  });
  afterAll(async () => {
    for (const d of desktops) d.kill('SIGTERM');
    await svc?.close();
    target?.close();
  });

  // The desktop's side: a client-role link-peer whose offer goes to the service and which gets
  // the machine's offer back from the answer.
  function desktop(name: string) {
    const out = path.join(dir, `${name}.offer.json`);
    const peer = path.join(dir, `${name}.machine.json`);
    const child = spawn(linkPeer, ['run', '--local-ip', '127.0.0.1', '--role', `client:${desktopIp}`, '--offer-out', out, '--peer-offer', peer], { stdio: ['ignore', 'pipe', 'pipe'] });
    desktops.push(child);
    let events = '';
    child.stdout!.on('data', (d) => (events += d));
    child.stderr!.on('data', (d) => (events += d));
    return {
      offer: () => until('the desktop offer', () => (fs.existsSync(out) ? JSON.parse(fs.readFileSync(out, 'utf8')) : undefined)),
      answer: (offer: unknown) => fs.writeFileSync(peer, `${JSON.stringify(offer)}\n`),
      connected: () => until('the link', () => (events.includes('"Connected"') ? true : undefined), 20_000),
      stop: () => child.kill('SIGTERM'),
    };
  }

  it('answers "ready" with the offer its peer wrote, and the link reaches the machine', async () => {
    const post = await signedIn(svc);
    const lease = svc.state.leases.find((l: any) => l.role === 'renter');
    const d = desktop('first');
    const r = await post(`/api/v1/desktop/leases/${lease.id}/connection`, { link: { offer: await d.offer(), deviceId: 'dev-1' } });
    expect(r.status).toBe(200);
    const answer = await r.json();
    const written = JSON.parse(fs.readFileSync(path.join(broker.offerDir, `link-${lease.id}.machine-offer.json`), 'utf8'));
    expect(answer).toEqual({
      status: 'ready',
      machineId: lease.machineId,
      link: { offer: written },
      streamPolicy: svc.state.machines.find((m: any) => m.id === lease.machineId).streamPolicy,
    });
    expect(written.ufrag).toHaveLength(16);
    d.answer(answer.link.offer);
    await d.connected();
    const line = await new Promise<string>((resolve, reject) => {
      let got = '';
      net
        .connect(47989, desktopIp)
        .on('data', (c) => (got += c))
        .on('end', () => resolve(got))
        .on('error', reject);
    });
    expect(line).toBe('serverinfo from the machine\n');
    expect(fs.readFileSync(path.join(dir, `link-peer-${lease.id}.log`), 'utf8')).toContain('"Connected"');
    d.stop();
  }, 40_000);

  it('stops the lease\'s previous peer for a new connection, refuses a broken offer, stops every peer at the end', async () => {
    const post = await signedIn(svc);
    const lease = svc.state.leases.find((l: any) => l.role === 'renter');
    const offer = await desktop('second').offer();
    expect((await post(`/api/v1/desktop/leases/${lease.id}/connection`, { link: { offer, deviceId: 'dev-1' } })).status).toBe(200);
    const first = broker.peerPid(lease.id);
    expect((await post(`/api/v1/desktop/leases/${lease.id}/connection`, { link: { offer, deviceId: 'dev-1' } })).status).toBe(200);
    const second = broker.peerPid(lease.id);
    expect(second).not.toBe(first);
    expect(alive(first)).toBe(false);
    expect(alive(second)).toBe(true);

    // Two at once take turns: each answer is its own peer's offer, and the later peer is kept.
    const both = await Promise.all([0, 1].map(() => post(`/api/v1/desktop/leases/${lease.id}/connection`, { link: { offer, deviceId: 'dev-1' } }).then((r) => r.json())));
    expect(both.map((a) => a.status)).toEqual(['ready', 'ready']);
    expect(both[0].link.offer.fingerprint).not.toBe(both[1].link.offer.fingerprint);
    expect(alive(second)).toBe(false);
    const kept = broker.peerPid(lease.id);

    for (const bad of [undefined, { offer: { ufrag: 'x' } }, { offer: [] }]) {
      const r = await post(`/api/v1/desktop/leases/${lease.id}/connection`, bad && { link: bad });
      expect(r.status).toBe(400);
    }
    expect(broker.peerPid(lease.id)).toBe(kept);
    // The offers (they carry the ICE password) stay out of the log folder and go with their peer.
    expect(fs.readdirSync(dir).filter((f) => f.startsWith('link-') && f.endsWith('.json'))).toEqual([]);
    expect(fs.readdirSync(broker.offerDir).length).toBeGreaterThan(0);
    // The peer ends with its lease.
    expect((await post(`/api/v1/desktop/leases/${lease.id}/cancel`, {})).status).toBe(204);
    await until('the ended lease\'s peer to stop', () => (alive(kept) ? undefined : true));
    await until('its offers to go', () => (fs.readdirSync(broker.offerDir).length === 0 ? true : undefined));
    await broker.stopAll();
    expect(fs.existsSync(broker.offerDir)).toBe(false);
  }, 40_000);
});

describe('the demo\'s PIN relay and sign-in page', () => {
  it('writes a stream pairing\'s PIN to the PIN file, another one with the wrong-pin fault, and refuses a malformed PIN', async () => {
    const cases: [string[], string, string | null][] = [
      [[], '0427', '0427\n'],
      [['wrong-pin'], '0427', '1538\n'],
      [[], '04\n27', null],
      [[], '12345', null],
    ];
    for (const [faults, pin, expected] of cases) {
      const pinFile = path.join(tmp(), 'pin');
      const svc: any = await startFakeService({ pinFile, faults });
      try {
        const post = await signedIn(svc);
        const r = await post('/api/v1/desktop/leases/l-1001/stream-pairing', { pin });
        expect(r.status, pin).toBe(expected === null ? 400 : 204);
        expect(fs.existsSync(pinFile) ? fs.readFileSync(pinFile, 'utf8') : null).toBe(expected);
      } finally {
        await svc.close();
      }
    }
  });

  it('completes the claim of the page\'s state with its one button', async () => {
    const svc: any = await startFakeService();
    try {
      const post = (p: string, body: unknown) =>
        fetch(`${svc.url}${p}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
      const start = await post('/api/v1/desktop/auth/google/start', { provider: 'google' });
      const claim = () => post('/api/v1/desktop/auth/google/claim', { state: start.state, claimToken: start.claimToken });
      const html = await (await fetch(start.authUrl)).text();
      const form = html.match(/<form method="post" action="([^"]+)">(.*?)<\/form>/s);
      expect(form?.[1]).toBe('/__fake/google/complete');
      expect(form?.[2]).toContain(`<input type="hidden" name="state" value="${start.state}">`);
      expect(form?.[2]).toContain('<button type="submit">Girişi tamamla</button>');
      expect(await claim()).toEqual({});

      const send = (state: string) =>
        fetch(`${svc.url}${form![1]}`, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ state }) });
      expect((await send('not-a-state')).status).toBe(404);
      expect(await claim()).toEqual({});
      expect((await send(start.state)).status).toBe(200);
      expect((await claim()).token).toMatch(/^tok-/);
      expect((await fetch(start.authUrl)).status).toBe(404);
    } finally {
      await svc.close();
    }
  });
});
