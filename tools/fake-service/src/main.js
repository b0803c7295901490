#!/usr/bin/env node
// Runs the fake service on its own:
//   node src/main.js [--port N] [--origin URL]... [--link-peer PATH --machine-ip IP
//       [--link-ip IP] [--stun HOST:PORT] [--log-dir DIR]] [--pin-file PATH]
//       [--fault wrong-pin|silent-link]...
// With --link-peer the service is the machine's broker: each connection runs `link-peer run` in
// the machine's role, forwarding to the machine at --machine-ip.
import { startFakeService } from './server.js';
import { makeBroker } from './broker.js';

const FAULTS = ['wrong-pin', 'silent-link'];
const usage = (why) => {
  console.error(`fake service: ${why}`);
  process.exit(2);
};

const args = process.argv.slice(2);
const opts = { port: 3001, origins: [], faults: [] };
const valued = { '--port': 'port', '--link-peer': 'linkPeer', '--machine-ip': 'machineIp', '--link-ip': 'linkIp', '--stun': 'stun', '--pin-file': 'pinFile', '--log-dir': 'logDir' };
for (let i = 0; i < args.length; i++) {
  const flag = args[i];
  if (i + 1 >= args.length) usage(`missing value after ${flag}`);
  const value = args[++i];
  if (flag === '--origin') opts.origins.push(value);
  else if (flag === '--fault') {
    if (!FAULTS.includes(value)) usage(`unknown fault ${value} (${FAULTS.join(', ')})`);
    opts.faults.push(value);
  } else if (valued[flag]) opts[valued[flag]] = value;
  else usage(`unknown option ${flag}`);
}
const port = Number(opts.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${opts.port}`);
if (opts.linkPeer && !opts.machineIp) usage('--link-peer needs --machine-ip');

const broker = opts.linkPeer
  ? makeBroker({ linkPeer: opts.linkPeer, machineIp: opts.machineIp, linkIp: opts.linkIp, stun: opts.stun, logDir: opts.logDir, silent: opts.faults.includes('silent-link') })
  : undefined;
let svc;
try {
  svc = await startFakeService({ port, assetOrigins: opts.origins.length ? opts.origins : ['*'], broker, pinFile: opts.pinFile, faults: opts.faults });
} catch (e) {
  console.error(`fake service: cannot listen on 127.0.0.1:${port}: ${e.code ?? e.message}`);
  process.exit(1);
}
console.log(`fake service on ${svc.url}${broker ? ` (broker for ${opts.machineIp}, peer logs in ${broker.dir})` : ''}`);
let stopping = false;
const stop = () => {
  if (stopping) return;
  stopping = true;
  svc.close().then(() => process.exit(0));
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
// A service that ends any other way still takes its peers with it.
process.on('exit', () => broker?.killAll());
