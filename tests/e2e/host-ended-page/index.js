// Starts a stream, waits for pictures and for the host to end the stream, then asks the program to
// exit. The page's storage tells the first start from the next one, which only reports and exits.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });

async function run() {
  if (localStorage.getItem('pelsar.e2e-streamed')) {
    await line('next start');
    await shell.invoke('app_exit');
    return;
  }
  localStorage.setItem('pelsar.e2e-streamed', 'yes');
  let ended;
  const stopped = new Promise((resolve) => {
    ended = resolve;
  });
  await shell.listen('stream:phase', (phase) => {
    if (phase.phase === 'pairing') line('pin ' + phase.pin + ' for ' + phase.host);
    if (phase.phase === 'stopped') ended(phase);
  });
  const started = await shell.invoke('stream_start', { target: { host: '127.77.2.9' } }).then(
    (answer) => 'ok ' + JSON.stringify(answer),
    (error) => 'error ' + JSON.stringify(error),
  );
  await line('start ' + started);
  if (started.startsWith('ok ')) {
    // The host ends the stream once pictures arrive: an end before the first one counts apart.
    let decoded = 0;
    for (let i = 0; i < 100 && decoded < 3; ++i) {
      decoded = (await shell.invoke('stream_metrics')).frames.decoded;
      if (decoded < 3) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await line('decoded ' + decoded);
    await line('stopped ' + JSON.stringify(await stopped));
  }
  await shell.invoke('app_exit');
}

run().catch((error) => line('failed ' + error));
