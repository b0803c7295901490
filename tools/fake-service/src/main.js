#!/usr/bin/env node
// Runs the fake service on its own: node src/main.js [--port N] [--origin URL]...
import { startFakeService } from './server.js';

const args = process.argv.slice(2);
let port = 3001;
const origins = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--origin') origins.push(args[++i]);
}
const svc = await startFakeService({ port, assetOrigins: origins.length ? origins : ['*'] });
console.log(`fake service on ${svc.url}`);
const stop = () => svc.close().then(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
