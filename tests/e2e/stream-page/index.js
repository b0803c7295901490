// Calls the stream commands through the real command surface and logs what they answer.
const shell = window.__PELSAR__;
const line = (message) => shell.invoke('log_client_line', { level: 'info', message });
const answer = async (name, args) => {
  try {
    return 'ok ' + JSON.stringify(await shell.invoke(name, args));
  } catch (error) {
    return 'error ' + JSON.stringify(error);
  }
};

async function run() {
  await line('phase ' + (await answer('stream_phase')));
  await line('audio ' + (await answer('stream_host_audio')));
  const metrics = await answer('stream_metrics');
  await line('metrics ' + metrics.slice(0, 120));
  await line('start ' + (await answer('stream_start', { target: { port: 47989 } })));
  await line('stop ' + (await answer('stream_stop', {})));
  await line('phase ' + (await answer('stream_phase')));

  // A start against the test's fake host: the PIN arrives with the pairing phase and the test
  // enters it on the host.
  await shell.listen('stream:phase', (phase) => {
    if (phase.phase === 'pairing') line('pin ' + phase.pin + ' for ' + phase.host);
  });
  await line('paired start ' + (await answer('stream_start', { target: { host: '127.77.1.9' } })));
  await line('forget session ' + (await answer('stream_forget_session', { host: '127.77.1.9' })));
  await line('forget host ' + (await answer('stream_forget_host', { host: '127.77.1.9' })));
  await shell.invoke('app_exit');
}

run().catch((error) => line('failed ' + error));
