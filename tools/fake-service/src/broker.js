// The machine's broker: for every connection of a lease it runs the machine's side of the link
// (`link-peer run` in the server role), forwarding to the one local machine, hands it the
// desktop's offer and returns the offer the peer published. One peer per lease; a new connection
// stops the lease's previous peer first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const OFFER_WAIT_MS = 15_000;
const STOP_WAIT_MS = 3_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Writes `text` to `file` through a temporary file and a rename, so a reader never sees half. */
export function writeWhole(file, text) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.renameSync(tmp, file);
}

// A lease id names files: only its safe characters are kept.
const fileName = (leaseId) => String(leaseId).replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 64) || 'lease';

/** The four fields a link offer carries; anything else is refused before a peer is started. */
export function isOffer(o) {
  return (
    o !== null &&
    typeof o === 'object' &&
    !Array.isArray(o) &&
    typeof o.ufrag === 'string' &&
    typeof o.pass === 'string' &&
    typeof o.fingerprint === 'string' &&
    Array.isArray(o.candidates) &&
    o.candidates.every((c) => typeof c === 'string')
  );
}

/**
 * `linkPeer`: the link-peer program; `machineIp`: where the machine's streaming software and
 * agent listen; `linkIp`: the address of the machine's link socket; `stun`: host:port or none;
 * `logDir`: where each peer's output goes (link-peer-<lease>.log); `silent`: the peer never
 * answers the desktop (a link that cannot come up).
 * @param {{ linkPeer: string, machineIp: string, linkIp?: string, stun?: string, logDir?: string,
 *   silent?: boolean }} options
 */
export function makeBroker({ linkPeer, machineIp, linkIp = machineIp, stun, logDir, silent = false }) {
  const dir = logDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'pelsar-broker-'));
  fs.mkdirSync(dir, { recursive: true });
  // The offers carry the link's ICE password: they live in a folder of their own (0700, made
  // anew), never beside the logs, and go when their peer stops.
  const offerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelsar-broker-offers-'));
  const offerFiles = (leaseId) => {
    const base = path.join(offerDir, `link-${fileName(leaseId)}`);
    return { offerOut: `${base}.machine-offer.json`, peerOffer: `${base}.desktop-offer.json` };
  };
  const removeOffers = (leaseId) => {
    for (const f of Object.values(offerFiles(leaseId))) fs.rmSync(f, { force: true });
  };
  const peers = new Map(); // lease id -> { child, exited }
  const turns = new Map(); // lease id -> the lease's latest connection, which the next one awaits

  const stopPeer = async (leaseId) => {
    const peer = peers.get(leaseId);
    if (!peer) return;
    peers.delete(leaseId);
    if (peer.child.exitCode === null && peer.child.signalCode === null) {
      peer.child.kill('SIGTERM');
      const ended = await Promise.race([peer.exited.then(() => true), sleep(STOP_WAIT_MS).then(() => false)]);
      if (!ended) {
        peer.child.kill('SIGKILL');
        await peer.exited;
      }
    }
    removeOffers(leaseId);
  };

  const startPeer = async (leaseId, clientOffer) => {
    await stopPeer(leaseId);
    const { offerOut, peerOffer } = offerFiles(leaseId);
    fs.rmSync(offerOut, { force: true });
    writeWhole(peerOffer, `${JSON.stringify(clientOffer)}\n`);
    const args = ['run', '--local-ip', linkIp, '--role', `server:${machineIp}`, '--offer-out', offerOut, '--peer-offer', peerOffer];
    if (stun) args.push('--stun', stun);
    if (silent) args.push('--drop-all');
    const log = fs.openSync(path.join(dir, `link-peer-${fileName(leaseId)}.log`), 'a');
    let child;
    try {
      child = spawn(linkPeer, args, { stdio: ['ignore', log, log] });
    } finally {
      fs.closeSync(log);
    }
    const exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', (error) => resolve({ error }));
    });
    peers.set(leaseId, { child, exited });
    let gone;
    exited.then((how) => (gone = how));
    const until = Date.now() + OFFER_WAIT_MS;
    while (Date.now() < until) {
      if (fs.existsSync(offerOut)) return JSON.parse(fs.readFileSync(offerOut, 'utf8'));
      if (gone) {
        peers.delete(leaseId);
        removeOffers(leaseId);
        const why = gone.error ? gone.error.message : `exit ${gone.code ?? gone.signal}`;
        throw new Error(`link-peer ended before its offer (${why})`);
      }
      await sleep(25);
    }
    await stopPeer(leaseId);
    throw new Error('link-peer wrote no offer in time');
  };

  return {
    dir,
    offerDir,
    /** The pid of the lease's running peer, if any. */
    peerPid: (leaseId) => peers.get(leaseId)?.child.pid,
    /**
     * Starts the lease's peer with the desktop's offer; resolves with the machine's offer. The
     * connections of one lease take turns, so one never reads another's offer file.
     */
    connect(leaseId, clientOffer) {
      const turn = (turns.get(leaseId) ?? Promise.resolve()).catch(() => {}).then(() => startPeer(leaseId, clientOffer));
      turns.set(leaseId, turn);
      const forget = () => {
        if (turns.get(leaseId) === turn) turns.delete(leaseId);
      };
      turn.then(forget, forget);
      return turn;
    },
    stop: stopPeer,
    /** Signals every peer at once, without waiting (for a process that is exiting). */
    killAll() {
      for (const { child } of peers.values()) if (child.exitCode === null) child.kill('SIGTERM');
      fs.rmSync(offerDir, { recursive: true, force: true });
    },
    /** Stops every peer and waits for each. */
    async stopAll() {
      await Promise.all([...peers.keys()].map(stopPeer));
      fs.rmSync(offerDir, { recursive: true, force: true });
    },
  };
}
