// Drives the link commands the way the web UI does for one lease: prepares the link, hands the
// offer to the "service" (the test), takes the machine's offer back, starts the link and, when
// the test says so, closes it or leaves it running, then asks the program to exit.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });
const service = 'http://127.0.0.1:3001';

async function poll(path) {
  for (;;) {
    try {
      const answer = await fetch(service + path);
      if (answer.ok) return await answer.text();
    } catch (error) {
      // not there yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function run() {
  const offer = await shell.invoke('link_prepare', { leaseId: 'lease-e2e' });
  await line('prepared ' + offer.candidates.length);
  await fetch(service + '/desktop-offer', { method: 'POST', body: JSON.stringify(offer) });
  const machine = JSON.parse(await poll('/machine-offer'));
  const host = await shell.invoke('link_start', {
    leaseId: 'lease-e2e',
    machineId: 'machine-e2e',
    offer: machine,
  });
  await line('host ' + host);
  const mode = await poll('/go');
  if (mode === 'close') {
    await shell.invoke('link_close', { leaseId: 'lease-e2e' });
    await line('closed');
  }
  await shell.invoke('app_exit');
}

run().catch((error) => line('failed ' + error));
